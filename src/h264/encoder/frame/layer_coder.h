#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Codes the slices of the current layer picture, on this thread or the pool's, adds their units to
// the output and deblocks the reconstruction exactly once if anything will look at it.
EncResult CodeLayerPicture(SZuziEncoderContext& ctx);

}  // namespace h264
