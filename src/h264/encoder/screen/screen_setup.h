// Decides, before each screen picture, which of the costly searches it gets. On the caller's
// thread.
#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Amends `ctx.sMbFuncs`, which holds the choices for camera content.
void SelectScreenSearches(SZuziEncoderContext& ctx);

}  // namespace h264
