// Sends the parameter sets, grouped into layer records as the stream's structure calls for. An SPS
// takes a new id only with an IDR picture, since no other picture may activate one.
#pragma once

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"

namespace h264 {

// What must precede a picture of `type` in spatial layer `layer`, if anything does.
EncResult WriteParameterSetsForPicture(SZuziEncoderContext& ctx, FrameType type, int layer);

// All current sets as the only layer of `frame`.
EncResult EncodeParameterSetsOnly(SZuziEncoderContext& ctx, FrameBsInfo& frame);

}  // namespace h264
