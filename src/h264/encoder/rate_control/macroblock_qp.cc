#include "h264/encoder/rate_control/macroblock_qp.h"

#include <atomic>
#include <cstdlib>
#include <numeric>

#include "h264/common/standard_tables.h"
#include "h264/encoder/rate_control/picture_qp.h"
#include "h264/encoder/rate_control/rate_control.h"

namespace h264 {
namespace {

// Bits left over bits expected, in ten-thousandths: below these the GOM QP rises by two or one,
// above the last it falls by one.
constexpr int64_t kRatioScale = 10000;
constexpr int64_t kFarBehind = 8408;
constexpr int64_t kBehind = 9438;
constexpr int64_t kAhead = 10601;

void SetMacroblockQp(const SZuziEncoderContext& ctx, SMacroblock& mb, int qp) {
  mb.uiQpY = static_cast<uint8_t>(std::clamp(qp, 0, kMaxQp));
  mb.uiQpC = ChromaQp(mb.uiQpY, ctx.pCodingLayer->pLayerPps->iChromaOffset);
}

// A lower layer that is cut into as many GOMs stands in for this one.
const int32_t* ExpectedGomCosts(const SZuziEncoderContext& ctx) {
  const SLayerRateControl& rc = ctx.LayerRc();
  if (ctx.uiCurDependencyId == 0) return rc.pGomCostPrev.data();
  const int below = ctx.uiCurDependencyId - 1;
  const SLayerRateControl& lower = ctx.pZuziSvcRc[below];
  const bool usable =
      ctx.pSvcParam->sDependencyLayers[below].iHighestTemporalLevel >= ctx.uiTemporalId &&
      lower.iGomCount == rc.iGomCount &&
      lower.iMbCount * 256 / lower.iGomMbCount == rc.iMbCount * 256 / rc.iGomMbCount;
  return (usable ? lower : rc).pGomCostPrev.data();
}

int32_t RcComputeGomBudget(const SZuziEncoderContext& ctx, const SSliceRcState& state) {
  const int64_t left = state.iSliceTargetBits - state.iSliceBitsUsed;
  const int next = state.iGomIndex + 1;
  const int last = state.iLastMb / ctx.LayerRc().iGomMbCount;
  if (left <= 0) return 0;
  if (next > last) return static_cast<int32_t>(left);
  const int32_t* costs = ExpectedGomCosts(ctx);
  const int64_t total = std::accumulate(costs + next, costs + last + 1, int64_t{0});
  return static_cast<int32_t>(total == 0 ? DivideRounded(left, last - state.iGomIndex)
                                         : DivideRounded(left * costs[next], total));
}

// Compares the bits that are left with those that would be had the last GOM met its budget.
int GomQpCorrection(const SZuziEncoderContext& ctx, const SSliceRcState& state) {
  const bool fast = ctx.pSvcParam->bRCFastConverge;
  const int64_t left = state.iSliceTargetBits - state.iSliceBitsUsed;
  if (left <= 0) return fast ? 8 : 2;
  const int64_t expected = left + state.iGomBitsUsed - state.iGomBudget;
  if (expected <= 0) return -2;
  const int64_t ratio = left * kRatioScale / (expected + 1);
  if (ratio <= kFarBehind) return 2;
  if (ratio <= kBehind) return 1;
  return ratio >= kAhead && !(fast && ctx.LayerRc().bBudgetExhausted) ? -1 : 0;
}

void RcAdjustSliceQpAtGom(const SZuziEncoderContext& ctx, SSliceRcState& state) {
  const SLayerRateControl& rc = ctx.LayerRc();
  state.iSliceQp =
      Bound(state.iSliceQp + GomQpCorrection(ctx, state), rc.iFrameQpFloor, rc.iFrameQpCeiling);
  state.iGomBitsUsed = 0;
}

void StartGom(SZuziEncoderContext& ctx, SSliceRcState& state) {
  if (state.iNextGomMb != state.iFirstMb) {
    RcFlushGomCost(ctx.LayerRc(), state);
    ++state.iGomIndex;
    RcAdjustSliceQpAtGom(ctx, state);
  }
  state.iGomBudget = RcComputeGomBudget(ctx, state);
  state.iNextGomMb += ctx.LayerRc().iGomMbCount;
}

int RcChooseMacroblockQp(const SZuziEncoderContext& ctx, int mb_index, const SSliceRecord& slice) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SLayerRateControl& rc = ctx.LayerRc();
  const int slice_qp = slice.sRcState.iSliceQp;
  if (param.bRCFastConverge) {
    return slice.uiLastMbQp + std::clamp(slice_qp - slice.uiLastMbQp, -26, 25);
  }
  if (!param.bEnableAdaptiveQuant) return slice_qp;

