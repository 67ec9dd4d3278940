// Decides what kind of picture comes next, and keeps the counters that follow from it. Caller's
// thread only.
#pragma once

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"

namespace h264 {

// IDR, P or skipped. A due IDR picture overrides rate control's wish to `skip`.
FrameType ChooseFrameType(SZuziEncoderContext& ctx, int layer, bool skip);

// For the current layer: its slice type, frame number and picture order count.
void SetPictureTypeAndCounters(SZuziEncoderContext& ctx, FrameType type);

// Makes the next picture an IDR picture: in simulcast layer `layer`, or else in every layer.
void ForceCodingIDR(SZuziEncoderContext& ctx, int layer);

// Leaves the layer as it is before its first picture.
void RestartPictureCounters(SLayerInternalParam& layer);

}  // namespace h264
