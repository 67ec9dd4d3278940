#include "h264/encoder/params/validation.h"

#include <algorithm>
#include <cmath>

#include "h264/common/standard_tables.h"
#include "h264/encoder/params/level_limits.h"
#include "h264/encoder/params/reference_counts.h"
#include "h264/encoder/params/slice_validation.h"

namespace h264 {
namespace {

constexpr bool InRange(int value, int lowest, int highest) {
  return value >= lowest && value <= highest;
}

// One pass over one record. Each Check step may refuse it; each Correct step only mends it.
class Validator {
 public:
  Validator(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param) : trace_(trace), p_(param) {}

  EncResult Run() {
    if (!CheckUsageType()) return EncResultBadParameter;
    CorrectLongTermFlags();
    if (!CheckLayerCounts() || !CheckIntraPeriod()) return EncResultBadParameter;
    CorrectIdStrategy();
    for (int layer = 0; layer < p_.iSpatialLayerNum; ++layer) {
      if (!CheckLayer(layer)) return EncResultBadParameter;
    }
    CorrectProfilesAndEntropyCoder();
    return ParamValidation();
  }

 private:
  EncResult ParamValidation() {
    if (!p_.IsScreenContent()) {
      CorrectCameraTools();
    } else if (!CheckScreenTools()) {
      return EncResultBadParameter;
    }
    CorrectCodingTools();
    if (!CheckLayerOrder() || !CheckLoopFilter()) return EncResultBadParameter;
    if (!CheckFrameRates()) return EncResultInvalidInput;
    if (p_.iRCMode != RC_DISABLED_MODE) {
      if (!CheckRateControlMode()) return EncResultBadParameter;
      if (!CheckBitrates()) return EncResultInvalidInput;
      CorrectQpRange();
    }
    if (ReconcileRefCounts(trace_, p_) != EncResultOk) {
      ZuziCodecTrace(trace_, kTraceError, "ZuziCheckRefFrameLimitation failed");
      return EncResultInvalidInput;
    }
    return EncResultOk;
  }

  void Warn(const char* text) const { ZuziCodecTrace(trace_, kTraceWarning, "%s", text); }

  bool CheckUsageType() const {
    if (InRange(p_.iUsageType, USAGE_CAMERA, USAGE_SCREEN_CONTENT)) return true;
    ZuziCodecTrace(trace_, kTraceError, "ParamValidationExt(),Invalid usage type = %d",
                   p_.iUsageType);
    return false;
  }

  void CorrectLongTermFlags() {
    if (p_.IsScreenContent() && p_.bEnableLongTermReference && !p_.bIsLosslessLink &&
        !p_.bEncInitiativeLTR) {
      Warn(
          "ParamValidationExt(), setting lossy link for LTR under screen, which is used for error "
          "resilience (to replace IDR request) !");
    }
    if (p_.bEncInitiativeLTR && !p_.bEnableLongTermReference) {
      Warn(
          "ParamValidationExt(), setting bEncInitiativeLTR=true while "
          "bEnableLongTermReference=false, auto disable bEncInitiativeLTR!");
      p_.bEncInitiativeLTR = false;
    }
  }

  bool CheckCount(const char* name, int value, int highest) const {
    if (InRange(value, 1, highest)) return true;
    ZuziCodecTrace(trace_, kTraceError,
                   "ParamValidationExt(), monitor invalid pCodingParam->%s: %d!", name, value);
    return false;
  }

  bool CheckLayerCounts() const {
    return CheckCount("iSpatialLayerNum", p_.iSpatialLayerNum, kMaxSpatialLayers) &&
           CheckCount("iTemporalLayerNum", p_.iTemporalLayerNum, kMaxTemporalLayers) &&
           CheckCount("uiGopSize", static_cast<int>(p_.uiGopSize), kMaxGopSize);
  }

  bool CheckIntraPeriod() const {
    if (p_.uiIntraPeriod % p_.uiGopSize == 0) return true;
    ZuziCodecTrace(
        trace_, kTraceError,
        "ParamValidationExt(), uiIntraPeriod(%d) should be %s of uiGopSize(%d) or -1 specified!",
        p_.uiIntraPeriod, p_.uiIntraPeriod < p_.uiGopSize ? "not less than that" : "multiple",
        p_.uiGopSize);
    return false;
  }

