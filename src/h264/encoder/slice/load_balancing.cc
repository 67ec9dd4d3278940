#include "h264/encoder/slice/load_balancing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "h264/encoder/rate_control/picture_qp.h"
#include "h264/encoder/slice/slice_layout.h"

namespace h264 {
namespace {

bool HasThreadPerSlice(const SZuziEncoderContext& ctx, const SCodingLayer& layer) {
  return layer.bThreadBitstreams && layer.sSliceSeg.uiSliceMode == SM_FIXEDSLCNUM_SLICE &&
         GetCurrentSliceNum(layer) <= ctx.iActivePartitions;
}

// Whether the slices' shares of the time stray too far from an equal one.
bool IsUneven(const SCodingLayer& layer) {
  const int count = GetCurrentSliceNum(layer);
  double total = 0;
  for (const SSliceRecord* slice : layer.ppSliceInLayer) total += slice->uiSliceConsumeTime;
  if (total == 0) return false;

  double squares = 0;
  for (int i = 0; i < count - 1; ++i) {
    const double deviation = layer.ppSliceInLayer[i]->uiSliceConsumeTime / total - 1.0 / count;
    squares += deviation * deviation;
  }
  return std::sqrt(squares / count) > (count >= 4 ? 0.021501 : 0.020001);
}

void DynamicAdjustSlicing(const SZuziEncoderContext& ctx, SCodingLayer& layer) {
  const int slices = GetCurrentSliceNum(layer);
  const int total = layer.sSliceSeg.iCountNumMb;
  const bool whole_goms = ctx.pSvcParam->iRCMode != RC_DISABLED_MODE;
  const int least = whole_goms ? ctx.LayerRc().iGomMbCount : layer.iLayerMbCols;
  if (slices % 2 != 0 || least * slices >= total) return;

  std::array<int32_t, kMaxSliceThreads> counts;
  int rest = total;
  for (int i = 0; i < slices - 1; ++i) {
    auto wanted =
        static_cast<int>(DivideRounded(layer.ppSliceInLayer[i]->iComplexityRatio * total, 100));
    if (whole_goms) wanted -= wanted % least;
    counts[i] = Bound(wanted, least, rest - (slices - 1 - i) * least);
    rest -= counts[i];
  }
  counts[slices - 1] = rest;
  ApplySliceRunLengths(layer, counts);
}

}  // namespace

bool IsLoadBalanced(const SZuziEncoderContext& ctx) {
  return ctx.pSvcParam->bBalanceSliceLoad && HasThreadPerSlice(ctx, *ctx.pCodingLayer);
}

void ComputeSliceSpeedShares(SCodingLayer& layer) {
  // In macroblocks a second. Coarser units round a slow slice's speed down to nothing.
  const auto speed = [](const SSliceRecord* slice) {
    return DivideRounded(int64_t{slice->iSliceMbCount} * 1'000'000, slice->uiSliceConsumeTime);
  };
  int64_t total = 0;
  for (const SSliceRecord* slice : layer.ppSliceInLayer) total += speed(slice);
  for (SSliceRecord* slice : layer.ppSliceInLayer) {
    slice->iComplexityRatio = static_cast<int32_t>(DivideRounded(speed(slice) * 100, total));
  }
}

void CheckSliceBalance(SZuziEncoderContext& ctx) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  if (layer.ppSliceInLayer.front()->uiSliceConsumeTime == 0) return;  // Nothing measured yet.
  // A lower layer has already coded this very picture, so its times are the fresher ones.
  const SCodingLayer* const lower = layer.pLowerLayer;
  if (IsUneven(lower != nullptr && HasThreadPerSlice(ctx, *lower) ? *lower : layer)) {
    DynamicAdjustSlicing(ctx, layer);
  }
}

}  // namespace h264
