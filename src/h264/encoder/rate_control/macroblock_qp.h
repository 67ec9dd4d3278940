// The steps of rate control that run for each macroblock, on the thread of its slice.
#pragma once

#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Steers the slice's QP by the bits it has spent, and adds the macroblock's adaptive offset.
void RcStartMacroblockAdaptive(SZuziEncoderContext& ctx, SMacroblock& mb, SSliceRecord& slice);
void RcFinishMacroblockAdaptive(SZuziEncoderContext& ctx, const SMacroblock& mb, int32_t cost,
                                SSliceRecord& slice);

void RcStartMacroblockFixedQp(SZuziEncoderContext& ctx, SMacroblock& mb, SSliceRecord& slice);

// Adds what the slice has gathered of its current GOM's cost to the layer's total.
void RcFlushGomCost(SLayerRateControl& rc, SSliceRcState& state);

}  // namespace h264
