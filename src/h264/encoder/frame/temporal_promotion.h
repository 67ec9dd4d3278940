// A change of scene can make a picture of an upper temporal layer far larger than planned. Since
// the next picture of layer 0 would have to pay for the same change again, `bSceneChangeT0` makes
// the large picture itself part of layer 0, after it has been coded.
#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Whether the current picture can be promoted, should it turn out large enough.
bool MayPromoteToT0(const SZuziEncoderContext& ctx);

// For such a picture, whose slices took `bytes`: promotes it if they are too many, and rewrites the
// slices' raw payloads to match. Those need room for one more byte, and packing afterwards.
bool PromoteFrameToT0(SZuziEncoderContext& ctx, int32_t bytes);

}  // namespace h264
