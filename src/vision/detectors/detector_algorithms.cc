/*
 * Binds four BizType constants to factories for their detector classes in the default table of
 * AlgEngine, so that an engine can make a detector from its type alone; no detector is made at
 * this point.
 */
#include "vision/detectors/detector_algorithms.h"

#include <memory>

#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/detectors/alg_aisegment.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
void RegisterDetectorAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizFaceDetect, MakeAlgFactory<AlgAaiFaceDetect>());
  AlgEngine::SetDefaultFactory(kAlgBizFaceExpression, MakeAlgFactory<AlgFaceExpression>());
  AlgEngine::SetDefaultFactory(kAlgBizAiSegment, MakeAlgFactory<AlgAISegment>());
  AlgEngine::SetDefaultFactory(kAlgBizBodyDetect, MakeAlgFactory<AlgAiBodyDetect>());
}

}  // namespace bellis::algorithm
