/*
 * Enters the gesture and AR-writing factories in the engine's default table through a static call,
 * so no engine has to exist yet.
 */
#include "vision/hand/hand_algorithms.h"

#include <memory>

#include "vision/framework/alg_engine.h"
#include "vision/hand/alg_aai_ar_writing.h"
#include "vision/hand/alg_aai_gesture_detect.h"

namespace bellis::algorithm {
void RegisterHandAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizGesture, MakeAlgFactory<AlgAaiGestureDetect>());
  AlgEngine::SetDefaultFactory(kAlgBizArWriting, MakeAlgFactory<AlgAaiArWriting>());
}

}  // namespace bellis::algorithm
