#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace avcore {

// Measures how many events a second happened recently. A pusher plugin adds to it while the
// engine reads it, so any thread may call.
class FrameRateMeter {
 public:
  explicit FrameRateMeter(int64_t window_us = 1'000'000) : window_us_(window_us) {}

  // Times must not decrease.
  void Add(int64_t now_us);
  // Events per second; 0 until the events span 5 ms.
  float Rate() const;
  void Reset();

 private:
  const int64_t window_us_;
  mutable std::mutex mutex_;
  std::deque<int64_t> stamps_us_;
};

}  // namespace avcore
