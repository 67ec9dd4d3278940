#include "h264/encoder/rate_control/rate_control.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "h264/common/standard_tables.h"
#include "h264/encoder/rate_control/frame_skipping.h"
#include "h264/encoder/rate_control/macroblock_qp.h"
#include "h264/encoder/rate_control/picture_qp.h"

namespace h264 {
namespace {

constexpr int kGopWeight = 2000;
constexpr int kIntraBudgetFactor = 4;

// A picture's weight, by [iTLWIdx][temporal stages][temporal id].
using WeightTable = int16_t[2][kMaxTemporalLayers][kMaxTemporalLayers];
constexpr WeightTable kWeights = {{{2000}, {1200, 800}, {800, 600, 300}, {500, 300, 250, 175}},
                                  {{2000}, {1600, 400}, {1200, 400, 200}, {500, 300, 250, 175}}};
constexpr WeightTable kAlternativeWeights = {
    {{2000}, {1600, 400}, {1120, 400, 240}, {550, 300, 245, 165}},
    {{2000}, {1200, 800}, {1200, 400, 200}, {500, 300, 250, 175}}};

// What moves between the positions of a window of two three-layer GOPs.
constexpr int kOddWeightShift[kRcWindowPictures] = {0, -150, 0, 150, 0, -150, 0, 150};
constexpr int kEvenWeightShift[kRcWindowPictures] = {100, 0, 0, 0, -100, 0, 0, 0};

constexpr int kWideLayer = kWideLayerMbCols * 16;  // In luma samples.
constexpr int kVeryWideLayer = 976;
// The mean macroblock QP above which a full skip buffer skips the next picture.
constexpr int kSkipQpThreshold = 24;
constexpr int kSkipQpThresholdWide = 31;

int32_t Saturate(int64_t bits) {
  return static_cast<int32_t>(std::clamp<int64_t>(bits, INT32_MIN, INT32_MAX));
}

int GomRows(const SZuziSvcCodingParam& param, const SvcSpatialLayerParam& layer) {
  const bool wide = layer.iVideoWidth >= kWideLayer;
  int strict = wide ? 2 : 1;  // When the bitrate may not vary at all.
  const int loose = wide ? 4 : 2;
  if (param.bLargeGomSingleSlice && layer.sSliceArgument.iSliceNum == 1) {
    strict = !wide ? 3 : layer.iVideoWidth < kVeryWideLayer ? 4 : 2;
  }
  return strict + param.iBitsVaryPercentage * (loose - strict) / 100;
}

bool SetupLayer(SZuziEncoderContext& ctx, int index) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SvcSpatialLayerParam& layer = param.sSpatialLayers[index];
  SLayerRateControl& rc = ctx.pZuziSvcRc[index];
  const int vary = param.iBitsVaryPercentage;
  const int mb_cols = layer.iVideoWidth / 16;

  rc.iRcVaryPercentage = vary;
  rc.iFrameQpUp = 5 - vary / 50;
  rc.iFrameQpDown = 3 - vary / 100;
  rc.iMinQpLayer = std::clamp(param.iMinQp, 0, kMaxQp);
  rc.iMaxQpLayer = std::clamp(param.iMaxQp, 0, kMaxQp);
  rc.iSkipQpThreshold = layer.iVideoWidth >= kWideLayer ? kSkipQpThresholdWide : kSkipQpThreshold;
  rc.iBufferFullnessSkip = rc.iLastTimestamp = 0;
  rc.iContinualSkipFrames = rc.iSkipFrameNum = 0;

