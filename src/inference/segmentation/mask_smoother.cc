/*
 * Steadies a mask from frame to frame with two low-pass filters per element, one for the value and
 * one for its speed. Step derives a speed from the last raw input, smooths it, turns it into a
 * coefficient for each element and then filters the values with those coefficients. The filters
 * read the coefficients through pointers into the smoother's arrays, so what Step writes there
 * takes effect at the next filter call.
 */
#include "inference/segmentation/mask_smoother.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/logging.h"

namespace air {
namespace {

// 2 pi as the filter has always computed it: one unit in the last place above the nearest
// single-precision value.
constexpr float kTwoPi = 6.283186f;

// A negative count would turn into a huge size_t, so it is refused before any array is made.
size_t CheckedCount(int count) {
  if (count < 0) throw std::bad_alloc();
  return static_cast<size_t>(count);
}

}  // namespace

MaskLowPass::MaskLowPass(int count, const float* coefficients)
    : count_(count),
      previous_input_(CheckedCount(count)),
      coefficients_(coefficients),
      previous_output_(CheckedCount(count)),
      output_(CheckedCount(count)) {}

// Moves each output towards the input by its coefficient: from 0.4 towards 0.8 with 0.25 gives
// 0.5. The returned pointer refers to output_, which the next call overwrites.
const float* MaskLowPass::operator()(const float* input) {
  if (initialised_) {
    for (int i = 0; i < count_; ++i) {
      output_[i] = (input[i] - previous_output_[i]) * coefficients_[i] + previous_output_[i];
    }
  } else {
    std::copy(input, input + count_, output_.begin());
    initialised_ = true;
  }
  // The raw input is kept beside the output because MaskSmoother measures speed between raw
  // inputs.
  std::copy(input, input + count_, previous_input_.begin());
  previous_output_ = output_;
  return output_.data();
}

void MaskLowPass::Reset() {
  initialised_ = false;
  std::fill(previous_input_.begin(), previous_input_.end(), 0.0f);
  std::fill(previous_output_.begin(), previous_output_.end(), 0.0f);
}

// The coefficient arrays are declared ahead of the two filters and so exist when the filters take
// their addresses. Keep that order, and do not resize the arrays later.
MaskSmoother::MaskSmoother(int count, float frequency, float min_cutoff, float beta,
                           float derivative_cutoff)
    : count_(count),
      frequency_(frequency),
      beta_(beta),
      min_cutoff_(min_cutoff),
      derivative_cutoff_(derivative_cutoff),
      cutoffs_(CheckedCount(count)),
      speeds_(CheckedCount(count)),
      speed_coefficients_(CheckedCount(count)),
      value_coefficients_(CheckedCount(count)),
      value_filter_(count, value_coefficients_.data()),
      speed_filter_(count, speed_coefficients_.data()) {
  if (count <= 0) NEXO_LOGF(LS_WARNING, "Segmentation", "num should be > 0");
  if (frequency <= 0) NEXO_LOGF(LS_WARNING, "Segmentation", "freq should be > 0");
  if (min_cutoff <= 0) NEXO_LOGF(LS_WARNING, "Segmentation", "mincutoff should be > 0");
  if (derivative_cutoff <= 0) NEXO_LOGF(LS_WARNING, "Segmentation", "dcutoff should be > 0");
  std::fill(value_coefficients_.begin(), value_coefficients_.end(), SmoothingFactor(min_cutoff_));
  // Set only here: the speed filter's cutoff is fixed, while the value coefficients are computed
  // anew in every Step.
  std::fill(speed_coefficients_.begin(), speed_coefficients_.end(),
            SmoothingFactor(derivative_cutoff_));
}

// With positive cutoff and frequency the result lies between 0 and 1: cutoff 1 at frequency 30
// gives 6.283 / 36.283, about 0.17.
float MaskSmoother::SmoothingFactor(float cutoff) const {
  const float omega = cutoff * kTwoPi;
  return omega / (frequency_ + omega);
}

void MaskSmoother::Step(float* values) {
  if (value_filter_.initialised()) {
    // Must be read before value_filter_ runs below, since that call replaces the previous input
    // with the present one.
    const float* previous = value_filter_.previousInput();
    for (int i = 0; i < count_; ++i) speeds_[i] = (values[i] - previous[i]) * frequency_;
  } else {
    std::fill(speeds_.begin(), speeds_.end(), 0.0f);
  }
  const float* speeds = speed_filter_(speeds_.data());
  for (int i = 0; i < count_; ++i) {
    cutoffs_[i] = std::fabs(speeds[i]) * beta_ + min_cutoff_;
    value_coefficients_[i] = SmoothingFactor(cutoffs_[i]);
  }
  const float* filtered = value_filter_(values);
  std::copy(filtered, filtered + count_, values);
}

// The next Step passes its values through unfiltered and recomputes the value coefficients cleared
// here. The speed coefficients must stay, as nothing would set them again.
void MaskSmoother::Reset() {
  value_filter_.Reset();
  std::fill(cutoffs_.begin(), cutoffs_.end(), 0.0f);
  std::fill(speeds_.begin(), speeds_.end(), 0.0f);
  std::fill(value_coefficients_.begin(), value_coefficients_.end(), 0.0f);
}

}  // namespace air
