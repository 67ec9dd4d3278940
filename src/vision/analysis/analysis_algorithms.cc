#include "vision/analysis/analysis_algorithms.h"

#include <memory>

#include "vision/analysis/alg_aiimage_angle.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

template <class T>
AlgFactory Factory() {
  return
      [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> { return std::make_shared<T>(engine); };
}

}  // namespace

void RegisterAnalysisAlgorithms() {
  AlgEngine::SetDefaultFactory(kAlgBizImageAngle, Factory<AlgAiImageAngle>());
  AlgEngine::SetDefaultFactory(kAlgBizGreenScreen, Factory<AlgGreenScreen>());
  AlgEngine::SetDefaultFactory(kAlgBizColorRangeCutout, Factory<AlgColorRangeCutout>());
  AlgEngine::SetDefaultFactory(kAlgBizAutoFilter, Factory<AlgAutofilter>());
}

}  // namespace bellis::algorithm
