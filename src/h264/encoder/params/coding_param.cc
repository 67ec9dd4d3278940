/*
 * Turns a caller's settings into the encoder's own record: values out of range are bounded or
 * replaced, defaults filled in, and layer sizes and the GOP derived. Both translations write the
 * stream-wide values first, because the per-layer work reads them back from the same record. The
 * temporal layout is a separate, later step that needs the GOP size and layer rates a translation
 * stored, and it can reject them. The trace only prints a record.
 */
#include "h264/encoder/params/coding_param.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace h264 {
namespace {

constexpr float kMinFrameRate = 1.0f;
constexpr float kMaxFrameRate = 60.0f;
constexpr uint32_t kNoIntraPeriod = std::numeric_limits<uint32_t>::max();

Profile DefaultLayerProfile(const SZuziSvcCodingParam& param, int layer, Profile avc_profile) {
  return param.IsAvcLayer(layer) ? avc_profile : kProfileScalableBaseline;
}

void SetPictureRect(SZuziSvcCodingParam& param) {
  // Clearing the lowest bit rounds down to even, so 1279x721 becomes 1278x720. The offsets, not
  // named here, go back to 0.
  param.sPicRect = {.iWidth = param.iPicWidth & ~1, .iHeight = param.iPicHeight & ~1};
}

void TranscodeLayer(SZuziSvcCodingParam& param, int index) {
  SvcSpatialLayerParam& layer = param.sSpatialLayers[index];
  // Only an unset profile is filled in. CABAC selects High here, whereas `TranslateBaseParam`
  // gives Main for CABAC alone.
  if (layer.uiProfileIdc == kProfileUnset) {
    layer.uiProfileIdc = DefaultLayerProfile(
        param, index, param.iEntropyCodingModeFlag != 0 ? kProfileHigh : kProfileBaseline);
  }
  // `fMaxFrameRate` is already at least 1, so the result lies between 1 and the input rate.
  layer.fFrameRate = std::min(std::max(layer.fFrameRate, kMinFrameRate), param.fMaxFrameRate);
  layer.iVideoWidth = layer.iVideoWidth < 0 ? 0 : std::min(layer.iVideoWidth, param.iPicWidth);
  layer.iVideoHeight = layer.iVideoHeight < 0 ? 0 : std::min(layer.iVideoHeight, param.iPicHeight);
  // With more than one layer, a size or bitrate of 0 stays 0.
  if (param.iSpatialLayerNum == 1) {
    if (layer.iVideoWidth == 0) layer.iVideoWidth = param.iPicWidth;
    if (layer.iVideoHeight == 0) layer.iVideoHeight = param.iPicHeight;
    if (layer.iSpatialBitrate == 0) layer.iSpatialBitrate = param.iTargetBitrate;
    if (layer.iMaxSpatialBitrate == 0) layer.iMaxSpatialBitrate = param.iMaxBitrate;
  }
  // This replaces the whole record, so the running counters and the temporal table return to their
  // initial values. It must come before `SetLayerSize`, whose true sizes it would otherwise erase.
  param.sDependencyLayers[index] = {.fInputFrameRate = param.fMaxFrameRate,
                                    .fOutputFrameRate = layer.fFrameRate};
  SetLayerSize(param, index, layer.iVideoWidth, layer.iVideoHeight);
}

}  // namespace

float ClampFrameRate(float rate) { return std::clamp(rate, kMinFrameRate, kMaxFrameRate); }

// 60/15 gives exponent 2. 30/20 gives about 0.585, too far from 1, hence -1. A ratio of 0 or
// infinity also gives -1, because the difference is then NaN and fails the comparison.
int RateRatioExponent(double ratio) {
  constexpr double kTolerance = 0.0001;
  const double exponent = std::log2(ratio);
  const double rounded = std::floor(exponent + 0.5);
  const bool whole = std::abs(exponent - rounded) < kTolerance;
  return whole && rounded >= 0 ? static_cast<int>(rounded) : -1;
}

void SetLayerSize(SZuziSvcCodingParam& param, int layer, int width, int height) {
  // The cap keeps the `+ 15` inside `MacroblocksAcross` from overflowing. A height of 1080 becomes
  // 68 macroblocks, or 1088 samples.
  const auto whole_macroblocks = [](int samples) {
    return MacroblocksAcross(std::min(samples, std::numeric_limits<int>::max() - 15)) * 16;
  };
  param.sDependencyLayers[layer].iActualWidth = width;
  param.sDependencyLayers[layer].iActualHeight = height;
  param.sSpatialLayers[layer].iVideoWidth = whole_macroblocks(width);
  param.sSpatialLayers[layer].iVideoHeight = whole_macroblocks(height);
}

// Given a `SZuziSvcCodingParam`, this resets only the caller's part and leaves the derived members
// alone.
void SetExtParamDefaults(SvcEncodeParamExt& param) { param = SvcEncodeParamExt(); }

