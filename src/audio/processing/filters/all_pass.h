// First-order all-pass sections, the building block of the half-band filters.

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvyn_apm {

class AllPassSection {
 public:
  explicit constexpr AllPassSection(float coefficient) : coefficient_(coefficient) {}

  float operator()(float x) {
    const float change = coefficient_ * (x - state_);
    const float y = state_ + change;
    state_ = x + change;
    return y;
  }

 private:
  float coefficient_;
  float state_ = 0;
};

// Splits a signal into its lower and upper half, each at half the rate.
class HalfBandSplitter {
 public:
  // `high` may be empty when only the lower half is wanted. `low` may start where `in` does.
  void Split(std::span<const float> in, std::span<float> low, std::span<float> high = {}) {
    for (size_t i = 0; i < in.size() / 2; ++i) {
      const float even = even_(in[2 * i]);
      const float odd = odd_(in[2 * i + 1]);
      low[i] = 0.5f * (even + odd);
      if (!high.empty()) high[i] = 0.5f * (even - odd);
    }
  }

 private:
  AllPassSection even_{0.6074371f};
  AllPassSection odd_{0.15063f};
};

// Three fixed-point sections in a row, with Q16 coefficients.
class AllPassCascade {
 public:
  using Coefficients = std::array<uint16_t, 3>;
  // Samples go in multiplied by 2^kShift.
  static constexpr int kShift = 10;

  explicit constexpr AllPassCascade(const Coefficients& coefficients)
      : coefficients_(coefficients) {}

  int32_t operator()(int32_t x) {
    for (size_t i = 0; i < coefficients_.size(); ++i) {
      const int64_t difference =
          std::clamp<int64_t>(int64_t{x} - last_[i + 1], INT32_MIN, INT32_MAX);
      const auto y = static_cast<int32_t>(last_[i] + ((difference * coefficients_[i]) >> 16));
      last_[i] = x;
      x = y;
    }
    return last_.back() = x;
  }

 private:
  Coefficients coefficients_;
  std::array<int32_t, 4> last_{};  // The last input of each section, then the last output.
};

}  // namespace corvyn_apm
