// Long-term references for recovery from loss. Two indices take turns: one holds a picture that the
// decoder has confirmed, while the other is given to a newer picture that waits for its feedback.
// A decoder that has lost the thread can then be sent a P picture in place of an IDR picture.
// Caller's thread only.
#pragma once

#include "h264/encoder/encoder_options.h"
#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Before a picture is coded: whether it becomes a long-term reference, and the syntax that says so.
void DecideLtrMarking(SZuziEncoderContext& ctx);

// Null when the decoder has confirmed none.
SEncPicture* ChooseConfirmedLongTerm(SZuziEncoderContext& ctx);

// After a picture of temporal layer 0 has joined the short-term list.
void UpdateLongTermList(SZuziEncoderContext& ctx);

// What the decoder reports. False only for a layer that does not exist.
bool FilterLTRRecoveryRequest(SZuziEncoderContext& ctx, const LtrRecoveryRequest& request);
void AcceptLtrMarkingFeedback(SZuziEncoderContext& ctx, const LtrMarkingFeedback& feedback);

}  // namespace h264
