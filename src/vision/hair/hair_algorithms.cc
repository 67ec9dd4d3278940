/*
 * Registers the hair recolouring factory with AlgEngine, under the same type that
 * AlgHairRecolor::GetBizType returns.
 */
#include "vision/hair/hair_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/hair/alg_hair_recolor.h"

namespace bellis::algorithm {

void RegisterHairAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizHairRecolor, MakeAlgFactory<AlgHairRecolor>());
}

}  // namespace bellis::algorithm