  const SliceMode mode = layer.sSliceArgument.uiSliceMode;
  const bool one_gom = mode == SM_RASTER_SLICE || mode == SM_SIZELIMITED_SLICE;
  rc.iMbCount = mb_cols * (layer.iVideoHeight / 16);
  rc.iGomMbCount = one_gom ? rc.iMbCount : GomRows(param, layer) * mb_cols;
  rc.iGomCount = (rc.iMbCount + rc.iGomMbCount - 1) / rc.iGomMbCount;
  return rc.pGomCostAnalysis.Allocate(ctx.pMemAlign, rc.iGomCount) &&
         rc.pGomCostPrev.Allocate(ctx.pMemAlign, rc.iGomCount) &&
         rc.pGomCostCoded.Allocate(ctx.pMemAlign, rc.iGomCount);
}

int32_t BitsPerPicture(int32_t bitrate, float frame_rate) {
  return Saturate(
      static_cast<int64_t>((static_cast<float>(bitrate) + frame_rate / 2) / frame_rate));
}

void RcApplyBitrateAndFrameRate(SZuziEncoderContext& ctx) {
  const SvcSpatialLayerParam& layer = ctx.pSvcParam->sSpatialLayers[ctx.uiCurDependencyId];
  const SLayerInternalParam& internal = ctx.LayerParam();
  SLayerRateControl& rc = ctx.LayerRc();
  rc.iBitrateSeen = layer.iSpatialBitrate;
  rc.dFrameRateSeen = internal.fOutputFrameRate;

  const int32_t mean =
      BitsPerPicture(std::max(layer.iSpatialBitrate, 0), internal.fOutputFrameRate);
  const int floor_percent = 100 - (100 - rc.iRcVaryPercentage) / 2;
  constexpr int kCeilingPercent = 150;
  for (STemporalOverRc& temporal : rc.pTemporalOverRc) {
    const int64_t weighted = (int64_t{mean} << internal.iHighestTemporalLevel) * temporal.iShareTl;
    temporal.iFrameBitsFloorTl = DivideRounded(weighted * floor_percent, 100 * kGopWeight);
    temporal.iFrameBitsCeilTl = DivideRounded(weighted * kCeilingPercent, 100 * kGopWeight);
  }
  RcSetBufferSize(rc, layer.iSpatialBitrate);
  if (rc.iMeanFrameBits >= 2) {
    rc.iWindowBitsLeft =
        DivideRounded(Saturate(rc.iWindowBitsLeft) * int64_t{mean}, rc.iMeanFrameBits);
  }
  rc.iMeanFrameBits = mean;
  rc.iMeanFrameBitsAtMax = BitsPerPicture(layer.iMaxSpatialBitrate, internal.fOutputFrameRate);
}

void OpenWindow(SLayerRateControl& rc) {
  rc.iWindowBitsLeft = int64_t{rc.iMeanFrameBits} * kRcWindowPictures;
  rc.iWindowWeightLeft = rc.iGopsPerWindow * kGopWeight;
  rc.iWindowPos = 0;
  rc.iGopsStarted = 0;
  for (STemporalOverRc& temporal : rc.pTemporalOverRc) temporal.iWindowBitsUsedTl = 0;
}

void AdoptTemporalPattern(SZuziEncoderContext& ctx) {
  RcLoadTemporalWeights(ctx, ctx.uiCurDependencyId);
  RcApplyBitrateAndFrameRate(ctx);
  OpenWindow(ctx.LayerRc());
}

void RcResetLayer(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  rc.sIntra = {};
  for (STemporalOverRc& temporal : rc.pTemporalOverRc) temporal.sInter = {};
  rc.iMeanFrameBits = rc.iSmoothedFrameBits = 0;
  rc.iPaddingFullness = rc.iBufferFullnessSkip = rc.iWindowExcessA = rc.iWindowExcessB = 0;
  std::ranges::fill(rc.pGomCostPrev, 0);
  AdoptTemporalPattern(ctx);
}

void RcStartWindowIfDue(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  if (rc.iGopLength != 1 << ctx.LayerParam().iHighestTemporalLevel) {
    AdoptTemporalPattern(ctx);
  } else if (rc.iGopsStarted >= rc.iGopsPerWindow ||
             (ctx.iCurSliceType == kSliceI && !ctx.pSvcParam->bRCFastConverge)) {
    OpenWindow(rc);
  }
  ++rc.iGopsStarted;
}

int PictureWeight(const SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SLayerRateControl& rc = ctx.LayerRc();
  const STemporalOverRc& temporal = rc.pTemporalOverRc[ctx.uiTemporalId];
  int weight = param.bAltTemporalWeights ? temporal.iShareTlAlt : temporal.iShareTl;
  if (ctx.LayerParam().uiMaxTemporalId == 2 && !param.IsScreenContent()) {
    const int position = rc.iWindowPos % kRcWindowPictures;
    if (param.bWeightShiftOddFrames) weight += kOddWeightShift[position];
    if (param.bWeightShiftEvenFrames) weight += kEvenWeightShift[position];
  }
  return weight;
}

void RcComputeFrameBudget(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerRateControl& rc = ctx.LayerRc();
  const int weight = PictureWeight(ctx);
  if (ctx.iCurSliceType == kSliceI) {
    rc.iTargetBits = Saturate(int64_t{kIntraBudgetFactor} * rc.iMeanFrameBits);
    rc.bBudgetExhausted = rc.iWindowBitsLeft < 0 && param.bRCFastConverge;
  } else {
    const STemporalOverRc& temporal = rc.pTemporalOverRc[ctx.uiTemporalId];
    const int64_t share = weight >= rc.iWindowWeightLeft
                              ? rc.iWindowBitsLeft
                              : DivideRounded(rc.iWindowBitsLeft * weight, rc.iWindowWeightLeft);
    rc.bBudgetExhausted = share <= 0 && param.iRCMode == RC_BITRATE_MODE && !param.bEnableFrameSkip;
    rc.iTargetBits = Saturate(Bound(share, temporal.iFrameBitsFloorTl, temporal.iFrameBitsCeilTl));
  }
  rc.iWindowWeightLeft -= weight;
}

void RcComputeFrameBudgetTimestamp(SZuziEncoderContext& ctx) {
  const SvcSpatialLayerParam& layer = ctx.pSvcParam->sSpatialLayers[ctx.uiCurDependencyId];
  SLayerRateControl& rc = ctx.LayerRc();
  const STemporalOverRc& temporal = rc.pTemporalOverRc[ctx.uiTemporalId];
  const bool intra = ctx.iCurSliceType == kSliceI;
  const int64_t room = rc.iBufferSizeSkip - rc.iBufferFullnessSkip;
  const int32_t upper = Saturate(intra ? room * 3 / 4 : room / 2);

  rc.bBudgetExhausted = room <= 0;
  if (rc.bBudgetExhausted) {
    rc.iTargetBits = Saturate(temporal.iFrameBitsFloorTl);
    if (intra) return;
    ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                   "iMaxTh = %d,pZuziSvcRc->iTargetBits = %d,pZuziSvcRc->iBufferSizeSkip = %d, "
                   "pZuziSvcRc->iBufferFullnessSkip= %" PRId64,
                   upper, rc.iTargetBits, rc.iBufferSizeSkip, rc.iBufferFullnessSkip);
    return;
  }

