#pragma once

#include <cstdint>
#include <optional>

namespace avcore {

// Counts frames over windows of at least a second. One thread at a time.
class FrameCounter {
 public:
  // Returns the frames a second when this frame closes a window.
  std::optional<int> Count(int64_t time_us) {
    // A pause or a step of the clock says nothing about the rate.
    if (!last_us_ || time_us < *last_us_ || time_us - *last_us_ > kLongestIntervalUs) {
      last_us_ = window_start_us_ = time_us;
      frames_ = 0;
      return std::nullopt;
    }
    last_us_ = time_us;
    ++frames_;
    const int64_t elapsed_us = time_us - window_start_us_;
    if (elapsed_us < kSecondUs) return std::nullopt;

    const auto rate = static_cast<int>((frames_ * kSecondUs + elapsed_us / 2) / elapsed_us);
    window_start_us_ = time_us;
    frames_ = 0;
    return rate;
  }

 private:
  static constexpr int64_t kSecondUs = 1'000'000;
  static constexpr int64_t kLongestIntervalUs = 1'500'000;

  std::optional<int64_t> last_us_;
  int64_t window_start_us_ = 0;
  int64_t frames_ = 0;
};

}  // namespace avcore
