/*
 * Registers body shaping in the engine's default factory table, from which later engines create it
 * by type.
 */
#include "vision/body/body_algorithms.h"

#include <memory>

#include "vision/body/alg_body_shape.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

void RegisterBodyAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizBodyShape, MakeAlgFactory<AlgBodyShape>());
}

}  // namespace bellis::algorithm