  const double frame_rate = layer.fFrameRate;
  const auto mean = static_cast<int64_t>(layer.iSpatialBitrate / frame_rate);
  const int64_t gop_bits = mean << ctx.LayerParam().iHighestTemporalLevel;
  const int32_t target = Saturate(intra ? mean * (frame_rate >= 5 ? kIntraBudgetFactor : 1)
                                        : DivideRounded(gop_bits * temporal.iShareTl, kGopWeight));
  const auto lower =
      static_cast<int32_t>(2.0 * static_cast<double>(room) / std::max(frame_rate, 8.0));
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "iMaxTh = %d,iMinTh = %d,pZuziSvcRc->iTargetBits = %d,pZuziSvcRc->iBufferSizeSkip "
                 "= %d, pZuziSvcRc->iBufferFullnessSkip= %" PRId64,
                 upper, lower, target, rc.iBufferSizeSkip, rc.iBufferFullnessSkip);
  rc.iTargetBits = Bound(target, lower, upper);
}

bool RatesHaveChanged(const SZuziEncoderContext& ctx) {
  const SLayerRateControl& rc = ctx.LayerRc();
  return ctx.pSvcParam->sSpatialLayers[ctx.uiCurDependencyId].iSpatialBitrate != rc.iBitrateSeen ||
         std::abs(ctx.LayerParam().fOutputFrameRate - rc.dFrameRateSeen) > kRateEpsilon;
}

void RcStartPicture(SZuziEncoderContext& ctx, int64_t timestamp) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerRateControl& rc = ctx.LayerRc();
  const bool intra = ctx.iCurSliceType == kSliceI;
  rc.iContinualSkipFrames = 0;

  // A change of mode can bring a layer here for the first time with a P picture.
  if ((intra && rc.sIntra.iSamples == 0) || rc.iMeanFrameBits == 0) RcResetLayer(ctx);
  if (RatesHaveChanged(ctx)) RcApplyBitrateAndFrameRate(ctx);
  if (ctx.uiTemporalId == 0) RcStartWindowIfDue(ctx);
  if (param.iRCMode == RC_TIMESTAMP_MODE) {
    RcComputeFrameBudgetTimestamp(ctx);
    rc.iLastTimestamp = timestamp;
  } else {
    RcComputeFrameBudget(ctx);
  }

  rc.bGomQpActive = !(param.iRCMode == RC_BITRATE_MODE && intra) || param.bRCFastConverge;
  if (intra) {
    RcChooseIntraQp(ctx);
  } else {
    RcChooseInterQp(ctx);
  }
  rc.iTargetBitsPerMbX100 = DivideRounded(int64_t{rc.iTargetBits} * 100, rc.iMbCount);
  std::ranges::fill(rc.pGomCostCoded, 0);
}

