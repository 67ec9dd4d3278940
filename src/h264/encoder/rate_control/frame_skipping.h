// Decides which pictures are left out to keep the bitrate, by a buffer of half a second at the
// target rate and two staggered five-second windows at the maximum rate. Caller's thread only.
#pragma once

#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Whether the coming picture is skipped: in simulcast for `layer` alone, else for all its layers.
bool RcDecideFrameSkip(SZuziEncoderContext& ctx, int64_t timestamp, int layer);

// Sizes the layer's buffer for its bitrate.
void RcSetBufferSize(SLayerRateControl& rc, int32_t bitrate);

// Takes in the picture just coded; may ask for the next one to be skipped.
void RcCheckBufferAfterFrame(SZuziEncoderContext& ctx);

// Steps of SRateControlOps.
void ZuziRcFrameDelayJudgeTimeStamp(SZuziEncoderContext& ctx, int64_t timestamp, int layer);
void RcJudgeMaxBitrateSkip(SZuziEncoderContext& ctx, int layer);
void RcAccountSkippedFrame(SZuziEncoderContext& ctx, int layer);
void RcAdvanceMaxBitrateWindows(SZuziEncoderContext& ctx, int64_t timestamp);

}  // namespace h264
