// Keeps each spatial layer's EncoderStatistics, and writes them to the trace now and then.
#pragma once

#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"

namespace h264 {

// After every call that succeeded, coded or skipped.
void UpdateEncodeStatistics(SZuziEncoderContext& ctx, const FrameBsInfo& frame, int64_t elapsed_ms);

void LogEncoderStatistics(const SZuziEncoderContext& ctx);

}  // namespace h264
