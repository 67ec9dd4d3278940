#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace avcore {

// Thins a stream of time stamps to one for each interval. A frame that comes late lets the next one
// come as much earlier, so the rate is kept even when it does not divide the source's. Times are in
// microseconds. Any thread.
class FramePacer {
 public:
  // 0 lets everything pass.
  void SetInterval(int64_t interval) {
    const std::lock_guard lock(mutex_);
    if (interval == interval_) return;
    interval_ = interval;
    budget_ = interval;
  }

  int64_t interval() const {
    const std::lock_guard lock(mutex_);
    return interval_;
  }

  // A stamp that is not later than the last one passed always passes, and counts from then on.
  bool DropByInterval(int64_t time) {
    const std::lock_guard lock(mutex_);
    if (interval_ > 0 && last_passed_ > 0 && time > last_passed_) {
      const int64_t elapsed = time - last_passed_;
      // A frame exactly one interval after the last is on time: a source at the set rate whose
      // stamps are whole microseconds comes that close, and must lose nothing.
      if (elapsed < budget_) return true;
      budget_ = std::max<int64_t>(0, budget_ + interval_ - elapsed);
    }
    last_passed_ = time;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  int64_t interval_ = 0;
  int64_t budget_ = 0;  // A frame must come later than this after the last one passed.
  int64_t last_passed_ = 0;
};

}  // namespace avcore
