// The in-loop deblocking filter (clause 8.7 of ITU-T H.264), over a finished reconstruction. It
// turns the macroblocks' non-zero counts into flags.
#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// The current layer picture, once all its slices are coded. On the caller's thread.
void DeblockLayerPicture(SZuziEncoderContext& ctx);

// One coded slice, on its own thread. Unless slice edges stay unfiltered, it also changes the
// slices before it.
void DeblockSlice(const SCodingLayer& layer, const SZuziFuncPtrList& kernels,
                  const SSliceRecord& slice);

}  // namespace h264
