// Moves the borders of a fixed number of slices so that their threads finish together. The stream
// then depends on measured times. Caller's thread only.
#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Whether the current layer has a thread for each of its slices and is meant to be balanced.
bool IsLoadBalanced(const SZuziEncoderContext& ctx);

// After a picture: turns each slice's time into its share of the picture's speed.
void ComputeSliceSpeedShares(SCodingLayer& layer);

// Before a picture: cuts the current layer anew when the last times were too uneven.
void CheckSliceBalance(SZuziEncoderContext& ctx);

}  // namespace h264
