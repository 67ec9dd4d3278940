#include "vision/makeup/makeup_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/makeup/alg_eyebrow_deform.h"
#include "vision/makeup/alg_makeup.h"

namespace bellis::algorithm {
namespace {

template <class T>
AlgFactory Factory() {
  return
      [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> { return std::make_shared<T>(engine); };
}

}  // namespace

void RegisterMakeupAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizMakeup, Factory<AlgMakeup>());
  AlgEngine::SetDefaultFactory(kAlgBizEyebrowDeform, Factory<AlgEyebrowDeform>());
}

}  // namespace bellis::algorithm
