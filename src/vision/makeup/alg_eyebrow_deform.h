// Eyebrow deformation (BizType 19, function type 0x80000): reshapes the eyebrows of every face to
// a chosen style. A style file places the 26 eyebrow points in the texture space of the whole-face
// mesh, each with the number of the mesh triangle that holds it; every frame the algorithm fits
// the whole-face mesh, carries the style points into the frame through their triangles, and
// builds for every face a warp mesh of 72 vertices and 134 triangles whose texture coordinates
// are the eyebrows as they are and whose positions are the eyebrows as they should be.
//
// The eyebrow shape component subscribes and names the style with SetEyebrowParamPath; the file
// is read on the next frame. The face-info callback, DoRun and the subscriber callbacks run on the
// thread of AlgEngine::Process; the setter and the subscriptions may come from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/makeup/face_mesh_fitter.h"
#include "vision/makeup/makeup_support.h"

namespace bellis::algorithm {

class TFaceInfos;

// The style modes: half-strength and whole-strength style files.
inline constexpr int32_t kEyebrowModeHalf = 21;
inline constexpr int32_t kEyebrowModeWhole = 22;
inline constexpr int kEyebrowPoints = 26;
inline constexpr int kEyebrowMeshVertices = 72;
inline constexpr int kEyebrowMeshTriangles = 134;

// The file a style path and mode name: the path itself when it ends in ".txt"; otherwise the
// path with its extension (or, without one, its end) replaced by ".whole.txt" for mode 22 and
// ".half.txt" for any other mode.
std::string EyebrowParamFileName(const std::string& path, int32_t mode);

class AlgEyebrowDeform : public AlgBizBase {
 public:
  explicit AlgEyebrowDeform(AlgEngine* engine);
  ~AlgEyebrowDeform() override;

  // Makes the whole-face fitter once.
  bool Init() override;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  // Subscribes to the face detector first; refuses the subscription when that fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  // Drops the face-info subscription with the last subscription.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncEyebrowDeform) == 0; }
  int GetBizType() override { return kAlgBizEyebrowDeform; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // A mode other than 21 and 22 keeps the stored one. A change of path or mode reloads the file
  // on the next frame.
  void SetEyebrowParamPath(const std::string& path, int32_t mode);
  // The face-info callback.
  void UpdateFacePonits(const TFaceInfos* infos);
  // Reads the style file when the path or mode changed: true when it read one or the path is
  // empty. A file that cannot be opened is tried again on the next call; one that breaks the file
  // rules is refused, and the style in use stays.
  bool UpdateEyebrowParams();

  const std::vector<float>& GetStylePoints() const { return style_points_; }
  const std::vector<uint16_t>& GetStyleTriangles() const { return style_triangles_; }
  bool IsFaceInfoSubscribed() const { return face_info_.IsSubscribed(); }

 private:
  // The eyebrow, eye and style target points of every face in 0..1 of the frame; false, with the
  // lists empty, when the landmarks or the whole-face mesh cannot serve.
  bool ComputeEyebrowTargets(const std::vector<Vec3>& points, const Face3dData& whole,
                             std::vector<Vec2>& current, std::vector<Vec2>& anchors,
                             std::vector<Vec2>& targets, int32_t face_count) const;
  void BuildEyebrowMesh(int face, Face3dData& result) const;
  bool ReadStyle(std::istream& stream, std::vector<float>& points,
                 std::vector<uint16_t>& triangles) const;

  std::mutex params_mutex_;  // Guards the three below.
  std::string param_path_;
  int32_t mode_ = kEyebrowModeHalf;
  bool changed_ = false;

  std::vector<float> style_points_;
  std::vector<uint16_t> style_triangles_;
  std::unique_ptr<FaceMeshFitter> fitter_;
  SSize frame_;
  // Contiguous, since subscribers read the meshes of all faces from the first.
  std::vector<Face3dData> results_;
  int32_t face_count_ = 0;
  std::vector<Vec3> points_;
  std::vector<std::vector<float>> angles_;
  uint32_t gender_bits_ = 0;
  bool flipped_ = false;
  FaceInfoSubscription face_info_;
  TimeCost time_cost_{"AlgEyebrowDeformTime_Log", false};
  std::vector<Vec2> current_;
  std::vector<Vec2> anchors_;
  std::vector<Vec2> targets_;
};

}  // namespace bellis::algorithm
