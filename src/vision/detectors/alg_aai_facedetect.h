// The face detector of the algorithm engine (BizType 0). On each frame a subscriber wants, it runs
// the aai face library on the current input, brings rectangles, 106 landmarks (280 points while a
// face-info subscriber asks for them), their values and the head angles back into the upright
// output frame and the render coordinates, optionally draws them as debug points, and hands them
// out: a TFaceInfos view (function type 0x1), a FaceDetectData record (0x8000), per-face matrix
// tables (0x2) and face-rig matrices (0x4).
//
// Models load on the first run, from the model directory ("bellis_res/models/aai" unless the
// application set one); a failed load is retried on every frame, and the frames report no faces
// meanwhile. The engine keeps the detector alive once made. Run on the thread of
// AlgEngine::Process, which is also where subscribers are called.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "inference/aai/face/aai_face.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/networks/face_backend.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {

// A face rectangle as the library gives it: two corners.
struct FaceCorners {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
};

// The faces of one frame, for subscribers of function type 0x8000. Owns its values.
class FaceDetectData : public AlgResult {
 public:
  static SharedRef<FaceDetectData> Create(Engine* engine);

  int32_t face_count = 0;
  // (yaw, pitch, roll) in radians, one a face; the roll includes the output rotation.
  std::vector<Vec3> euler_angles;
  // (x, y, width, height), one a face, in the coordinates of the picture the library saw.
  std::vector<Rect> face_rects;
};

// The TFaceInfos view over the library's face list for one delivery: it shares the records and
// must not outlive the callback it is handed to.
class AaiTFaceInfos : public TFaceInfos {
 public:
  AaiTFaceInfos(AlgEngine* engine, const aai_face_info* list, std::vector<FaceCorners> raw_rects,
                SSize render_size);

  Rect GetFaceRect(int index, bool converted) const override;
  const float* GetLandmarks(int index) const override;
  const float* GetLandmarkValues(int index) const override;
  const float* GetFirstExtensionPoints(int index) const override;
  const float* GetSecondExtensionPoints(int index) const override;
  const float* GetLastTwoPoints(int index) const override;
  // From the record's pitch, yaw and roll.
  Vec3 GetEulerAngles(int index) const override;
  int GetFaceCount() const override;
  // This detector reports no actions beyond faces coming and going.
  bool CheckAction(int action_kind) const override;
  // Bit 0: landmark value 84 above 0.5; bit 1: value 104 or 105 above 0.5; 0 for no such face.
  int32_t GetFaceActions(int index) const override;
  std::vector<int32_t> GetAllFaceActions() const override;

 private:
  const aai_face_record* Face(int index) const;

  const aai_face_info* list_;
  std::vector<FaceCorners> raw_rects_;
  // The same on the frame (turned back with the points, not mapped to the render), ordered: the
  // delegate's rectangles.
  std::vector<FaceCorners> frame_rects_;
};

class AlgAaiFaceDetect : public AlgPointDetectBase {
 public:
  // Function types served: face info, face matrices, face rig and face detect.
  static constexpr AlgFuncType kSupportedTypes =
      kFuncFaceInfo | kFuncFaceMatrices | kFuncFaceRig | kFuncFaceDetect;
  static constexpr const char* kDefaultModelDir = "bellis_res/models/aai";
  // The public face networks, answering when the library's own weight files are absent.
  static constexpr const char* kPublicModelDir = "bellis_res/models/public";
  static constexpr const char* kPublicDetector = "face_detection_short_range.tavro";
  // Asked for small, far faces when present.
  static constexpr const char* kPublicFarDetector = "face_detection_full_range.tavro";
  static constexpr const char* kPublicMesh = "face_landmark.tavro";
  static constexpr const char* kDebugNodeName = "debugFaceDetectPointNode_face";

  explicit AlgAaiFaceDetect(AlgEngine* engine);
  ~AlgAaiFaceDetect() override;

