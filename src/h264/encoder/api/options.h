// The options of an initialised encoder; the trace options are the encoder object's own. Both
// functions return false for an option or a value that they refuse.
#pragma once

#include <memory>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// May replace the context, or lose it when that fails.
bool SetEncoderOption(std::unique_ptr<SZuziEncoderContext>& context, int& data_format, int option,
                      const void* value);

bool GetEncoderOption(const SZuziEncoderContext& ctx, int data_format, int option, void* value);

}  // namespace h264