  void CorrectIdStrategy() {
    ParameterSetIdStrategy& strategy = p_.eSpsPpsIdStrategy;
    if (IsListingStrategy(strategy) && p_.iSpatialLayerNum > 1 && !p_.bSimulcastAVC) {
      ZuziCodecTrace(trace_, kTraceWarning,
                     "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc "
                     "SpatialLayers (%d) not supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
                     strategy, p_.iSpatialLayerNum);
      strategy = CONSTANT_ID;
    }
    if (IsListingStrategy(strategy) && p_.IsScreenContent()) {
      ZuziCodecTrace(trace_, kTraceWarning,
                     "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with iUsageType (%d) "
                     "not supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
                     strategy, p_.iUsageType);
      strategy = CONSTANT_ID;
    }
    if (!p_.bSimulcastAVC) return;
    if (IsListingStrategy(strategy)) {
      ZuziCodecTrace(trace_, kTraceInfo,
                     "ParamValidationExt(), eSpsPpsIdStrategy(%d) under bSimulcastAVC(1) not "
                     "supported yet, adjusted to INCREASING_ID",
                     strategy);
      strategy = INCREASING_ID;
    }
    if (p_.bPrefixNalAddingCtrl) {
      ZuziCodecTrace(trace_, kTraceInfo,
                     "ParamValidationExt(), bSimulcastAVC(1) is not compatible with "
                     "bPrefixNalAddingCtrl(1) true, adjusted bPrefixNalAddingCtrl to false");
      p_.bPrefixNalAddingCtrl = false;
    }
  }

  bool CheckLayer(int index) {
    SvcSpatialLayerParam& layer = p_.sSpatialLayers[index];
    const int width = layer.iVideoWidth;
    const int height = layer.iVideoHeight;
    if (!InRange(width, 1, kMaxPictureSide) || !InRange(height, 1, kMaxPictureSide) ||
        width * height > kMaxPictureArea) {
      ZuziCodecTrace(trace_, kTraceError,
                     "ParamValidationExt(), width > 0, height > 0, width * height <= %d, invalid "
                     "%d x %d in dependency layer settings!",
                     kMaxPictureArea, width, height);
      return false;
    }
    ValidateLayerProfile(trace_, p_, index, layer.uiProfileIdc);
    ValidateLayerLevel(p_, index, layer.uiLevelIdc);
    return ValidateSliceArgument(trace_, p_, index) == EncResultOk;
  }

  void CorrectProfilesAndEntropyCoder() {
    for (int layer = 0; layer < p_.iSpatialLayerNum; ++layer) {
      Profile& profile = p_.sSpatialLayers[layer].uiProfileIdc;
      if (profile == kProfileUnset) {
        const bool needs_high = p_.iEntropyCodingModeFlag != 0 || p_.bTransform8x8;
        profile = needs_high ? kProfileHigh : kProfileBaseline;
      }
      const bool baseline = profile == kProfileBaseline || profile == kProfileScalableBaseline;
      if (baseline && p_.iEntropyCodingModeFlag != 0) {
        p_.iEntropyCodingModeFlag = 0;
        ZuziCodecTrace(trace_, kTraceWarning,
                       "layerId(%d) Profile is baseline, Change CABAC to CAVLC", layer);
      }
    }
  }

  void CorrectCameraTools() {
    if (p_.bEnableIBC) {
      Warn("ParamValidation(), bEnableIBC are not supported yet for camera mode, auto turned off");
      p_.bEnableIBC = false;
    }
    const bool sliced = std::ranges::any_of(p_.sSpatialLayers, [](const auto& layer) {
      return layer.sSliceArgument.uiSliceMode != SM_SINGLE_SLICE;
    });
    if (p_.bEnableBackgroundDetection || p_.bEnableAdaptiveQuant || sliced ||
        p_.iRCMode != RC_QUALITY_MODE || p_.iComplexityMode > LOW_COMPLEXITY) {
      p_.bPlainPathEligible = false;
    }
  }

  void TurnOffForScreen(bool& flag, const char* name) const {
    if (!flag) return;
    ZuziCodecTrace(
        trace_, kTraceWarning,
        "ParamValidation(), %s(1) is not supported yet for screen content, auto turned off", name);
    flag = false;
  }

