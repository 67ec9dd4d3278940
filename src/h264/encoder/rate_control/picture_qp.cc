#include "h264/encoder/rate_control/picture_qp.h"

#include <array>
#include <cinttypes>
#include <cmath>

#include "h264/common/standard_tables.h"

namespace h264 {
namespace {

constexpr std::array<int32_t, kQpCount> kQSteps = {
    63,   71,   79,   89,   100,  112,   126,   141,   159,   178,   200,   224,   252,
    283,  317,  356,  400,  449,  504,   566,   635,   713,   800,   898,   1008,  1131,
    1270, 1425, 1600, 1796, 2016, 2263,  2540,  2851,  3200,  3592,  4032,  4525,  5080,
    5702, 6400, 7184, 8063, 9051, 10159, 11404, 12800, 14368, 16127, 18102, 20319, 22807};

// What is assumed of I pictures before any has been coded, by picture size.
struct IntraSizeClass {
  int32_t max_area;
  std::array<double, 3> bits_per_sample_steps;
  int first_qp;  // Below the lowest step; each step passed takes 2 off.
};
constexpr IntraSizeClass kIntraSizeClasses[] = {{28800, {0.5, 0.75, 1.0}, 28},
                                                {115200, {0.2, 0.3, 0.4}, 30},
                                                {460800, {0.05, 0.09, 0.13}, 32},
                                                {INT32_MAX, {0.03, 0.06, 0.1}, 34}};

struct QpBounds {
  int Apply(int qp) const { return Bound(qp, lowest, highest); }
  int Apply(float qp) const { return Apply(static_cast<int>(qp)); }

  int lowest;
  int highest;
};

struct IntraGuess {
  int first_qp;
  QpBounds range;
};

IntraGuess GuessIntraQp(const SvcSpatialLayerParam& layer, float frame_rate) {
  const int32_t area = layer.iVideoWidth * layer.iVideoHeight;
  const double bits_per_sample = layer.iSpatialBitrate / (static_cast<double>(area) * frame_rate);
  const IntraSizeClass& size = *std::ranges::find_if(
      kIntraSizeClasses, [area](const IntraSizeClass& c) { return area <= c.max_area; });
  const auto steps = static_cast<int>(std::ranges::count_if(
      size.bits_per_sample_steps, [&](double step) { return bits_per_sample > step; }));
  return {size.first_qp - 2 * steps, {25 - steps, 37 - steps}};
}

int QpOfQStep(int32_t step) {
  if (step < 64) return 0;
  return static_cast<int>(6 * std::log2(double{static_cast<float>(step) / 100}) + 4.5);
}

// How hard this picture looks beside those of the model, in percent, trusted only so far.
int32_t ComplexityRatio(const SComplexityModel& model, int64_t complexity) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(DivideRounded(complexity * 100, model.iFrameCmplxMean), 80, 120));
}

int32_t QStepForTarget(const SComplexityModel& model, int32_t ratio, int32_t target_bits) {
  const int64_t step = DivideRounded(ratio * model.iLinearCmplx, int64_t{target_bits} * 100);
  return static_cast<int32_t>(std::min<int64_t>(step, INT32_MAX));
}

// The QP that comes to `qp` on average once the macroblocks have added `mean_offset`.
int WithoutOffset(int qp, float mean_offset) {
  return static_cast<int>((static_cast<float>(qp * 100) - mean_offset * 100 + 50) / 100);
}

QpBounds BoundsOfTemporalLayer(const SZuziEncoderContext& ctx) {
  const STemporalOverRc& temporal = ctx.LayerRc().pTemporalOverRc[ctx.uiTemporalId];
  return {temporal.iQpFloorTl, temporal.iQpCeilTl};
}

void SetPictureQp(SZuziEncoderContext& ctx, int qp) {
  SLayerRateControl& rc = ctx.LayerRc();
  ctx.iGlobalQp = rc.iLastFrameQp = std::clamp(qp, 0, kMaxQp);
  rc.iQStep = QStepOfQp(ctx.iGlobalQp);
}

