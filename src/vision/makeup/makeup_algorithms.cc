/*
 * Binds two business types to factories for their algorithm classes through static calls on
 * AlgEngine, so no engine object is needed here.
 */
#include "vision/makeup/makeup_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/makeup/alg_eyebrow_deform.h"
#include "vision/makeup/alg_makeup.h"

namespace bellis::algorithm {
void RegisterMakeupAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizMakeup, MakeAlgFactory<AlgMakeup>());
  AlgEngine::SetDefaultFactory(kAlgBizEyebrowDeform, MakeAlgFactory<AlgEyebrowDeform>());
}

}  // namespace bellis::algorithm
