#pragma once

#include <algorithm>
#include <cmath>

namespace rtc {

// An exponential moving average, in which alpha is the weight of the past. Not thread-safe.
class ExpSmoother {
 public:
  // Stands for "no value yet" and for "no maximum".
  static constexpr float kUndefined = -1.0f;

  explicit ExpSmoother(float alpha, float max = kUndefined) : alpha_(alpha), max_(max) {}

  void Reset(float alpha) {
    alpha_ = alpha;
    filtered_ = kUndefined;
  }
  void SetAlpha(float alpha) { alpha_ = alpha; }

  // `exponent` is the number of steps that the sample stands for.
  float Apply(float exponent, float sample) {
    if (filtered_ == kUndefined) {
      filtered_ = sample;
    } else {
      const float weight = exponent == 1.0f ? alpha_ : std::pow(alpha_, exponent);
      filtered_ = weight * filtered_ + (1 - weight) * sample;
    }
    if (max_ != kUndefined) filtered_ = std::min(filtered_, max_);
    return filtered_;
  }

  float filtered() const { return filtered_; }

 private:
  float alpha_;
  float max_;
  float filtered_ = kUndefined;
};

}  // namespace rtc
