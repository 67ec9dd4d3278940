// Rate control: a bit budget and a QP for each picture, refined while its macroblocks are coded.
// The slice and macroblock steps run on the slice's thread, all others on the caller's.
#pragma once

#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/frame/results.h"

namespace h264 {

// Sizes every layer for its pictures; what it has learnt of earlier ones stays. Fails when memory
// has run out.
EncResult RcSetupLayers(SZuziEncoderContext& ctx);

// Chooses the steps in `ctx.pfRateControl`. The layers keep their state.
void RcSelectMode(SZuziEncoderContext& ctx, RateControlMode mode);

// Takes over the layer's temporal weights and QP bounds from the parameters.
void RcLoadTemporalWeights(SZuziEncoderContext& ctx, int layer);

// Opens a new window with the picture just coded, which was moved to temporal layer 0.
void RcRestartWindow(SZuziEncoderContext& ctx);

void RcLogFrame(SZuziEncoderContext& ctx, int64_t timestamp, int32_t bytes);

// `timestamp`, or one frame after `previous` when it did not advance. `previous` starts as -1.
int64_t RcNormaliseTimestamp(int64_t timestamp, int64_t previous, float frame_rate);

void RcStartSliceBudget(const SZuziEncoderContext& ctx, SSliceRecord& slice);

// Sets the macroblock's luma and chroma QP.
inline void RcStartMacroblock(SZuziEncoderContext& ctx, SMacroblock& mb, SSliceRecord& slice) {
  ctx.pfRateControl.pfStartMacroblock(ctx, mb, slice);
}

// Accounts for a macroblock that has been written.
inline void RcFinishMacroblock(SZuziEncoderContext& ctx, const SMacroblock& mb, int32_t cost,
                               SSliceRecord& slice) {
  if (const auto finish = ctx.pfRateControl.pfFinishMacroblock) finish(ctx, mb, cost, slice);
}

}  // namespace h264