void GatherSliceStatistics(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  int64_t qp_sum = 0;
  int64_t qp_count = 0;
  SMotionCensus counts;
  for (SSliceRecord* slice : ctx.pCodingLayer->ppSliceInLayer) {
    SSliceRcState& state = slice->sRcState;
    RcFlushGomCost(rc, state);
    qp_sum += state.iQpSum;
    qp_count += state.iQpCount;
    counts.iZeroMotion += state.sCounts.iZeroMotion;
    counts.iAxisMotion += state.sCounts.iAxisMotion;
    counts.iTwoAxisMotion += state.sCounts.iTwoAxisMotion;
    counts.iIntra += state.sCounts.iIntra;
  }

  rc.iMeanMbQp = ctx.iGlobalQp;
  if (ctx.iCurSliceType == kSliceI && !ctx.pSvcParam->bRCFastConverge) return;
  if (qp_count > 0) rc.iMeanMbQp = static_cast<int32_t>(DivideRounded(qp_sum, qp_count));
  const auto percent = [&](int32_t count) {
    return static_cast<int32_t>(DivideRounded(count * 100, rc.iMbCount));
  };
  rc.sShares = {percent(counts.iZeroMotion), percent(counts.iAxisMotion),
                percent(counts.iTwoAxisMotion), percent(counts.iIntra)};
}

void FoldIntoModel(const SZuziEncoderContext& ctx, SComplexityModel& model) {
  constexpr int kNewPercent = 20;
  const auto blend = [&](int64_t old, int64_t now) {
    return model.iSamples == 0 ? now
                               : DivideRounded(old * (100 - kNewPercent) + now * kNewPercent, 100);
  };
  const SLayerRateControl& rc = ctx.LayerRc();
  model.iLinearCmplx =
      blend(model.iLinearCmplx, int64_t{QStepOfQp(rc.iMeanMbQp)} * rc.iFrameDqBits);
  model.iFrameCmplxMean = blend(model.iFrameCmplxMean, ctx.pVaa->iFrameComplexity);
  model.iSamples = std::min(model.iSamples + 1, 255);
}

void RcUpdateIntraComplexity(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  FoldIntoModel(ctx, rc.sIntra);
  rc.iIntraCmplxMbCount = rc.iMbCount;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "RcUpdateIntraComplexity iFrameDqBits = %d,iQStep= %d,iIntraCmplx = %" PRId64,
                 rc.iFrameDqBits, rc.iQStep, rc.sIntra.iLinearCmplx);
}

void RcUpdateFrameComplexity(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  SComplexityModel& model = rc.pTemporalOverRc[ctx.uiTemporalId].sInter;
  FoldIntoModel(ctx, model);
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "RcUpdateFrameComplexity iFrameDqBits = %d,iQStep= %d,pZuziSvcRc->iQStep= "
                 "%d,pTOverRc->iLinearCmplx = %" PRId64,
                 rc.iFrameDqBits, QStepOfQp(rc.iMeanMbQp), rc.iQStep, model.iLinearCmplx);
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "iFrameCmplxMean = %" PRId64 ",iFrameComplexity = %" PRId64, model.iFrameCmplxMean,
                 ctx.pVaa->iFrameComplexity);
}

// Filler data is owed once the stream has fallen a twentieth of the buffer behind its bitrate.
void UpdatePadding(SLayerRateControl& rc) {
  const int64_t fullness = rc.iPaddingFullness + rc.iFrameDqBits - rc.iMeanFrameBits;
  const bool behind = fullness < (50 - int64_t{5} * rc.iBufferSizeSkip) / 100;
  rc.iPaddingFullness = behind ? 0 : fullness;
  rc.iPaddingBytes = behind ? Saturate(-fullness / 8) : 0;
}

void RcFinishPicture(SZuziEncoderContext& ctx, int32_t bytes) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerRateControl& rc = ctx.LayerRc();
  GatherSliceStatistics(ctx);
  rc.iFrameDqBits = bytes * 8;
  rc.iLastFrameQp = rc.iMeanMbQp;
  rc.pTemporalOverRc[ctx.uiTemporalId].iWindowBitsUsedTl += rc.iFrameDqBits;
  if (ctx.iCurSliceType == kSliceI) {
    RcUpdateIntraComplexity(ctx);
  } else {
    RcUpdateFrameComplexity(ctx);
  }

  rc.iWindowBitsLeft -= rc.iFrameDqBits;
  if (param.iRCMode == RC_TIMESTAMP_MODE) {
    rc.iBufferFullnessSkip += rc.iFrameDqBits;
  } else if (param.bEnableFrameSkip) {
    RcCheckBufferAfterFrame(ctx);
  }
  if (param.iPaddingFlag != 0) UpdatePadding(rc);
  ++rc.iWindowPos;
}

}  // namespace

