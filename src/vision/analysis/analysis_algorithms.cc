/*
 * Fills the engine's static default table with one factory for each of four algorithm types.
 */
#include "vision/analysis/analysis_algorithms.h"

#include <memory>

#include "vision/analysis/alg_aiimage_angle.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
void RegisterAnalysisAlgorithms() {
  // For the green screen and the colour-range cut-out, the key is the constant their GetBizType
  // returns; keep both in step.
  AlgEngine::SetDefaultFactory(kAlgBizImageAngle, MakeAlgFactory<AlgAiImageAngle>());
  AlgEngine::SetDefaultFactory(kAlgBizGreenScreen, MakeAlgFactory<AlgGreenScreen>());
  AlgEngine::SetDefaultFactory(kAlgBizColorRangeCutout, MakeAlgFactory<AlgColorRangeCutout>());
  AlgEngine::SetDefaultFactory(kAlgBizAutoFilter, MakeAlgFactory<AlgAutofilter>());
}

}  // namespace bellis::algorithm
