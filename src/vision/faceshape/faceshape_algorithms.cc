#include "vision/faceshape/faceshape_algorithms.h"

#include <memory>

#include "vision/faceshape/alg_face_aai.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

void RegisterFaceShapeAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizFaceAai,
                               [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
                                 return std::make_shared<AlgFaceAai>(engine);
                               });
}

}  // namespace bellis::algorithm
