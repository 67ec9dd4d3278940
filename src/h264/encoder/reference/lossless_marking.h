// References of screen content on a link that loses nothing. Every reference is long-term: the
// lowest indices hold scene pictures, which a presentation may come back to, and the others are
// reused by age. Caller's thread only.
#pragma once

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Chooses the picture's long-term index and writes the operations that assign it.
void ZuziMarkPicScreen(SZuziEncoderContext& ctx);

// The reference whose source is most like the picture, or failing that any usable one, or null.
SEncPicture* ZuziBuildRefListScreen(SZuziEncoderContext& ctx);

// Puts the finished picture in the place of the one that had its index.
void UpdateRefListLossless(SZuziEncoderContext& ctx, SEncPicture& picture);

}  // namespace h264