  bool CheckScreenTools() {
    if (p_.iSpatialLayerNum > 1) {
      ZuziCodecTrace(trace_, kTraceError,
                     "ParamValidation(),Invalid the number of Spatial layer(%d)for screen content",
                     p_.iSpatialLayerNum);
      return false;
    }
    p_.bPlainPathEligible = false;
    TurnOffForScreen(p_.bEnableAdaptiveQuant, "AdaptiveQuant");
    TurnOffForScreen(p_.bEnableBackgroundDetection, "BackgroundDetection");
    Warn(p_.bEnableSccOpt ? "ParamValidation(), SCCOpt is turned on for screen content"
                          : "ParamValidation(), SCCOpt is not turned on for screen content");
    if (p_.bEnableIBC && !p_.bEnableSccOpt) {
      Warn("ParamValidation(), bEnableIBC is enabled but sccOpt is off, auto turn on sccOpt!");
      p_.bEnableSccOpt = true;
    }
    if (p_.bEnableSccOpt && p_.uiIntraPeriod != 0) {
      Warn("uiIntraPeriod, is not 0 for sccopt, is it better to change uiIntraPeriod to 0 ?");
    }
    if (!p_.bEnableSceneChangeDetect) {
      Warn(
          "ParamValidation(), screen change detection should be turned on, change "
          "bEnableSceneChangeDetect as true, but not take effect since JC_SCC_SCD_OFF !");
      p_.bEnableSceneChangeDetect = true;
    }
    return CheckIntraBlockCopy();
  }

  bool CheckIntraBlockCopy() {
    if (!p_.bEnableIBC) {
      Warn("ParamValidation(), bEnableIBC is not turned on for screen content");
      return true;
    }
    if (p_.iEntropyCodingModeFlag == 0) {
      Warn(
          "ParamValidation(), iEntropyCodingModeFlag should be turned on for screen content "
          "nonNorm change, auto turned on!");
      p_.iEntropyCodingModeFlag = 1;
    }
    if (p_.iComplexityMode == LOW_COMPLEXITY && !p_.bTransform8x8) return true;
    ZuziCodecTrace(trace_, kTraceError,
                   "ParamValidation(), %s should be equal to 0 for screen content nonNorm change",
                   p_.iComplexityMode != LOW_COMPLEXITY ? "iComplexityMode" : "transform 8x8");
    return false;
  }

  void CorrectCodingTools() {
    if (!InRange(p_.iTLWIdx, 0, 1)) {
      ZuziCodecTrace(trace_, kTraceError, "ParamValidation(), iTLWIdx!=0 && !=1, auto set to 0!");
      p_.iTLWIdx = 0;
    }
    if (!InRange(p_.iSubPelRefine, 1, 7)) {
      Warn("ParamValidation(), iSubPelRefine range from [1, 7], change iSubPelRefine to 1");
      p_.iSubPelRefine = 1;
    }
    if (p_.iComplexityMode == LOW_COMPLEXITY && p_.iSubPelRefine > 1) {
      Warn("ParamValidation(), In LOW_COMPLEXITY Mode, iSubPelRefine set equal to 1");
      p_.iSubPelRefine = 1;
    }
    if (p_.bTrellis && p_.iEntropyCodingModeFlag == 0) {
      Warn("ParamValidation(), RDOQ only support cabac encoding mode, set bTrellis to false !!");
      p_.bTrellis = false;
    }
    if (p_.bTrellis && p_.bEnableIBC) {
      Warn("ParamValidation(), In Screen Content Coding mode, close bTrellis!!");
      p_.bTrellis = false;
    }
    if (!InRange(p_.iChromaQpOffset, -12, 12)) {
      Warn(
          "ParamValidation(), chroma qp offset must be in range [-12, 12], change iChromaQpOffset "
          "to 0");
      p_.iChromaQpOffset = 0;
    }
  }

  bool CheckLayerOrder() const {
    for (int i = p_.TopLayer(); i > 0; --i) {
      const SvcSpatialLayerParam& upper = p_.sSpatialLayers[i];
      const SvcSpatialLayerParam& lower = p_.sSpatialLayers[i - 1];
      if (lower.iVideoWidth > upper.iVideoWidth || lower.iVideoHeight > upper.iVideoHeight) {
        ZuziCodecTrace(trace_, kTraceError,
                       "ParamValidation,Invalid resolution layer(%d) resolution(%d x %d) should be "
                       "less than the upper spatial layer resolution(%d x %d) ",
                       i - 1, lower.iVideoWidth, lower.iVideoHeight, upper.iVideoWidth,
                       upper.iVideoHeight);
        return false;
      }
    }
    return true;
  }

