#include "vision/body/body_algorithms.h"

#include <memory>

#include "vision/body/alg_body_shape.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

void RegisterBodyAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizBodyShape,
                               [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
                                 return std::make_shared<AlgBodyShape>(engine);
                               });
}

}  // namespace bellis::algorithm