  const float qp = static_cast<float>(slice_qp) + ctx.pVaa->pDeltaQp[mb_index];
  if (param.bMbTreeQpAdjust == 0) {
    return Bound(static_cast<int>(qp), rc.iFrameQpFloor, rc.iFrameQpCeiling);
  }
  const STemporalOverRc& temporal = rc.pTemporalOverRc[ctx.uiTemporalId];
  const float tree = ctx.pVaa->pMbtreeQp[mb_index];
  const auto shifted = [&](int bound) {
    return Bound(static_cast<int>(static_cast<float>(bound) + tree), temporal.iQpFloorTl,
                 temporal.iQpCeilTl);
  };
  return Bound(static_cast<int>(qp + tree), shifted(rc.iFrameQpFloor), shifted(rc.iFrameQpCeiling));
}

void CountMotion(const SMacroblock& mb, const SMacroblockCache& cache, SMotionCensus& counts) {
  constexpr int kLongVector = 200;
  const MotionVector mv = mb.pMotion[0];
  if (IsIntra(mb.uiKind) || cache.ReferenceIsCurrent()) {
    ++counts.iIntra;
  } else if (mv.x != 0 && mv.y != 0) {
    ++counts.iTwoAxisMotion;
  } else if (mb.uiKind == kMbInter16x16 || mb.uiKind == kMbSkip) {
    counts.iZeroMotion += mv.IsZero();
    counts.iAxisMotion += std::abs(mv.x + mv.y) > kLongVector;
  }
}

}  // namespace

void RcStartSliceBudget(const SZuziEncoderContext& ctx, SSliceRecord& slice) {
  const SLayerRateControl& rc = ctx.LayerRc();
  const int first = slice.sHeader.iFirstMbInSlice;
  slice.sRcState = {.iGomIndex = first / rc.iGomMbCount,
                    .iSliceQp = ctx.iGlobalQp,
                    .iFirstMb = first,
                    .iLastMb = first + slice.iSliceMbCount - 1,
                    .iNextGomMb = (first + rc.iGomMbCount - 1) / rc.iGomMbCount * rc.iGomMbCount,
                    .iSliceTargetBits = static_cast<int32_t>(
                        DivideRounded(slice.iSliceMbCount * rc.iTargetBitsPerMbX100, 100))};
}

void RcStartMacroblockAdaptive(SZuziEncoderContext& ctx, SMacroblock& mb, SSliceRecord& slice) {
  SSliceRcState& state = slice.sRcState;
  state.iBitsAtMbStart = ctx.sMbFuncs.pfBitsWritten(slice);
  if (!ctx.LayerRc().bGomQpActive) return SetMacroblockQp(ctx, mb, ctx.iGlobalQp);
  if (mb.iIndex == state.iNextGomMb) StartGom(ctx, state);
  SetMacroblockQp(ctx, mb, RcChooseMacroblockQp(ctx, mb.iIndex, slice));
}

void RcFinishMacroblockAdaptive(SZuziEncoderContext& ctx, const SMacroblock& mb, int32_t cost,
                                SSliceRecord& slice) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SSliceRcState& state = slice.sRcState;
  const int32_t bits = ctx.sMbFuncs.pfBitsWritten(slice) - state.iBitsAtMbStart;
  state.iSliceBitsUsed += bits;
  state.iGomBitsUsed += bits;
  state.iGomCost += cost;
  if (bits > 0 || (bits == 0 && param.bEnableAdaptiveQuant && !param.bRCFastConverge)) {
    state.iQpSum += mb.uiQpY;
    ++state.iQpCount;
  }
  CountMotion(mb, slice.sMbCache, state.sCounts);
}

void RcStartMacroblockFixedQp(SZuziEncoderContext& ctx, SMacroblock& mb, SSliceRecord& /*slice*/) {
  int qp = ctx.iGlobalQp;
  if (ctx.pSvcParam->bEnableAdaptiveQuant && ctx.iCurSliceType == kSliceP) {
    const float offset = ctx.pVaa->pMotionTextureIndexToDeltaQp[mb.iIndex];
    qp = Bound(static_cast<int>(static_cast<float>(qp) + offset), ctx.LayerRc().iMinQpLayer,
               ctx.LayerRc().iMaxQpLayer);
  }
  SetMacroblockQp(ctx, mb, qp);
}

void RcFlushGomCost(SLayerRateControl& rc, SSliceRcState& state) {
  // Two slices can share a GOM.
  std::atomic_ref(rc.pGomCostCoded[state.iGomIndex])
      .fetch_add(state.iGomCost, std::memory_order_relaxed);
  state.iGomCost = 0;
}

}  // namespace h264
