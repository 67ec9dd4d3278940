// Chooses a picture's QP, and the range its macroblocks may stray in, from its bit budget.
#pragma once

#include <algorithm>
#include <cstdint>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// Unlike std::clamp it takes an empty range, and then gives the lower bound.
template <typename T>
constexpr T Bound(T value, T lowest, T highest) {
  return std::max(lowest, std::min(value, highest));
}

// The quotient to the nearest whole number; the dividend itself when the divisor is 0.
constexpr int64_t DivideRounded(int64_t dividend, int64_t divisor) {
  return divisor == 0 ? dividend : (dividend + divisor / 2) / divisor;
}

// The quantiser step, in hundredths.
int32_t QStepOfQp(int qp);

// Each sets `ctx.iGlobalQp`.
void RcChooseIntraQp(SZuziEncoderContext& ctx);
void RcChooseInterQp(SZuziEncoderContext& ctx);
void RcStartPictureFixedQp(SZuziEncoderContext& ctx, int64_t timestamp);
void RcStartPictureDeliveryDriven(SZuziEncoderContext& ctx, int64_t timestamp);

}  // namespace h264
