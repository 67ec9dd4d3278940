#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Appends the shown part of the current reconstruction to its layer's file, as raw I420. The
// layer's first picture creates the file.
void DumpReconPicture(SZuziEncoderContext& ctx);

}  // namespace h264
