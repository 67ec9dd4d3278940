// The face-shape warper of the algorithm engine (BizType 2): for each face (at most 4) it feeds
// the 106 landmarks and the head pose to the face-shape library, which moves the face's shape
// points by the enabled adjustments (thin face, big eyes, nose width...) and warps a 20 x 20 grid
// around them; the vertices, texture coordinates and triangles go to the face-shape component as
// Face3dData meshes (function type 0x8). The adjustments come from the user, one strength per
// face-shape parameter type, or, while automatic face shaping is on, from the automatic
// estimator this algorithm owns, whose progress it reports as AutoFaceShapeData (0x800000).
//
// It takes its faces from the face detector by subscribing itself while it has subscribers, and
// is kept alive once made. Everything but OnAutoFaceShapeResult runs on the thread of
// AlgEngine::Process; that one runs on the estimator's task thread and hands its strengths over
// under the parameter mutex, to be loaded into the library by the next DoRun.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "inference/aai/face/aai_face_shape_beauty.h"
#include "vision/faceshape/alg_autofaceshape.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/upstream_subscription.h"

namespace bellis::algorithm {

class TFaceInfos;

// The status of automatic face shaping, with the angles of the face the estimator last saw.
enum AutoFaceShapeStatus : int32_t {
  kAutoFaceShapeSwitchedOn = 0,
  kAutoFaceShapeRunning = 1,  // on the first frame of the estimation, then every tenth
  kAutoFaceShapeAccepted = 2,
  kAutoFaceShapeSwitchedOff = 3,
};

class AutoFaceShapeData : public AlgResult {
 public:
  static SharedRef<AutoFaceShapeData> Create(Engine* engine);

  int32_t status = 0;
  float yaw = 0;  // radians
  float pitch = 0;
  float roll = 0;
};

// The face-shape parameter types that the face-shape component sets.
enum FaceShapeParamType : int32_t {
  kCutCheek = 0,
  kCutFace = 1,
  kThinFace = 2,
  kLongFace = 3,
  kLowerJaw = 4,
  kHigherJaw = 5,
  kThinJaw = 6,
  kThinMandible = 7,
  kBigEye = 8,
  kEyeAngle1 = 9,
  kCanthus = 10,
  kCanthus1 = 11,
  kEyeAngle2 = 12,
  kEyeTDAngle = 13,
  kThinNose = 14,
  kNosewing = 15,
  kNasalHeight = 16,
  kNoseTipHeight = 17,
  kMouthWidth = 18,
  kMouthSize = 19,
  kMouthHigh = 20,
  kPhiltrum = 21,
  kHairLine = 22,
  kSmile = 23,
};
inline constexpr int kFaceShapeParamTypeCount = 24;

// The library adjustment of a parameter type; -1 for the types that are not applied (5, 17, 19)
// and for numbers outside 0 to 23.
int FaceShapeAdjustmentOf(int type);
// The values a parameter type takes, its adjustment's declared range in the component's scale:
// 0 to 1 or -1 to 1 (-1 to 1 for the types that are not applied).
struct FaceShapeParamRange {
  float lowest = -1;
  float highest = 1;
};
FaceShapeParamRange FaceShapeParamRangeOf(int type);

class AlgFaceAai : public AlgBizBase {
 public:
  static constexpr int kMaxFaces = 4;
  static constexpr AlgFuncType kSupportedTypes = kFuncFace3D | kFuncAutoFaceShape;

  explicit AlgFaceAai(AlgEngine* engine);
  // Stops the estimator's thread, then drops the library context and the face subscription.
  ~AlgFaceAai() override;

  // Clears the neutral parameters and makes the library context; false without it.
  bool Init() override;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  // Subscribes to the face detector before accepting the first subscription; refuses it when
  // that fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  // Unsubscribes from the face detector when the last subscription leaves.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kSupportedTypes) == type; }
  int GetBizType() override { return kAlgBizFaceAai; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // The face-info callback: render size, normalised landmarks and poses of every face.
  void UpdateFaceInfos(const TFaceInfos* infos);
  // Switches automatic face shaping; the estimator is made on the first switch on.
  void SetAutoFaceShape(bool on);
  bool IsAutoFaceShapeOn() const;
  // While automatic shaping is on: why its strengths have not come yet (the estimator's
  // GetWaitingReason); empty once they have, and while it is off. Any thread.
  std::string GetAutoFaceShapeWaitingReason() const;
  // A user strength in the component's scale (times 100 for the library); ignored while
  // automatic shaping is on and for types that are not applied.
  void SetFaceShapeParam(int type, float value);
  // The estimator's result: published as status 2 and loaded on the next DoRun. Returns 0.
  int OnAutoFaceShapeResult(const float* strengths, const signed char* flags);

  // Test access.
  aai_face_shape_beauty_context* shape_context() const { return context_; }
  std::shared_ptr<AlgAutoFaceShape> auto_face_shape() const;
  const std::vector<Face3dData>& meshes() const { return meshes_; }

 private:
  void PublishStatus(int32_t status);
  void LoadParams(const float* strengths, const uint8_t* enabled);
  void Unsubscribe();
  // Fills `mesh` with the warp of face `i` from the face-shape library; left empty when the
  // library makes none.
  void WarpFace(int i, const Rect& out_rect, bool flip, Face3dData& mesh);

  int32_t max_faces_ = kMaxFaces;
  std::array<float, kFaceShapeAdjustmentCount> neutral_strengths_{};
  std::array<uint8_t, kFaceShapeAdjustmentCount> neutral_enabled_{};
  std::atomic<bool> manual_allowed_{true};
  std::array<float, kFaceShapeAdjustmentCount> auto_strengths_{};
  std::array<uint8_t, kFaceShapeAdjustmentCount> auto_enabled_{};
  std::atomic<bool> auto_pending_{false};
  int32_t status_frame_counter_ = 0;
  std::mutex param_mutex_;         // Guards the automatic parameters and their loading.
  mutable std::mutex auto_mutex_;  // Guards auto_face_shape_ (set once, read from two threads).
  std::shared_ptr<AlgAutoFaceShape> auto_face_shape_;
  SSize render_size_;
  std::vector<Face3dData> meshes_;
  std::vector<float> landmarks_;  // 106 (x, y) a face, fractions of the output rectangle
  std::vector<Vec3> poses_;       // (yaw, pitch, roll) a face
  int32_t face_count_ = 0;
  aai_face_shape_beauty_context* context_ = nullptr;
  TimeCost time_cost_;

  UpstreamSubscription face_info_;
};

}  // namespace bellis::algorithm
