// Codes one slice: its header, every macroblock, and its end. Runs on the slice's thread.
#pragma once

#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Codes `iSliceMbCount` macroblocks from the header's first. A size-limited slice that reaches its
// budget sooner shortens the count.
EncResult CodeOneSlice(SZuziEncoderContext& ctx, SSliceRecord& slice);

// A running count whose differences are the bits that the slice's macroblocks took.
inline int32_t SliceBitsWritten(const SZuziEncoderContext& ctx, const SSliceRecord& slice) {
  return ctx.sMbFuncs.pfBitsWritten(slice);
}

}  // namespace h264