EncResult RcSetupLayers(SZuziEncoderContext& ctx) {
  RcSelectMode(ctx, ctx.pSvcParam->iRCMode);
  for (int layer = 0; layer < ctx.pSvcParam->iSpatialLayerNum; ++layer) {
    if (!SetupLayer(ctx, layer)) return EncResultNoResources;
  }
  return EncResultOk;
}

void RcSelectMode(SZuziEncoderContext& ctx, RateControlMode mode) {
  SRateControlOps& ops = ctx.pfRateControl;
  if (mode == RC_DISABLED_MODE || mode == RC_DELIVERY_FEEDBACK_MODE) {
    ops = {.pfStartPicture =
               mode == RC_DISABLED_MODE ? RcStartPictureFixedQp : RcStartPictureDeliveryDriven,
           .pfStartMacroblock = RcStartMacroblockFixedQp};
    return;
  }
  ops = {.pfStartPicture = RcStartPicture,
         .pfFinishPicture = RcFinishPicture,
         .pfStartMacroblock = RcStartMacroblockAdaptive,
         .pfFinishMacroblock = RcFinishMacroblockAdaptive};
  if (mode == RC_TIMESTAMP_MODE) {
    ops.pfJudgeFrameDelay = ZuziRcFrameDelayJudgeTimeStamp;
  } else {
    ops.pfJudgeMaxBitrateSkip = RcJudgeMaxBitrateSkip;
    ops.pfAccountSkippedFrame = RcAccountSkippedFrame;
    ops.pfAdvanceMaxBitrateWindows = RcAdvanceMaxBitrateWindows;
  }
}

void RcLoadTemporalWeights(SZuziEncoderContext& ctx, int layer) {
  SLayerRateControl& rc = ctx.pZuziSvcRc[layer];
  const int table = ctx.pSvcParam->iTLWIdx;
  const int stages = ctx.pSvcParam->sDependencyLayers[layer].iHighestTemporalLevel;
  for (int id = 0; id < kMaxTemporalLayers; ++id) {
    STemporalOverRc& temporal = rc.pTemporalOverRc[id];
    temporal.iShareTl = kWeights[table][stages][id];
    temporal.iShareTlAlt = kAlternativeWeights[table][stages][id];
    temporal.iQpFloorTl = std::min(rc.iMinQpLayer + 2 * id, kMaxQp);
    temporal.iQpCeilTl = std::clamp(rc.iMaxQpLayer + 2 * id, temporal.iQpFloorTl, kMaxQp);
  }
  for (int position = 0; position < kRcWindowPictures; ++position) {
    rc.uiTidAtWindowPos[position] = TemporalIdOfPosition(position, stages);
  }
  rc.iGopLength = 1 << stages;
  rc.iGopsPerWindow = kRcWindowPictures >> stages;
}

void RcRestartWindow(SZuziEncoderContext& ctx) {
  OpenWindow(ctx.LayerRc());
  ctx.LayerRc().iGopsStarted = 1;
  RcComputeFrameBudget(ctx);
}

void RcLogFrame(SZuziEncoderContext& ctx, int64_t timestamp, int32_t bytes) {
  SLayerRateControl& rc = ctx.LayerRc();
  rc.iSmoothedFrameBits =
      rc.iSmoothedFrameBits == 0 ? rc.iFrameDqBits : (rc.iSmoothedFrameBits + rc.iFrameDqBits) / 2;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "[Rc]Layer %d: Frame timestamp = %" PRId64
                 ", Frame type = %d, encoding_qp = %d, average qp = %d, max qp = %d, min qp = %d, "
                 "index = %d, iTid = %d, used = %d, bitsperframe = %d, target = %d, remainingbits "
                 "= %d, skipbuffersize = %d",
                 ctx.uiCurDependencyId, timestamp, ctx.iCurSliceType, ctx.iGlobalQp, rc.iMeanMbQp,
                 rc.iFrameQpCeiling, rc.iFrameQpFloor, ctx.LayerParam().iPFramesSinceIdr,
                 ctx.uiTemporalId, rc.iFrameDqBits > 0 ? rc.iFrameDqBits : bytes * 8,
                 rc.iMeanFrameBits, rc.iTargetBits, Saturate(rc.iWindowBitsLeft),
                 rc.iBufferSizeSkip);
}

int64_t RcNormaliseTimestamp(int64_t timestamp, int64_t previous, float frame_rate) {
  const bool stalled = previous >= timestamp || (timestamp == 0 && previous != -1);
  return stalled ? previous + static_cast<int64_t>(1000 / frame_rate) : timestamp;
}

}  // namespace h264
