/*
 * Registers AlgFaceAai's factory as the engine's default for its business type; call it before an
 * engine needs one.
 */
#include "vision/faceshape/faceshape_algorithms.h"

#include <memory>

#include "vision/faceshape/alg_face_aai.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

void RegisterFaceShapeAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizFaceAai, MakeAlgFactory<AlgFaceAai>());
}

}  // namespace bellis::algorithm
