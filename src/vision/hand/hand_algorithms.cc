#include "vision/hand/hand_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/hand/alg_aai_ar_writing.h"
#include "vision/hand/alg_aai_gesture_detect.h"

namespace bellis::algorithm {
namespace {

template <class T>
AlgFactory Factory() {
  return
      [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> { return std::make_shared<T>(engine); };
}

}  // namespace

void RegisterHandAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizGesture, Factory<AlgAaiGestureDetect>());
  AlgEngine::SetDefaultFactory(kAlgBizArWriting, Factory<AlgAaiArWriting>());
}

}  // namespace bellis::algorithm
