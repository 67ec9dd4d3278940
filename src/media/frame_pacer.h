#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <ranges>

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
      // A source at the set rate must lose nothing, yet its stamps are whole microseconds and carry
      // the jitter of the clock that took them: a frame after a late one, or the second of all,
      // comes a little early. Up to a quarter interval early it is on time: the jitter that this
      // allows is as far from the set rate as from a source at twice the rate, whose every second
      // frame must still go. The budget stays below an interval and a quarter, so over a long
      // stretch no more than the rate passes.
      if (elapsed < budget_ - interval_ / kEarlyFraction) return true;
      budget_ = std::max<int64_t>(0, budget_ + interval_ - elapsed);
    }
    last_passed_ = time;
    return false;
  }

  // Decides, as `DropByInterval` would one by one, on `count` stamps spread evenly between `after`
  // and `before`, which it excludes, and gives how many pass. `count` is below 2^31; a `before`
  // that is not later puts them all at `after`. It works in one step per stamp that passes, not
  // per stamp.
  int64_t CountPassing(int64_t after, int64_t before, int64_t count) {
    if (count <= 0) return 0;
    const int64_t span = std::max<int64_t>(0, before - after);
    const int64_t parts = count + 1;
    // Split so that no product overflows, however long the span.
    const auto stamp = [&](int64_t k) {
      return after + span / parts * k + span % parts * k / parts;
    };
    const std::lock_guard lock(mutex_);
    if (interval_ == 0) {
      last_passed_ = stamp(count);
      return count;
    }
    int64_t passed = 0;
    for (int64_t k = 1; k <= count; ++k, ++passed) {
      if (last_passed_ > 0 && stamp(k) > last_passed_) {
        // The stamps only grow, so those that pass are from the first one that is due on.
        const int64_t due = last_passed_ + budget_ - interval_ / kEarlyFraction;
        k = *std::ranges::partition_point(std::views::iota(k, count + 1),
                                          [&](int64_t j) { return stamp(j) < due; });
        if (k > count) break;
        budget_ = std::max<int64_t>(0, budget_ + interval_ - (stamp(k) - last_passed_));
      }
      last_passed_ = stamp(k);
    }
    return passed;
  }

 private:
  static constexpr int64_t kEarlyFraction = 4;

  mutable std::mutex mutex_;
  int64_t interval_ = 0;
  int64_t budget_ = 0;  // How long after the last frame passed the next is due.
  int64_t last_passed_ = 0;
};

}  // namespace avcore
