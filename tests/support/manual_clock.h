#pragma once

#include <chrono>
#include <cstdint>

#include "os/manual_time.h"
#include "support/wait.h"

namespace nexo::test {

// Replaces the process clock while it lives. Time stands still until Advance(), and sleeps, timed
// waits and delayed tasks on every thread follow it. Declare it before the objects under test.
//
// A thread works out its deadline from the time it reads, so advancing before it has gone to sleep
// only moves its deadline too: call WaitForSleepers() first.
class ManualClock {
 public:
  static constexpr int64_t kStartMs = 100'000'000;
  static constexpr int64_t kStartWallMs = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

  explicit ManualClock(int64_t start_ms = kStartMs) {
    os::manual_time::Start(os::TimePoint(std::chrono::milliseconds(start_ms)),
                           kStartWallMs * 1'000);
  }
  ~ManualClock() { os::manual_time::Stop(); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  int64_t NowMs() const { return os::MonotonicMillis(); }
  int64_t NowUs() const { return os::MonotonicMicros(); }

  void Advance(os::Duration step) { os::manual_time::Advance(step); }
  void AdvanceMs(int64_t ms) { Advance(std::chrono::milliseconds(ms)); }
  void AdvanceUs(int64_t us) { Advance(std::chrono::microseconds(us)); }
  void SetWallMicros(int64_t micros) { os::manual_time::SetWallMicros(micros); }

  // Blocks until at least `count` threads are in a timed wait that has not run out.
  [[nodiscard]] bool WaitForSleepers(int count = 1) const {
    return os::manual_time::WaitForSleepers(count, kPatience);
  }

  // Lets time run in steps, giving other threads a turn after each, until `condition` holds. How
  // much time that takes depends on the scheduler: assert on order and lower bounds only.
  template <typename Condition>
  [[nodiscard]] bool AdvanceUntil(Condition condition,
                                  os::Duration step = std::chrono::milliseconds(10)) {
    return WaitUntil([&] {
      if (condition()) return true;
      Advance(step);
      return false;
    });
  }
};

}  // namespace nexo::test
