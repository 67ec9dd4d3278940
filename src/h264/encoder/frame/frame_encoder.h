#pragma once

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"

namespace h264 {

// Turns one input picture into the access unit of every spatial layer. A skipped picture is a
// success. After a failure the decoder's references are unknown, and the caller must force an IDR.
EncResult ZuziEncoderEncodeExt(SZuziEncoderContext& ctx, FrameBsInfo& frame,
                               const SourcePicture& input);

}  // namespace h264