// The QP moves with the temporal layer, and by one more across the border of layer 0.
int TemporalQpStep(const SLayerRateControl& rc, int temporal_id) {
  const int previous =
      rc.uiTidAtWindowPos[(rc.iWindowPos + kRcWindowPictures - 1) % kRcWindowPictures];
  return temporal_id - previous + (temporal_id > 0) - (previous > 0);
}

int CandidateInterQp(SZuziEncoderContext& ctx, const SComplexityModel& model) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SLayerRateControl& rc = ctx.LayerRc();
  if (model.iSamples == 0) return rc.iStartQp;
  if (rc.bBudgetExhausted) return rc.iLastFrameQp + 3;
  if (param.bRCFastConverge &&
      param.sSpatialLayers[0].sSliceArgument.uiSliceMode == SM_SINGLE_SLICE) {
    return rc.iLastFrameQp;
  }
  const int32_t ratio = ComplexityRatio(model, ctx.pVaa->iFrameComplexity);
  const int32_t step = QStepForTarget(model, ratio, rc.iTargetBits);
  const int qp = QpOfQStep(step);
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "iCmplxRatio = %d,frameComplexity = %" PRId64 ",iFrameCmplxMean = %" PRId64
                 ",iQStep = %d,iLumaQp = %d",
                 ratio, ctx.pVaa->iFrameComplexity, model.iFrameCmplxMean, step, qp);
  return qp;
}

int AllowForMacroblockTree(SZuziEncoderContext& ctx, int qp) {
  SLayerRateControl& rc = ctx.LayerRc();
  SFrameAnalysis& analysis = *ctx.pVaa;
  if (ctx.uiTemporalId == ctx.pSvcParam->iTemporalLayerNum - 1) {
    std::fill_n(analysis.pMbtreeQp.data(), rc.iMbCount, 0.0f);
    analysis.fMbtreeQpMean = 0;
  }
  const float mean = analysis.fMbtreeQpMean;
  const QpBounds bounds = BoundsOfTemporalLayer(ctx);
  rc.iFrameQpFloor = bounds.Apply(static_cast<float>(rc.iFrameQpFloor) - mean);
  rc.iFrameQpCeiling = bounds.Apply(static_cast<float>(rc.iFrameQpCeiling) - mean);
  return WithoutOffset(qp, mean);
}

int AllowForAdaptiveQuant(SZuziEncoderContext& ctx, int qp) {
  SLayerRateControl& rc = ctx.LayerRc();
  const float mean = ctx.pVaa->fAverageDeltaQp;
  const QpBounds bounds = BoundsOfTemporalLayer(ctx);
  if (static_cast<float>(qp) - mean > static_cast<float>(bounds.highest)) {
    std::fill_n(ctx.pVaa->pDeltaQp.data(), rc.iMbCount, 0.0f);
  } else {
    rc.iFrameQpFloor = bounds.Apply(static_cast<float>(rc.iFrameQpFloor) + mean);
    rc.iFrameQpCeiling = bounds.Apply(static_cast<float>(rc.iFrameQpCeiling) - mean);
    qp = WithoutOffset(qp, mean);
  }
  return Bound(qp, rc.iFrameQpFloor, rc.iFrameQpCeiling);
}

// Leaves the layer so that a change to a bitrate mode starts from this QP.
void SetUncontrolledQp(SZuziEncoderContext& ctx, int qp) {
  SetPictureQp(ctx, qp);
  SLayerRateControl& rc = ctx.LayerRc();
  rc.iStartQp = rc.iMeanMbQp = rc.iFrameQpFloor = rc.iFrameQpCeiling = ctx.iGlobalQp;
}

}  // namespace

int32_t QStepOfQp(int qp) { return kQSteps[qp]; }

