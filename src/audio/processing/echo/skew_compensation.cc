/*
 * Finds the clock drift between playing and recording, and resamples a signal to make up for it.
 * The estimator collects its values, fits a line once and then repeats that result. The resampler
 * keeps its fractional position and last sample between calls, so consecutive blocks join without
 * a break.
 */
#include "audio/processing/echo/skew_compensation.h"

#include <algorithm>
#include <cmath>

namespace corvyn_apm {

std::optional<float> SkewEstimator::Update(int raw_skew) {
  if (count_ < values_.size()) {
    values_[count_++] = raw_skew;
    return 0.f;
  }
  if (estimate_) return estimate_;
  const std::optional<float> estimate = Estimate();
  // An unusable set is stored as 0, so later calls report no drift and do not try again.
  estimate_ = estimate.value_or(0.f);
  return estimate;
}

// The slope of the running sum of the values, leaving out glitches.
std::optional<float> SkewEstimator::Estimate() const {
  const double outer_limit = std::trunc(0.04 * card_rate_);
  const double inner_limit = std::trunc(0.0025 * card_rate_);
  const auto plausible = [&](double value) { return std::abs(value) < outer_limit; };
  const auto plausible_count = static_cast<double>(std::ranges::count_if(values_, plausible));
  if (plausible_count == 0) return std::nullopt;

  double mean = 0;
  double deviation = 0;
  for (const int value : values_) mean += plausible(value) ? value / plausible_count : 0;
  for (const int value : values_) {
    deviation += plausible(value) ? std::abs(value - mean) / plausible_count : 0;
  }
  // The extra 1 keeps the limits apart when all values agree: 200 throughout gives 199 and 201.
  const double upper = std::trunc(mean + 5 * deviation + 1);
  const double lower = std::trunc(mean - 5 * deviation - 1);

  double k = 0, running = 0, sum_k = 0, sum_kk = 0, sum_c = 0, sum_kc = 0;
  for (const double value : values_) {
    if (std::abs(value) >= inner_limit && (value <= lower || value >= upper)) continue;
    ++k;
    running += value;
    sum_k += k;
    sum_kk += k * k;
    sum_c += running;
    sum_kc += k * running;
  }
  if (k == 0) return std::nullopt;
  // Least squares over the kept values. For 2, 2, 2 the sums run 2, 4, 6 and the slope is (28 -
  // 24) / (14 - 12) = 2. One value alone has no spread and gives 0.
  const double spread = sum_kk - sum_k * sum_k / k;
  return static_cast<float>(spread == 0 ? 0 : (sum_kc - sum_k * sum_c / k) / spread);
}

std::span<float> SkewResampler::Resample(std::span<const float> in, float skew,
                                         std::span<float> out) {
  const float step = 1 + skew;
  size_t count = 0;
  for (;; ++count) {
    // `in` must not be empty. With a skew of 0.5 and four samples the times are 0, 1.5, 3 and 4.5,
    // so three samples are written and the next call starts at 0.5.
    const float time = step * static_cast<float>(count) + position_;
    const auto i = static_cast<size_t>(time);
    if (i >= in.size()) {
      position_ = time - static_cast<float>(in.size());
      break;
    }
    out[count] = std::lerp(i == 0 ? last_sample_ : in[i - 1], in[i], time - static_cast<float>(i));
  }
  last_sample_ = in.back();
  return out.first(count);
}

}  // namespace corvyn_apm