void TranslateBaseParam(SZuziSvcCodingParam& param, const SvcEncodeParamBase& base) {
  // Only the base fields are copied. The layer count, entropy mode and transform choice used below
  // are those `param` already held.
  static_cast<SvcEncodeParamBase&>(param) = base;
  param.fMaxFrameRate = ClampFrameRate(base.fMaxFrameRate);
  SetPictureRect(param);

  // The order matters: the 8x8 transform needs High, so it overrides the Main that CABAC asks for.
  Profile avc_profile = kProfileUnset;
  if (param.iEntropyCodingModeFlag != 0) avc_profile = kProfileMain;
  if (param.bTransform8x8) avc_profile = kProfileHigh;
  for (int i = 0; i < param.iSpatialLayerNum; ++i) {
    // Slice, QP and VUI settings fall back to their defaults. Each layer gets the full target
    // bitrate and picture size.
    param.sSpatialLayers[i] = {.fFrameRate = param.fMaxFrameRate,
                               .iSpatialBitrate = param.iTargetBitrate,
                               .uiProfileIdc = DefaultLayerProfile(param, i, avc_profile)};
    param.sDependencyLayers[i] = {.fInputFrameRate = param.fMaxFrameRate,
                                  .fOutputFrameRate = param.fMaxFrameRate};
    SetLayerSize(param, i, param.iPicWidth, param.iPicHeight);
  }
}

void ParamTranscode(SZuziSvcCodingParam& param, const SvcEncodeParamExt& ext) {
  SvcEncodeParamExt& taken = param;
  // A copy, not a reference, since the next assignment overwrites these fields and several are
  // restored from it.
  const SvcEncodeParamExt before = taken;
  taken = ext;
  // The encoder keeps these two itself, so the caller's values for them are dropped.
  param.bInsertParaSet = before.bInsertParaSet;
  param.bPlainPathEligible = before.bPlainPathEligible;
  if (!IsKnownStrategy(ext.eSpsPpsIdStrategy)) param.eSpsPpsIdStrategy = before.eSpsPpsIdStrategy;

  param.fMaxFrameRate = ClampFrameRate(ext.fMaxFrameRate);
  SetPictureRect(param);
  // A maximum below the target is raised to it, while 0 is kept as 0.
  if (ext.iMaxBitrate != 0) param.iMaxBitrate = std::max(ext.iMaxBitrate, ext.iTargetBitrate);

  param.iSpatialLayerNum = std::clamp(ext.iSpatialLayerNum, 1, kMaxSpatialLayers);
  param.iTemporalLayerNum = std::clamp(ext.iTemporalLayerNum, 1, kMaxTemporalLayers);
  param.iDecompositionStages = static_cast<uint8_t>(param.iTemporalLayerNum - 1);
  // Three temporal layers give two stages and a GOP of 4.
  param.uiGopSize = 1u << param.iDecompositionStages;
  // The rounding below would leave this marker unchanged with a GOP of 1, so it is mapped to 0
  // first.
  const uint32_t period = ext.uiIntraPeriod == kNoIntraPeriod ? 0 : ext.uiIntraPeriod;
  // Rounds up to a whole number of GOPs: 30 becomes 32 with a GOP of 4, and 0 stays 0. The mask
  // relies on the GOP size being a power of two.
  param.uiIntraPeriod = (period + param.uiGopSize - 1) & ~(param.uiGopSize - 1);

  const bool reference_count_valid = ext.iNumRefFrame == kAutoReferenceCount ||
                                     (ext.iNumRefFrame >= 1 && ext.iNumRefFrame <= kMaxReferences);
  if (!reference_count_valid) param.iNumRefFrame = before.iNumRefFrame;
  // The maximum can only grow here, even when fewer references are now asked for.
  param.iMaxNumRefFrame = std::max(param.iMaxNumRefFrame, param.iNumRefFrame);
  if (!ext.bEnableLongTermReference) param.iLTRRefNum = 0;

  // Layers beyond the count keep their earlier settings rather than taking the caller's.
  for (int i = 0; i < kMaxSpatialLayers; ++i) {
    if (i < param.iSpatialLayerNum) {
      TranscodeLayer(param, i);
    } else {
      param.sSpatialLayers[i] = before.sSpatialLayers[i];
    }
  }
}