  bool CheckLoopFilter() const {
    if (InRange(p_.iLoopFilterDisableIdc, kDeblockEverywhere, kDeblockInsideSlices) &&
        InRange(p_.iLoopFilterAlphaC0Offset, -kMaxLoopFilterOffset, kMaxLoopFilterOffset) &&
        InRange(p_.iLoopFilterBetaOffset, -kMaxLoopFilterOffset, kMaxLoopFilterOffset)) {
      return true;
    }
    ZuziCodecTrace(trace_, kTraceError,
                   "ParamValidation, Invalid iLoopFilterDisableIdc(%d) or "
                   "iLoopFilterAlphaC0Offset(%d) or iLoopFilterBetaOffset(%d)!",
                   p_.iLoopFilterDisableIdc, p_.iLoopFilterAlphaC0Offset, p_.iLoopFilterBetaOffset);
    return false;
  }

  bool CheckFrameRates() {
    for (int i = 0; i < p_.iSpatialLayerNum; ++i) {
      SLayerInternalParam& layer = p_.sDependencyLayers[i];
      const float in = layer.fInputFrameRate;
      const float out = layer.fOutputFrameRate;
      if (out > in || std::abs(in) <= kRateEpsilon || std::abs(out) <= kRateEpsilon) {
        ZuziCodecTrace(trace_, kTraceError,
                       "Invalid settings in input frame rate(%.6f) or output frame rate(%.6f) of "
                       "layer #%d config file..",
                       in, out, i);
        return false;
      }
      if (RateRatioExponent(in / out) < 0) {
        ZuziCodecTrace(trace_, kTraceWarning,
                       "AUTO CORRECT: Invalid settings in input frame rate(%.6f) and output frame "
                       "rate(%.6f) of layer #%d config file: iResult of output frame rate divided "
                       "by input frame rate should be power of 2(i.e,in/pOut=2^n). \n Auto "
                       "correcting Output Framerate to Input Framerate %f!\n",
                       in, out, i, in);
        layer.fOutputFrameRate = p_.sSpatialLayers[i].fFrameRate = in;
      }
    }
    return true;
  }

  bool CheckRateControlMode() const {
    if (InRange(p_.iRCMode, RC_QUALITY_MODE, RC_TIMESTAMP_MODE)) return true;
    ZuziCodecTrace(trace_, kTraceError, "ParamValidation(),Invalid iRCMode = %d", p_.iRCMode);
    return false;
  }

  bool CheckBitrates() {
    if (p_.iTargetBitrate <= 0) {
      ZuziCodecTrace(trace_, kTraceError,
                     "Invalid bitrate settings in total configure, bitrate= %d", p_.iTargetBitrate);
      return false;
    }
    int32_t sum = 0;  // Each layer that passes is within the highest level's limit.
    for (int i = 0; i < p_.iSpatialLayerNum; ++i) {
      if (CheckLayerBitrateAndLevel(trace_, p_.sSpatialLayers[i], i) != EncResultOk) return false;
      sum += p_.sSpatialLayers[i].iSpatialBitrate;
    }
    if (sum > p_.iTargetBitrate) {
      ZuziCodecTrace(trace_, kTraceError,
                     "Invalid settings in bitrate. the sum of each layer bitrate(%d) is larger "
                     "than total bitrate setting(%d)",
                     sum, p_.iTargetBitrate);
      return false;
    }
    if (!p_.bEnableFrameSkip && p_.iRCMode != RC_DELIVERY_FEEDBACK_MODE) {
      Warn(
          "bEnableFrameSkip = 0,bitrate can't be controlled for RC_QUALITY_MODE,RC_BITRATE_MODE "
          "and RC_TIMESTAMP_MODE without enabling skip frame.");
    }
    return true;
  }

  void CorrectQpRange() {
    constexpr int kLowestQp = 12;
    constexpr int kLowestScreenToolsQp = 8;
    if (p_.iMaxQp <= 0 || p_.iMinQp <= 0) {
      const int screen_lowest = p_.bEnableSccOpt ? kLowestScreenToolsQp : 26;
      const int lowest = p_.IsScreenContent() ? screen_lowest : kLowestQp;
      const int highest = p_.IsScreenContent() ? 35 : 42;
      ZuziCodecTrace(trace_, kTraceWarning, "Change QP Range from(%d,%d) to (%d,%d)", p_.iMinQp,
                     p_.iMaxQp, lowest, highest);
      p_.iMinQp = lowest;
      p_.iMaxQp = highest;
    }
    p_.iMinQp = std::clamp(p_.iMinQp, p_.bEnableSccOpt ? kLowestScreenToolsQp : kLowestQp, kMaxQp);
    p_.iMaxQp = std::clamp(p_.iMaxQp, p_.iMinQp, kMaxQp);
  }

