/*
 * Runs the register calls of all the algorithm families behind one process-wide flag.
 */
#include "vision/registry/vision_registry.h"

#include <mutex>

#include "vision/analysis/analysis_algorithms.h"
#include "vision/body/body_algorithms.h"
#include "vision/detectors/detector_algorithms.h"
#include "vision/faceshape/faceshape_algorithms.h"
#include "vision/hair/hair_algorithms.h"
#include "vision/hand/hand_algorithms.h"
#include "vision/makeup/makeup_algorithms.h"

namespace bellis::algorithm {

void RegisterVisionAlgorithms() {
  static std::once_flag once;
  // A thread that arrives during the first run waits here until it ends, so on return the
  // factories are registered for it too.
  std::call_once(once, [] {
    RegisterAnalysisAlgorithms();
    RegisterBodyAlgorithms();
    RegisterDetectorAlgorithms();
    RegisterFaceShapeAlgorithms();
    RegisterHairAlgorithms();
    RegisterHandAlgorithms();
    RegisterMakeupAlgorithms();
  });
}

}  // namespace bellis::algorithm