EncResult DetermineTemporalSettings(SZuziSvcCodingParam& param) {
  // This is log2 only because the GOP size is a power of two.
  const int stages = std::countr_zero(param.uiGopSize);
  for (int i = 0; i < param.iSpatialLayerNum; ++i) {
    SLayerInternalParam& layer = param.sDependencyLayers[i];
    const int to_output = RateRatioExponent(layer.fInputFrameRate / layer.fOutputFrameRate);
    const int to_input = RateRatioExponent(param.fMaxFrameRate / layer.fInputFrameRate);
    // Failing here leaves the layers before this one already updated.
    if (to_output < 0 || to_input < 0 || to_output + to_input > stages) {
      return EncResultInvalidInput;
    }
    layer.iSkipExponent = to_output + to_input;
    layer.iHighestTemporalLevel = stages - layer.iSkipExponent;
    layer.uiMaxTemporalId = static_cast<uint8_t>(layer.iHighestTemporalLevel);
    layer.uiTidByCodingIndex.fill(kPositionNotCoded);
    // At 60 in and 30 out with a GOP of 4, the step is 2: positions 0, 2 and 4 get ids 0, 1 and 0,
    // while 1 and 3 stay `kPositionNotCoded`. The bound is inclusive, which is why the table has
    // one entry more than the largest GOP.
    for (uint32_t position = 0; position <= param.uiGopSize; position += 1 << layer.iSkipExponent) {
      layer.uiTidByCodingIndex[position] = TemporalIdOfPosition(position, stages);
    }
  }
  param.iDecompositionStages = static_cast<uint8_t>(stages);
  return EncResultOk;
}

// The arguments must follow the order of the format string, which names `iComplexityMode` twice.
void TraceEncodeParamExt(const ZuziTraceHandle* trace, const SvcEncodeParamExt& p) {
  ZuziCodecTrace(
      trace, kTraceInfo,
      "iUsageType = %d,iPicWidth= %d;iPicHeight= %d;iTargetBitrate= %d;iMaxBitrate= %d;"
      "iRCMode= %d;iPaddingFlag= %d;iTemporalLayerNum= %d;iSpatialLayerNum= %d;fFrameRate= %.6ff;"
      "uiIntraPeriod= %d;eSpsPpsIdStrategy = %d;bPrefixNalAddingCtrl = %d;bSimulcastAVC=%d;"
      "bEnableDenoise= %d;bEnableBackgroundDetection= %d;bEnableSceneChangeDetect = %d;"
      "bEnableAdaptiveQuant= %d;bEnableFrameSkip= %d;bEnableLongTermReference= %d;"
      "iLtrMarkPeriod= %d, bEncInitiativeLTR=%d, bIsLosslessLink=%d;iComplexityMode = %d;"
      "iNumRefFrame = %d;iEntropyCodingModeFlag = %d;uiMaxNalSize = %d;iLTRRefNum = %d;"
      "iMultipleThreadIdc = %d;iLoopFilterDisableIdc = %d (offset(alpha/beta): %d,%d;"
      "iComplexityMode = %d,iMaxQp = %d;iMinQp = %d)",
      p.iUsageType, p.iPicWidth, p.iPicHeight, p.iTargetBitrate, p.iMaxBitrate, p.iRCMode,
      p.iPaddingFlag, p.iTemporalLayerNum, p.iSpatialLayerNum, p.fMaxFrameRate, p.uiIntraPeriod,
      p.eSpsPpsIdStrategy, p.bPrefixNalAddingCtrl, p.bSimulcastAVC, p.bEnableDenoise,
      p.bEnableBackgroundDetection, p.bEnableSceneChangeDetect, p.bEnableAdaptiveQuant,
      p.bEnableFrameSkip, p.bEnableLongTermReference, p.iLtrMarkPeriod, p.bEncInitiativeLTR,
      p.bIsLosslessLink, p.iComplexityMode, p.iNumRefFrame, p.iEntropyCodingModeFlag,
      p.uiMaxNalSize, p.iLTRRefNum, p.iMultipleThreadIdc, p.iLoopFilterDisableIdc,
      p.iLoopFilterAlphaC0Offset, p.iLoopFilterBetaOffset, p.iComplexityMode, p.iMaxQp, p.iMinQp);
  // The record may not have been clamped yet, so the bound keeps the index inside the array.
  for (int i = 0; i < std::min(p.iSpatialLayerNum, kMaxSpatialLayers); ++i) {
    const SvcSpatialLayerParam& layer = p.sSpatialLayers[i];
    ZuziCodecTrace(trace, kTraceInfo,
                   "sSpatialLayers[%d]: .iVideoWidth= %d; .iVideoHeight= %d; .fFrameRate= %.6ff; "
                   ".iSpatialBitrate= %d; .iMaxSpatialBitrate= %d; "
                   ".sSliceArgument.uiSliceMode= %d; .sSliceArgument.iSliceNum= %d; "
                   ".sSliceArgument.uiSliceSizeConstraint= %d;uiProfileIdc = %d;uiLevelIdc = %d;"
                   "iDLayerQp = %d",
                   i, layer.iVideoWidth, layer.iVideoHeight, layer.fFrameRate,
                   layer.iSpatialBitrate, layer.iMaxSpatialBitrate,
                   layer.sSliceArgument.uiSliceMode, layer.sSliceArgument.iSliceNum,
                   layer.sSliceArgument.uiSliceSizeConstraint, layer.uiProfileIdc, layer.uiLevelIdc,
                   layer.iDLayerQp);
  }
}

}  // namespace h264