  uint8_t GetInputFormat() override;
  bool IsNeedImageData() override { return true; }
  // The public networks cut their regions from video-range NV12 and I420 frames in place.
  bool TakesYuvFrames(const YuvPlanes& planes) override;
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizFaceDetect; }
  // On the frame's thread; while the engine marks the detector asynchronous, the library's pass
  // runs on the task thread over the newest frame, and each frame hands out the newest faces
  // found (those of an earlier frame), converted onto the frame they were found on.
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;
  // Also joins a pass under way.
  void StopTaskThread() override;

  // Copies the raw rectangles, rotates and maps every point, then turns each face's roll by the
  // output rotation.
  void ConvertPoints(const SharedRef<AlgInputData>& input) override;
  std::vector<float> GetNormalizedPoints(bool is_signed) override;
  int GetDetectCount() override;
  std::span<const int32_t> GetPointGroups() override;
  void RotatePointBack(int detection, int group, int index, const Vec2& pivot, const Vec2& offset,
                       float radians) override;
  void MapPointToRender(int detection, int group, int index, bool flip_y,
                        const RenderMapping& mapping, SSize render_size) override;
  // The face's rectangle.
  Rect GetDetectionBox(int detection) override;

  // Loads the models once; false while the detector context is missing.
  bool InitAAiModel();
  // Describes the input's pixels to the library; an unsupported format leaves it without data.
  // Before the public networks a video-range NV12 or I420 input goes as the library's I420, its
  // planes read in place (NV12's chroma pairs split into two planes of their own). False for a
  // frame too small for the library's images (under 4 pixels on a side), which holds no face and
  // is not offered to it. A frame whose input angle is a quarter, half or three-quarter turn goes
  // turned clockwise by that angle, upright, in buffers of the detector's own: the points found on
  // it are turned back onto the frame by ConvertPoints.
  bool AdaptInput(const SharedRef<AlgInputData>& input);

  // Whether the faces handed out carry the 280 points.
  bool IsExtendedPointMode() const { return shown_extended_; }

 protected:
  // One pass of the face library over the frame; returns its status. Tests script it.
  virtual int32_t ProcessFaces(aai_face_info* list, const aai_matrix* image);

 private:
  // The point groups of a face: landmarks, first extension, second extension, rectangle.
  enum PointGroup { kGroupLandmarks = 0, kGroupFirst = 1, kGroupSecond = 2, kGroupRect = 3 };

  // A context over the public face networks when both files are there; a network that fails to
  // load leaves its reason.
  void InitPublicNetworks(const aai_face_detector_config& config);
  // image_ over the input's planes; false, leaving it, when the input has none to give.
  bool AdaptYuvInput(const AlgInputData& input, int32_t turn);
  // image_ over an RGB picture turned clockwise by `turn` (90, 180 or 270) into turned_.
  void TurnRgbInput(const uint8_t* data, SSize size, int32_t stride, int32_t turn);
  bool WantsExtendedPoints() const;
  void UpdateExtendedPointMode();
  // The (x, y) pairs that a (face, group, index) names in the records: one point, or the two
  // corners of the rectangle.
  struct PointRefs {
    std::array<float*, 2> xy{};
    int count = 0;
    float* const* begin() const { return xy.data(); }
    float* const* end() const { return xy.data() + count; }
  };
  PointRefs PointsAt(int face, int group, int index);
  void DeliverResults();
  void DeliverFaceMatrices();
  void DeliverFaceRig();
  // Face i's landmarks relative to the output rectangle, mirrored against the input texture
  // height when the render runs bottom-up.
  std::vector<Vec2> RigLandmarks(int face) const;

  // The library's pass beside the frames: over step_list_, on the task thread.
  void DoRunBeside(const SharedRef<AlgInputData>& input);
  void RunStep(const SharedRef<AlgInputData>& input);
  // A warm-up frame's (AlgEngine::stand_in_faces): the standard face of the makeup resources,
  // a third of the frame's shorter side high in its middle, handed out as found, with no network
  // run; no face when the file cannot be read. The faces of the next frame are its own again.
  void DeliverStandInFace(const SharedRef<AlgInputData>& input);
  bool PlaceStandInFace(SSize image);
  static void CopyFaces(const aai_face_info& from, aai_face_info* to);
  // Keeps, once, when the network first found a face (AlgEngine::first_face_found_us).
  void NoteFirstFace(int count);

  // The faces handed out, converted.
  aai_face_info* face_list_ = nullptr;
  // Beside the frames: the task thread's list and the frame it read, the task thread's while a
  // pass is under way; the newest faces found, as found, and the frame they were found on.
  aai_face_info* step_list_ = nullptr;
  SharedRef<AlgInputData> step_input_;
  aai_face_info* found_list_ = nullptr;
  SharedRef<AlgInputData> found_on_;
  int64_t last_beside_frame_ = -1;  // the engine's frame count when it last ran beside them
  // The standard face, kExtendedPointCount (x, y) pairs over a unit square; read once.
  std::vector<float> stand_in_face_;
  bool stand_in_read_ = false;
  std::vector<FaceCorners> raw_rects_;
  // The same on the frame (turned back with the points, not mapped to the render), ordered: the
  // delegate's rectangles.
  std::vector<FaceCorners> frame_rects_;
  // The last frame's record, filled again in place when no subscriber kept it, so that a frame
  // allocates no record of its own.
  SharedRef<FaceDetectData> detect_record_;
  std::array<int32_t, 4> point_groups_{};
  aai_face_detector_context* context_ = nullptr;
  // Behind the context when it answers from the public networks; outlives it.
  std::unique_ptr<nexo::networks::FaceBackend> networks_;
  std::string networks_problem_;
  aai_matrix image_{};
  std::vector<uint8_t> chroma_u_, chroma_v_;  // an NV12 input's chroma, split
  std::vector<uint8_t> turned_;               // a turned frame's pixels or planes
  // The context's 280-point mode (of whoever runs the passes), and that of the faces handed out.
  bool extended_points_ = false;
  bool shown_extended_ = false;
  // The public networks read YUV frames in place; read by the frame's thread while a pass loads.
  std::atomic<bool> reads_yuv_ = false;
  SSize upright_size_;
  int32_t output_angle_ = 0;
  TimeCost time_cost_;
};

}  // namespace bellis::algorithm
