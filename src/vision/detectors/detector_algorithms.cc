#include "vision/detectors/detector_algorithms.h"

#include <memory>

#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/detectors/alg_aisegment.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

template <class T>
AlgFactory Factory() {
  return
      [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> { return std::make_shared<T>(engine); };
}

}  // namespace

void RegisterDetectorAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizFaceDetect, Factory<AlgAaiFaceDetect>());
  AlgEngine::SetDefaultFactory(kAlgBizFaceExpression, Factory<AlgFaceExpression>());
  AlgEngine::SetDefaultFactory(kAlgBizAiSegment, Factory<AlgAISegment>());
  AlgEngine::SetDefaultFactory(kAlgBizBodyDetect, Factory<AlgAiBodyDetect>());
}

}  // namespace bellis::algorithm