void RcChooseIntraQp(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerRateControl& rc = ctx.LayerRc();
  const IntraGuess guess =
      GuessIntraQp(param.sSpatialLayers[ctx.uiCurDependencyId], ctx.LayerParam().fOutputFrameRate);
  const QpBounds layer_bounds{rc.iMinQpLayer, rc.iMaxQpLayer};
  QpBounds bounds{layer_bounds.Apply(guess.range.lowest), layer_bounds.Apply(guess.range.highest)};

  int qp = guess.first_qp;
  if (rc.sIntra.iSamples > 0) {
    rc.sIntra.iLinearCmplx = rc.sIntra.iLinearCmplx * rc.iMbCount / rc.iIntraCmplxMbCount;
    const int32_t ratio = ComplexityRatio(rc.sIntra, ctx.pVaa->iFrameComplexity);
    qp = QpOfQStep(QStepForTarget(rc.sIntra, ratio, rc.iTargetBits));
  }
  if (param.bRCFastConverge) {
    bounds = BoundsOfTemporalLayer(ctx);
    if (rc.iWindowBitsLeft < 0) qp = std::max(qp, rc.iMeanMbQp);
  } else if (param.bEnableAdaptiveQuant) {
    qp = WithoutOffset(qp, ctx.pVaa->fAverageDeltaQp);
  }

  SetPictureQp(ctx, bounds.Apply(qp));
  rc.iStartQp = ctx.iGlobalQp;
  const int spread = param.bRCFastConverge ? std::min(param.iQpFrameDiff, kMaxQp) : 3;
  rc.iFrameQpFloor = bounds.Apply(ctx.iGlobalQp - spread);
  rc.iFrameQpCeiling = bounds.Apply(ctx.iGlobalQp + spread);
}

void RcChooseInterQp(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerRateControl& rc = ctx.LayerRc();
  const SComplexityModel& model = rc.pTemporalOverRc[ctx.uiTemporalId].sInter;

  const int centre =
      rc.iLastFrameQp + (model.iSamples == 0 ? 0 : TemporalQpStep(rc, ctx.uiTemporalId));
  const int fast_step = std::min(param.iQpFrameDiff, kMaxQp);
  const QpBounds bounds = BoundsOfTemporalLayer(ctx);
  rc.iFrameQpFloor = bounds.Apply(centre - (param.bRCFastConverge ? fast_step : rc.iFrameQpDown));
  rc.iFrameQpCeiling = bounds.Apply(centre + (param.bRCFastConverge ? fast_step : rc.iFrameQpUp));

  int qp = Bound(CandidateInterQp(ctx, model), rc.iFrameQpFloor, rc.iFrameQpCeiling);
  if (param.bEnableAdaptiveQuant) {
    if (param.bMbTreeQpAdjust != 0) qp = AllowForMacroblockTree(ctx, qp);
    if (!param.bRCFastConverge) qp = AllowForAdaptiveQuant(ctx, qp);
  }
  SetPictureQp(ctx, qp);
}

void RcStartPictureFixedQp(SZuziEncoderContext& ctx, int64_t /*timestamp*/) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SLayerRateControl& rc = ctx.LayerRc();
  int qp = std::clamp(param.sSpatialLayers[ctx.uiCurDependencyId].iDLayerQp, 0, 2 * kMaxQp);
  if (param.iDecompositionStages != 0) {
    const int offset = ctx.uiTemporalId > 0 ? ctx.uiTemporalId : -2;
    qp = std::clamp(qp + offset - param.iDecompositionStages, 1, kMaxQp);
  }
  if (param.bEnableAdaptiveQuant && ctx.iCurSliceType == kSliceP) {
    const float lowered = (static_cast<float>(qp * 100) - ctx.pVaa->fAverageDeltaQp * 100) / 100;
    qp = QpBounds{rc.iMinQpLayer, rc.iMaxQpLayer}.Apply(lowered);
  }
  SetUncontrolledQp(ctx, qp);
}

void RcStartPictureDeliveryDriven(SZuziEncoderContext& ctx, int64_t /*timestamp*/) {
  const SLayerRateControl& rc = ctx.LayerRc();
  const int lowest = rc.iMinQpLayer + ctx.pVaa->iSceneChangeIdc;
  SetUncontrolledQp(ctx,
                    Bound(ctx.iGlobalQp + (ctx.bDeliveryFlag ? -1 : 2), lowest, rc.iMaxQpLayer));
}

}  // namespace h264
