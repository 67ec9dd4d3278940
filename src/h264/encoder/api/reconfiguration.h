// Changes of parameters that reach into the structure of a running encoder. When rebuilding fails
// half way, the context is gone.
#pragma once

#include <memory>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// The running parameters as a record that can go through validation again.
SZuziSvcCodingParam CopyRunningParam(const SZuziEncoderContext& ctx);

// Takes `wanted` over in place if it can. Otherwise it builds a new context, whose first picture is
// an IDR picture and which carries on the statistics and the parameter-set and IDR ids.
EncResult ZuziEncoderParamAdjust(std::unique_ptr<SZuziEncoderContext>& context,
                                 const SZuziSvcCodingParam& wanted);

// Goes on at another size without an IDR picture, from scaled references.
EncResult ChangeResolution(std::unique_ptr<SZuziEncoderContext>& context, Resolution size);

}  // namespace h264
