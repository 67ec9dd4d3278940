// Makes up for a sound card whose clock runs faster or slower than the processing rate.

#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace corvyn_apm {

// Estimates the drift in card samples per frame, once, from the first 400 reported differences
// between samples played and samples recorded.
class SkewEstimator {
 public:
  explicit SkewEstimator(int card_rate = 0) : card_rate_(card_rate) {}

  // 0 until the estimate is made. Empty on the one call that finds the values unusable.
  std::optional<float> Update(int raw_skew);

 private:
  std::optional<float> Estimate() const;

  int card_rate_;
  std::array<int, 400> values_{};
  size_t count_ = 0;
  std::optional<float> estimate_;
};

// Stretches a signal by linear interpolation, with one sample of delay.
class SkewResampler {
 public:
  static constexpr float kMinSkew = -0.5f;
  static constexpr float kMaxSkew = 1;

  // Steps through `in` by 1 + `skew`. `out` holds 2 * in.size() + 1 samples; returns those written.
  std::span<float> Resample(std::span<const float> in, float skew, std::span<float> out);

 private:
  float position_ = 0;
  float last_sample_ = 0;
};

}  // namespace corvyn_apm
