/*
 * Applies new parameters or a new picture size to an encoder that is already running.
 * ZuziEncoderParamAdjust validates a copy, compares it with the running parameters, and then
 * either updates these in place or builds a new context that inherits the statistics and parameter
 * sets. ChangeResolution takes a third way: it resizes the existing context with its stored
 * pictures and references. Refused values leave the context as it was, while a failure during a
 * rebuild or resize loses it, so callers must check the pointer afterwards.
 */
#include "h264/encoder/api/reconfiguration.h"

#include <algorithm>
#include <cmath>

#include "h264/encoder/analysis/preprocess.h"
#include "h264/encoder/params/level_limits.h"
#include "h264/encoder/params/reference_counts.h"
#include "h264/encoder/params/slice_validation.h"
#include "h264/encoder/params/validation.h"
#include "h264/encoder/rate_control/rate_control.h"
#include "h264/encoder/syntax/parameter_set_strategy.h"

namespace h264 {
namespace {

using Param = SZuziSvcCodingParam;

// True if any listed member differs. Unless another change forces a reset, a parameter that is
// neither compared for one nor copied by AdjustInPlace keeps its running value, so a new parameter
// needs a place in either.
template <auto... kFields, typename Record>
bool Differ(const Record& a, const Record& b) {
  return ((a.*kFields != b.*kFields) || ...);
}

template <auto... kFields, typename Record>
void Take(const Record& from, Record& to) {
  ((to.*kFields = from.*kFields), ...);
}

bool StreamNeedsReset(const ZuziTraceHandle* trace, const Param& old, const Param& now) {
  const bool changed =
      Differ<&Param::bSimulcastAVC, &Param::iSpatialLayerNum, &Param::iPicWidth, &Param::iPicHeight,
             &Param::bEnableLongTermReference, &Param::iLTRRefNum, &Param::iMultipleThreadIdc,
             &Param::bEnableBackgroundDetection, &Param::bEnableAdaptiveQuant, &Param::bEnableIBC,
             &Param::bEnableRCC, &Param::bTransform8x8, &Param::eSpsPpsIdStrategy,
             &Param::iSubPelRefine, &Param::iChromaQpOffset>(old, now) ||
      Differ<&SPictureRect::iWidth, &SPictureRect::iHeight>(old.sPicRect, now.sPicRect) ||
      old.UsesLosslessLtr() != now.UsesLosslessLtr();
  // Growth forces a reset, since the context was built for the old counts, but a decrease does
  // not: 3 temporal layers to 4 resets, 4 to 3 is done in place.
  const bool outgrown =
      now.iTemporalLayerNum > old.iTemporalLayerNum || now.iMaxNumRefFrame > old.iMaxNumRefFrame;
  if (!changed && !outgrown) return false;

  ZuziCodecTrace(trace, kTraceInfo,
                 "ZuziEncoderParamAdjust(),bSimulcastAVC(%d,%d),iSpatialLayerNum(%d,%d),"
                 "iPicWidth(%d,%d),iPicHeight(%d,%d),Rect.iWidth(%d,%d),Rect.iHeight(%d,%d)",
                 old.bSimulcastAVC, now.bSimulcastAVC, old.iSpatialLayerNum, now.iSpatialLayerNum,
                 old.iPicWidth, now.iPicWidth, old.iPicHeight, now.iPicHeight, old.sPicRect.iWidth,
                 now.sPicRect.iWidth, old.sPicRect.iHeight, now.sPicRect.iHeight);
  ZuziCodecTrace(trace, kTraceInfo,
                 "ZuziEncoderParamAdjust(),bEnableLongTermReference(%d,%d),iLTRRefNum(%d,%d),"
                 "iMultipleThreadIdc(%d,%d),bEnableBackgroundDetection(%d,%d),"
                 "bEnableAdaptiveQuant(%d,%d),eSpsPpsIdStrategy(%d,%d),iMaxNumRefFrame(%d,%d),"
                 "iTemporalLayerNum(%d,%d)",
                 old.bEnableLongTermReference, now.bEnableLongTermReference, old.iLTRRefNum,
                 now.iLTRRefNum, old.iMultipleThreadIdc, now.iMultipleThreadIdc,
                 old.bEnableBackgroundDetection, now.bEnableBackgroundDetection,
                 old.bEnableAdaptiveQuant, now.bEnableAdaptiveQuant, old.eSpsPpsIdStrategy,
                 now.eSpsPpsIdStrategy, old.iMaxNumRefFrame, now.iMaxNumRefFrame,
                 old.iTemporalLayerNum, now.iTemporalLayerNum);
  return true;
}

bool LayerNeedsReset(const ZuziTraceHandle* trace, const Param& old, const Param& now, int index) {
  const SvcSpatialLayerParam& a = old.sSpatialLayers[index];
  const SvcSpatialLayerParam& b = now.sSpatialLayers[index];
  const SLayerInternalParam& inner_a = old.sDependencyLayers[index];
  const SLayerInternalParam& inner_b = now.sDependencyLayers[index];
  // Compares the share of input pictures that is coded, not the rates: 30 in and 15 out against 60
  // in and 30 out gives 0.5 - 0.5 = 0 and no reset.
  const float rate_ratio_change = inner_a.fOutputFrameRate / inner_a.fInputFrameRate -
                                  inner_b.fOutputFrameRate / inner_b.fInputFrameRate;

  // The tests form one chain, so the trace names the first difference found. A raised level
  // resets, but a lowered one does not, and the running level then stays.
  if (Differ<&SLayerInternalParam::iActualWidth, &SLayerInternalParam::iActualHeight>(inner_a,
                                                                                      inner_b)) {
    ZuziCodecTrace(trace, kTraceInfo,
                   "ZuziEncoderParamAdjust(),iIndexD = %d,sSpatialLayers.wxh_old(%d,%d),"
                   "sSpatialLayers.wxh_new(%d,%d),iActualwxh_old(%d,%d),iActualwxh_new(%d,%d)",
                   index, a.iVideoWidth, a.iVideoHeight, b.iVideoWidth, b.iVideoHeight,
                   inner_a.iActualWidth, inner_a.iActualHeight, inner_b.iActualWidth,
                   inner_b.iActualHeight);
  } else if (Differ<&SvcSliceArgument::uiSliceMode, &SvcSliceArgument::iSliceNum>(
                 a.sSliceArgument, b.sSliceArgument)) {
    ZuziCodecTrace(trace, kTraceInfo,
                   "ZuziEncoderParamAdjust(),iIndexD = %d,uiSliceMode (%d,%d),uiSliceNum(%d,%d)",
                   index, a.sSliceArgument.uiSliceMode, b.sSliceArgument.uiSliceMode,
                   a.sSliceArgument.iSliceNum, b.sSliceArgument.iSliceNum);
  } else if (std::abs(rate_ratio_change) > kRateEpsilon) {
    ZuziCodecTrace(trace, kTraceInfo,
                   "ZuziEncoderParamAdjust() iIndexD = %d,fInputFrameRate(%f,%f),"
                   "fOutputFrameRate(%f,%f),fMaxFrameRate(%f,%f)",
                   index, inner_a.fInputFrameRate, inner_b.fInputFrameRate,
                   inner_a.fOutputFrameRate, inner_b.fOutputFrameRate, old.fMaxFrameRate,
                   now.fMaxFrameRate);
  } else if (a.uiProfileIdc != b.uiProfileIdc) {
    ZuziCodecTrace(trace, kTraceInfo, "ZuziEncoderParamAdjust(),iIndexD = %d,uiProfileIdc(%d,%d)",
                   index, a.uiProfileIdc, b.uiProfileIdc);
  } else if (a.uiLevelIdc < b.uiLevelIdc) {
    ZuziCodecTrace(trace, kTraceInfo, "ZuziEncoderParamAdjust(),iIndexD = %d,uiLevelIdc(%d,%d)",
                   index, a.uiLevelIdc, b.uiLevelIdc);
  } else {
    return false;
  }
  return true;
}

bool NeedsReset(const ZuziTraceHandle* trace, const Param& old, const Param& now) {
  if (StreamNeedsReset(trace, old, now)) return true;
  // The layer counts are equal here, because StreamNeedsReset has already returned true for a
  // change, so the old count fits both sets.
  for (int layer = 0; layer < old.iSpatialLayerNum; ++layer) {
    if (LayerNeedsReset(trace, old, now, layer)) return true;
  }
  return false;
}

// Takes the parameters by value because it edits them for the new context. Everything kept from
// the old context must be copied before ZuziUninitEncoderExt, since `old` refers into it.
EncResult Reset(std::unique_ptr<SZuziEncoderContext>& context, Param wanted) {
  const Param& old = *context->pSvcParam;
  // Every active layer goes on from the highest IDR id in use: with 3 and 5 both get 5. Starting
  // at 0 again could give two IDR pictures in a row the same id, which H.264 forbids.
  const uint16_t idr_pic_id =
      std::ranges::max(old.sDependencyLayers, {}, &SLayerInternalParam::uiIdrPicId).uiIdrPicId;
  for (int i = 0; i < kMaxSpatialLayers; ++i) {
    wanted.sDependencyLayers[i].uiIdrPicId = i < wanted.iSpatialLayerNum ? idr_pic_id : 0;
    wanted.sDependencyLayers[i].szReconDumpFile = old.sDependencyLayers[i].szReconDumpFile;
  }
  // The handle comes from the encoder object, whose trace state outlives the context.
  const ZuziTraceHandle* const trace = context->sTraceCtx;
  const SStatisticsBlock statistics = context->sStatistics;
  const auto dumps_opened = context->bReconDumpOpened;
  const ParameterSetStore store = context->pParamSetStrategy->SaveToStore();

  ZuziUninitEncoderExt(context);
  // There is no way back from here: if the new context fails, the old one is already gone.
  if (const EncResult result = ZuziInitEncoderExt(context, wanted, trace, &store)) return result;
  context->sStatistics = statistics;
  context->bReconDumpOpened = dumps_opened;
  return EncResultOk;
}

void AdjustInPlace(SZuziEncoderContext& ctx, const Param& wanted) {
  using Layer = SvcSpatialLayerParam;
  using Inner = SLayerInternalParam;
  Param& running = *ctx.pSvcParam;
  // Read before the copy below makes the two counts equal.
  const bool new_pattern = running.iTemporalLayerNum != wanted.iTemporalLayerNum;
  Take<&Param::iLoopFilterDisableIdc, &Param::iLoopFilterAlphaC0Offset,
       &Param::iLoopFilterBetaOffset, &Param::fMaxFrameRate, &Param::iComplexityMode,
       &Param::uiIntraPeriod, &Param::bPrefixNalAddingCtrl, &Param::bInsertParaSet,
       &Param::iTemporalLayerNum, &Param::uiGopSize, &Param::iDecompositionStages,
       &Param::bEnableMemRed, &Param::bEnableDenoise, &Param::iLtrMarkPeriod,
       &Param::bIsLosslessLink, &Param::bEncInitiativeLTR, &Param::bEnableSsei,
       &Param::bEnableFrameCropping, &Param::iRCMode, &Param::bRCFastConverge, &Param::iQpFrameDiff,
       &Param::bSceneChangeT0, &Param::iTargetBitrate, &Param::iPaddingFlag, &Param::bEnableSccOpt,
       &Param::iTLWIdx, &Param::iEncSpeedupIdx, &Param::bCalcPSNR, &Param::iMotionSearchMode,
       &Param::bPresetRefine, &Param::bMdSwitchA, &Param::bMdSwitchB, &Param::bAltTemporalWeights,
       &Param::bWeightShiftOddFrames, &Param::bWeightShiftEvenFrames, &Param::bPresetSwitchC,
       &Param::iPresetIndex>(wanted, running);
  // Can turn the flag off but not on: once cleared, no in-place change brings it back.
  running.bPlainPathEligible &= wanted.bPlainPathEligible;
  FitReferenceCount(running, wanted.iNumRefFrame);
  RcSelectMode(ctx, running.iRCMode);

  for (int i = 0; i < running.iSpatialLayerNum; ++i) {
    // Just the rates and the QP are taken here, since a change of size, slice count or profile has
    // led to a reset before this point.
    Take<&Layer::fFrameRate, &Layer::iSpatialBitrate, &Layer::iMaxSpatialBitrate,
         &Layer::iDLayerQp>(wanted.sSpatialLayers[i], running.sSpatialLayers[i]);
    Take<&Inner::fInputFrameRate, &Inner::fOutputFrameRate, &Inner::iSkipExponent,
         &Inner::iHighestTemporalLevel, &Inner::uiTidByCodingIndex, &Inner::uiMaxTemporalId>(
        wanted.sDependencyLayers[i], running.sDependencyLayers[i]);
    // The index counts through the temporal pattern, so a new pattern starts from its first
    // picture.
    if (new_pattern) running.sDependencyLayers[i].iCodingIndex = 0;
  }
}

// The SPS is for the next IDR picture; until then the PPS tells the size.
void ResizeParameterSets(SZuziEncoderContext& ctx) {
  IZuziParametersetStrategy& strategy = *ctx.pParamSetStrategy;
  // `sps` refers to the record in the strategy, so the assignment replaces it in place. The
  // running parameters must have the new size by now.
  SpsRecord& sps = strategy.SpsOfLayer(0);
  sps = FillSpsRecord(*ctx.pSvcParam, 0);
  strategy.sets().pPPSArray.front().sSize = sps.sSize;
}

}  // namespace

SZuziSvcCodingParam CopyRunningParam(const SZuziEncoderContext& ctx) {
  Param copy = *ctx.pSvcParam;
  // The highest level's maximum stands for no limit. A layer whose own level allows that much
  // keeps its level.
  const int32_t no_limit = LevelLimitTable.back().MaxBitrate();
  for (SvcSpatialLayerParam& layer : std::span(copy.sSpatialLayers).first(copy.iSpatialLayerNum)) {
    if (layer.sSliceArgument.uiSliceMode == SM_SIZELIMITED_SLICE) {
      // Adds back the allowance for the NAL header, so that the copy holds a requested size again
      // and can go through validation once more.
      layer.sSliceArgument.uiSliceSizeConstraint += kNalHeaderAllowance;
    }
    // A maximum bitrate that only stands for "none" must not raise a level that we chose.
    if (layer.iMaxSpatialBitrate == no_limit &&
        LimitsOfLevel(layer.uiLevelIdc).MaxBitrate() < no_limit) {
      layer.uiLevelIdc = 0;
    }
  }
  return copy;
}

EncResult ZuziEncoderParamAdjust(std::unique_ptr<SZuziEncoderContext>& context,
                                 const Param& wanted) {
  const ZuziTraceHandle* const trace = context->sTraceCtx;
  const Param& running = *context->pSvcParam;
  Param validated = wanted;
  if (const EncResult result = ParamValidationExt(trace, validated)) return result;
  if (const EncResult result = DetermineTemporalSettings(validated)) return result;
  GetMultipleThreadIdc(validated);
  if (validated.iUsageType != running.iUsageType) {
    ZuziCodecTrace(
        trace, kTraceError,
        "ZuziEncoderParamAdjust(), does not expect in-middle change of iUsgaeType from %d to %d",
        running.iUsageType, validated.iUsageType);
    return EncResultBadParameter;
  }
  // A new context validates for itself, and validation must not be applied twice.
  if (NeedsReset(trace, running, validated)) return Reset(context, wanted);
  AdjustInPlace(*context, validated);
  return EncResultOk;
}

EncResult ChangeResolution(std::unique_ptr<SZuziEncoderContext>& context, Resolution size) {
  SZuziEncoderContext& ctx = *context;
  Param resized = CopyRunningParam(ctx);
  // ResizePictures works on stored sources and on layer 0, hence the demand for an input already
  // seen and a single layer.
  if (!ctx.pVPP->has_seen_input() || resized.iSpatialLayerNum != 1 ||
      size.iWidth < kMinPictureSide || size.iHeight < kMinPictureSide) {
    return EncResultBadParameter;
  }
  resized.iPicWidth = size.iWidth;
  resized.iPicHeight = size.iHeight;
  SetLayerSize(resized, 0, size.iWidth, size.iHeight);
  if (const EncResult result = ParamValidationExt(ctx.sTraceCtx, resized)) return result;
  GetMultipleThreadIdc(resized);

  Param& running = *ctx.pSvcParam;
  // From here on the running parameters describe the new size, so a failure can no longer be
  // undone and has to end in dropping the context.
  Take<&Param::iPicWidth, &Param::iPicHeight, &Param::sSpatialLayers, &Param::sDependencyLayers,
       &Param::iMultipleThreadIdc>(resized, running);
  // Rounds down to even sides, as 4:2:0 chroma needs: 853x481 becomes 852x480.
  running.sPicRect = {.iWidth = size.iWidth & ~1, .iHeight = size.iHeight & ~1};
  running.sDependencyLayers[0].iCodingIndex = 0;
  running.bEnableBackgroundDetection = false;
  ResizeParameterSets(ctx);
  ctx.iInsertPPS = PpsInsertion::kAfterResize;
  // The layer memory comes first, and the pictures are scaled if that succeeds. With its
  // references scaled, the next picture can still predict from earlier ones.
  if (RequestLayerMemorySvc(ctx) == EncResultOk && ctx.pVPP->ResizePictures()) return EncResultOk;
  ZuziUninitEncoderExt(context);
  return EncResultNoResources;
}

}  // namespace h264