  const ZuziTraceHandle* const trace_;
  SZuziSvcCodingParam& p_;
};

void RaiseLevelForMaxBitrate(const ZuziTraceHandle* trace, SvcSpatialLayerParam& layer) {
  const int level = std::ranges::find_if(LevelLimitTable, [&](const SLevelLimits& limits) {
                      return limits.MaxBitrate() >= layer.iMaxSpatialBitrate;
                    })->iLevelIdc;
  ZuziCodecTrace(trace, kTraceInfo,
                 "LevelIdc is changed from (%d) to (%d) according to the iMaxSpatialBitrate(%d)",
                 layer.uiLevelIdc, level, layer.iMaxSpatialBitrate);
  layer.uiLevelIdc = level;
}

}  // namespace

EncResult ParamValidationExt(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param) {
  return Validator(trace, param).Run();
}

EncResult CheckLayerBitrateAndLevel(const ZuziTraceHandle* trace, SvcSpatialLayerParam& layer,
                                    int index) {
  if (layer.iSpatialBitrate <= 0 || layer.fFrameRate > static_cast<float>(layer.iSpatialBitrate)) {
    ZuziCodecTrace(trace, kTraceError,
                   "Invalid bitrate settings in layer %d, bitrate= %d at FrameRate(%f)", index,
                   layer.iSpatialBitrate, layer.fFrameRate);
    return EncResultBadParameter;
  }

  const int32_t level_limit = LimitsOfLevel(layer.uiLevelIdc).MaxBitrate();
  if (layer.iMaxSpatialBitrate == 0 ||
      layer.iMaxSpatialBitrate > LevelLimitTable.back().MaxBitrate()) {
    layer.iMaxSpatialBitrate = level_limit;
    ZuziCodecTrace(trace, kTraceInfo,
                   "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or larger than "
                   "LEVEL5_2) but level setting is valid, set iMaxSpatialBitrate to %d from level "
                   "(%d)",
                   level_limit, layer.uiLevelIdc);
  } else if (layer.iMaxSpatialBitrate > level_limit) {
    RaiseLevelForMaxBitrate(trace, layer);
  }

  if (layer.iMaxSpatialBitrate < layer.iSpatialBitrate) {
    ZuziCodecTrace(trace, kTraceError,
                   "MaxSpatialBitrate (%d) should be larger than SpatialBitrate (%d), considering "
                   "it as error setting",
                   layer.iMaxSpatialBitrate, layer.iSpatialBitrate);
    return EncResultBadParameter;
  }
  if (layer.iMaxSpatialBitrate == layer.iSpatialBitrate) {
    ZuziCodecTrace(trace, kTraceInfo,
                   "Setting MaxSpatialBitrate (%d) the same at SpatialBitrate (%d) will make the "
                   "actual bit rate lower than SpatialBitrate",
                   layer.iMaxSpatialBitrate, layer.iSpatialBitrate);
  }
  return EncResultOk;
}

void ValidateLayerProfile(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param, int layer,
                          int profile_idc) {
  const auto wanted = static_cast<Profile>(profile_idc);
  Profile& profile = param.sSpatialLayers[layer].uiProfileIdc;
  profile = wanted;
  if (!param.IsAvcLayer(layer)) {
    if (wanted == kProfileScalableBaseline || wanted == kProfileScalableHigh) return;
    ZuziCodecTrace(trace, kTraceWarning,
                   "layerId(%d) doesn't support profile(%d), change to scalable baseline profile",
                   layer, wanted);
    profile = kProfileScalableBaseline;
    return;
  }
  if (wanted != kProfileBaseline && wanted != kProfileMain && wanted != kProfileHigh) {
    ZuziCodecTrace(trace, kTraceWarning,
                   "layerId(%d) doesn't support profile(%d), change to UNSPECIFIC profile", layer,
                   wanted);
    profile = kProfileUnset;
  }
  if (param.bTransform8x8 &&
      (wanted == kProfileBaseline || wanted == kProfileMain || wanted == kProfileExtended)) {
    ZuziCodecTrace(trace, kTraceWarning, "layerId(%d) using transform 8x8, change to high profile",
                   layer);
    profile = kProfileHigh;
  }
}

void ValidateLayerLevel(SZuziSvcCodingParam& param, int layer, int level_idc) {
  const bool known = LimitsOfLevel(level_idc).iLevelIdc == level_idc;
  param.sSpatialLayers[layer].uiLevelIdc = known ? level_idc : 0;
}

}  // namespace h264
