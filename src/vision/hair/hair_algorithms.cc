#include "vision/hair/hair_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/hair/alg_hair_recolor.h"

namespace bellis::algorithm {

void RegisterHairAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizHairRecolor,
                               [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
                                 return std::make_shared<AlgHairRecolor>(engine);
                               });
}

}  // namespace bellis::algorithm
