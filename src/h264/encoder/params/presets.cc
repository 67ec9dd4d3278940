/*
 * Derives cumulative flags from the preset number and usage type, then overwrites the whole group
 * of tools, so nothing an earlier preset set here survives.
 */
#include "h264/encoder/params/presets.h"

namespace h264 {

void ApplyEncodingPreset(SvcEncodeParamExt& param, int preset) {
  const bool known = preset >= kFastestPreset && preset <= kSlowestPreset;
  // Preset 1 is `known` and `thorough`, 2 is `slowest` as well, and 7 is none of them.
  const bool thorough = known && preset > kFastestPreset;
  const bool slowest = preset == kSlowestPreset;
  const bool camera = param.iUsageType == USAGE_CAMERA;
  // Such streams stay at LOW_COMPLEXITY without the 8x8 transform even at preset 2, though trellis
  // is still switched on.
  const bool screen_tools = !camera && param.bEnableSccOpt;

  param.iPresetIndex = preset;
  param.bMdSwitchB = false;
  param.bAltTemporalWeights = false;

  param.bEnableAdaptiveQuant = known;
  param.bLargeGomSingleSlice = known;
  param.bWeightShiftOddFrames = known && camera;
  param.iLoopFilterBetaOffset = known && !camera ? -4 : 0;

  param.iComplexityMode = thorough && !screen_tools ? FULL_COMPLEXITY : LOW_COMPLEXITY;
  param.bMdSwitchA = thorough;
  param.bWeightShiftEvenFrames = thorough && camera;
  param.bPresetSwitchC = thorough && camera;

  param.bTransform8x8 = slowest && !screen_tools;
  param.iMotionSearchMode = slowest ? kHexagonSearch : kDiamondSearch;
  param.bPresetRefine = slowest ? 1 : 0;
  param.iSubPelRefine = slowest ? 4 : 1;
  param.iChromaQpOffset = slowest ? (camera ? -4 : -3) : 0;
  param.bMbTreeQpAdjust = slowest ? 1 : 0;
  param.bTrellis = slowest;
}

}  // namespace h264
