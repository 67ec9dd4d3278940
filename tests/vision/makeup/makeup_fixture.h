// Faces for the makeup tests: the generated standard face turned, scaled and moved into a frame,
// a face-info view over such faces, and a face source that hands them to its subscribers in
// place of the face detector.

#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/file_util.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"
#include "vision/makeup/face_mesh_fitter.h"

namespace bellis::algorithm::test {

inline const std::string kMakeupDir = NEXO_MAKEUP_RESOURCE_DIR;

inline ResourceOpener FileOpener() {
  auto files = MakeRef<FileUtil>(nullptr);
  return [files](const std::string& path, int mode) { return files->OpenStream(path, mode); };
}

// The standard face's 280 (x, y) values, read through a fitter.
inline const std::vector<float>& StandardFace() {
  static const std::vector<float> face = [] {
    FaceMeshFitter fitter;
    fitter.Setup(kMeshKindWhole, kMakeupDir, FileOpener());
    return fitter.GetSelectedSet() != nullptr ? fitter.GetSelectedSet()->standard_face
                                              : std::vector<float>{};
  }();
  return face;
}

// Where a pose puts the standard face: scaled by `scale` pixels, turned by `roll` about the
// picture's centre and moved by `offset`.
struct Pose {
  float scale = 200;
  float roll = 0;
  Vec2 offset{100, 80};

  Vec2 Place(float u, float v) const {
    const float x = (u - 0.5f) * scale;
    const float y = (v - 0.5f) * scale;
    return {std::cos(roll) * x - std::sin(roll) * y + offset.x + scale / 2,
            std::sin(roll) * x + std::cos(roll) * y + offset.y + scale / 2};
  }
};

// 280 points of the standard face in that pose; basic landmarks score `score`.
inline std::vector<Vec3> PlacedFace(const Pose& pose, float score = 0.9f) {
  const std::vector<float>& std_face = StandardFace();
  std::vector<Vec3> points;
  for (int k = 0; k < kExtendedPointCount; ++k) {
    const Vec2 p = pose.Place(std_face[2 * k], std_face[2 * k + 1]);
    points.emplace_back(p.x, p.y, k < kLandmarkCount ? score : 1.0f);
  }
  return points;
}

// Face infos over faces of 280 points each.
class FaceView : public TFaceInfos {
 public:
  FaceView(AlgEngine* owner, std::vector<std::vector<Vec3>> faces, std::vector<Vec3> angles)
      : angles_(std::move(angles)) {
    engine = owner;
    for (const auto& face : faces) {
      std::vector<float> xy;
      values_.emplace_back();
      for (size_t k = 0; k < face.size(); ++k) {
        xy.push_back(face[k].x);
        xy.push_back(face[k].y);
        if (k < kLandmarkCount) values_.back().push_back(face[k].z);
      }
      points_.push_back(std::move(xy));
    }
  }
  Rect GetFaceRect(int, bool) const override { return {}; }
  const float* GetLandmarks(int i) const override { return points_[i].data(); }
  const float* GetLandmarkValues(int i) const override { return values_[i].data(); }
  const float* GetFirstExtensionPoints(int i) const override { return points_[i].data() + 212; }
  const float* GetSecondExtensionPoints(int i) const override { return points_[i].data() + 480; }
  const float* GetLastTwoPoints(int i) const override { return points_[i].data() + 556; }
  Vec3 GetEulerAngles(int i) const override { return angles_[i]; }
  int GetFaceCount() const override { return static_cast<int>(points_.size()); }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  std::vector<std::vector<float>> points_;
  std::vector<std::vector<float>> values_;
  std::vector<Vec3> angles_;
};

// Stands in the face detector's slot: every frame it hands its faces to the face-info
// subscriptions.
class FaceSource : public AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return type == kFuncFaceInfo; }
  int GetBizType() override { return kAlgBizFaceDetect; }
  void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) override {
    FaceView view(engine_, faces, angles);
    view.frame = frame;
    view.gender_bits = gender_bits;
    Deliver<AlgFaceInfoFunc>(kFuncFaceInfo, &view);
  }

  std::vector<std::vector<Vec3>> faces;
  std::vector<Vec3> angles;  // (yaw, pitch, roll) a face.
  SSize frame{640, 480};
  uint32_t gender_bits = 0;
};

// Plugs a face source into the engine's face slot; the pointer is filled when the engine makes it.
inline std::shared_ptr<FaceSource*> PlugFaceSource(AlgEngine& engine) {
  auto made = std::make_shared<FaceSource*>(nullptr);
  engine.SetFactory(kAlgBizFaceDetect, [made](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    auto source = std::make_shared<FaceSource>(e);
    *made = source.get();
    return source;
  });
  return made;
}

}  // namespace bellis::algorithm::test
