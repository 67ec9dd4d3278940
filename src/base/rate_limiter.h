#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/rate_statistics.h"

// Keeps the bytes spent over a sliding window under a bit rate, which is unlimited at first.
// Any thread.
class RateLimiter {
 public:
  RateLimiter(const rtmedia::Clock* clock, int64_t window_ms);

  // Counts the bytes and returns true, or returns false if they would exceed the rate.
  bool TryUseRate(size_t bytes);
  void SetMaxRate(uint32_t max_rate_bps);

 private:
  const rtmedia::Clock* const clock_;
  const int64_t window_ms_;
  std::mutex mutex_;
  rtc::RateStatistics rate_;
  uint32_t max_rate_bps_ = std::numeric_limits<uint32_t>::max();
};
