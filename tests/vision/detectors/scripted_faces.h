// A face detector whose face library is a script: each frame it reports the faces set on it, so
// that tests know every landmark the detector starts from.

#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm::test {

class ScriptedFaceDetect : public AlgAaiFaceDetect {
 public:
  using AlgAaiFaceDetect::AlgAaiFaceDetect;

  std::vector<aai_face_record> faces;
  int32_t status = 0;
  int calls = 0;

 protected:
  int32_t ProcessFaces(aai_face_info* list, const aai_matrix* /*image*/) override {
    ++calls;
    list->count = static_cast<int32_t>(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) list->faces[i] = faces[i];
    return status;
  }
};

// Plugs the scripted detector into `engine`'s face slot; the returned pointer is filled when the
// engine makes it.
inline std::shared_ptr<ScriptedFaceDetect*> PlugScriptedDetector(AlgEngine& engine) {
  auto made = std::make_shared<ScriptedFaceDetect*>(nullptr);
  engine.SetFactory(kAlgBizFaceDetect, [made](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    auto detector = std::make_shared<ScriptedFaceDetect>(e);
    *made = detector.get();
    return detector;
  });
  return made;
}

// A face whose every point and value follows a rule of its index, all distinct and inside a
// 64 x 48 picture.
inline aai_face_record MakeFace(float shift = 0) {
  aai_face_record face{};
  face.x1 = 8 + shift;
  face.y1 = 6;
  face.x2 = 50 + shift;
  face.y2 = 40;
  const auto point = [shift](int n, float* xy) {
    xy[0] = 32 + shift + 20 * std::sin(0.37f * n) * (0.5f + 0.004f * n);
    xy[1] = 24 + 18 * std::cos(0.53f * n) * (0.5f + 0.003f * n);
  };
  for (int i = 0; i < AAI_FACE_POINTS; ++i) point(i, &face.points_106[2 * i]);
  for (int i = 0; i < AAI_FACE_POINTS_134; ++i) point(106 + i, &face.points_134[2 * i]);
  for (int i = 0; i < AAI_FACE_POINTS_40; ++i) point(240 + i, &face.points_40[2 * i]);
  for (int i = 0; i < AAI_FACE_POINTS; ++i) face.scores_106[i] = 0.25f;
  face.pitch = 0.1f;
  face.yaw = -0.2f;
  face.roll = 0.3f;
  return face;
}

}  // namespace bellis::algorithm::test
