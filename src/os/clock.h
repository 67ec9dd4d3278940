#pragma once

#include <chrono>
#include <cstdint>

// The process clock: the one source of time for the whole library. It follows the system's clocks
// until a test takes it over (os/manual_time.h). Callable from any thread.
namespace os {

// Time since an arbitrary start. Never runs backwards and ignores changes to the time of day.
int64_t MonotonicNanos();
inline int64_t MonotonicMicros() { return MonotonicNanos() / 1'000; }
inline int64_t MonotonicMillis() { return MonotonicNanos() / 1'000'000; }

// Time of day since 1970, UTC. May jump in either direction.
int64_t WallMicros();
inline int64_t WallMillis() { return WallMicros() / 1'000; }
inline int64_t WallSeconds() { return WallMicros() / 1'000'000; }

// The monotonic time as a standard clock, for deadlines.
struct ProcessClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ProcessClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(duration(MonotonicNanos())); }
};

using Duration = ProcessClock::duration;
using TimePoint = ProcessClock::time_point;

// The deadline of a wait without limit.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

inline TimePoint Now() { return ProcessClock::now(); }

// The deadline `timeout_ms` from now; a negative time-out means none.
inline TimePoint DeadlineAfterMs(int64_t timeout_ms) {
  return timeout_ms < 0 ? kNoDeadline : Now() + std::chrono::milliseconds(timeout_ms);
}

// These cannot be interrupted. A thread that must stop on request waits on a ConditionVariable.
void SleepUntil(TimePoint deadline);
inline void SleepFor(Duration duration) { SleepUntil(Now() + duration); }

}  // namespace os
