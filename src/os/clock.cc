/*
 * Reads time from the system's clocks or, in manual mode, from a stored count of nanoseconds, and
 * lists the waits that have a deadline. An alarm joins the list when built and only then works out
 * how long to block. The functions that start, stop or advance manual time change the atomics
 * first and wake alarms afterwards, so that a woken thread sees the new time.
 */
#include "os/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "os/clock_alarm.h"
#include "os/condition_variable.h"
#include "os/manual_time.h"

namespace os {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manual_nanos{0};
std::atomic<int64_t> g_manual_wall_offset_micros{0};

template <typename Unit, typename Clock>
int64_t Read() {
  return std::chrono::duration_cast<Unit>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// The timed waits in progress.
class AlarmList {
 public:
  // Never destroyed: threads may still be waiting while the process exits.
  static AlarmList& Instance() {
    static auto* const list = new AlarmList;
    return *list;
  }

  void Add(const ClockAlarm* alarm) {
    {
      const std::lock_guard lock(mutex_);
      alarms_.push_back(alarm);
    }
    added_.notify_all();
  }

  // Takes the mutex that WakeDueBy holds while it calls wake_, so once this returns no wake-up can
  // still be using the alarm, and its stack frame may go away.
  void Remove(const ClockAlarm* alarm) {
    const std::lock_guard lock(mutex_);
    std::erase(alarms_, alarm);
  }

  void WakeDueBy(TimePoint time) {
    const std::lock_guard lock(mutex_);
    for (const ClockAlarm* alarm : alarms_) {
      // Runs with mutex_ held, so wake_ must not create or destroy an alarm that has a deadline:
      // that would lock the same mutex again. A woken alarm stays listed until it is destroyed.
      if (alarm->deadline_ <= time) alarm->wake_();
    }
  }

  std::vector<TimePoint> DeadlinesAhead() {
    const std::lock_guard lock(mutex_);
    return DeadlinesAheadLocked();
  }

  // Only an alarm added can raise the count, so the wait is woken by additions alone. Real time
  // bounds it, for the process clock may stand still.
  bool WaitForAhead(size_t count, std::chrono::milliseconds real_limit) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, real_limit,
                           [&] { return DeadlinesAheadLocked().size() >= count; });
  }

 private:
  // The caller holds mutex_. A deadline equal to the present time is not ahead, which matches
  // WakeDueBy, where it counts as due.
  std::vector<TimePoint> DeadlinesAheadLocked() const {
    const TimePoint now = Now();
    std::vector<TimePoint> deadlines;
    for (const ClockAlarm* alarm : alarms_) {
      if (alarm->deadline_ > now) deadlines.push_back(alarm->deadline_);
    }
    return deadlines;
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<const ClockAlarm*> alarms_;
};

int64_t MonotonicNanos() {
  if (g_manual) [[unlikely]] {
    return g_manual_nanos;
  }
  return Read<std::chrono::nanoseconds, std::chrono::steady_clock>();
}

int64_t WallMicros() {
  if (g_manual) [[unlikely]] {
    return g_manual_nanos / 1'000 + g_manual_wall_offset_micros;
  }
  return Read<std::chrono::microseconds, std::chrono::system_clock>();
}

void SleepUntil(TimePoint deadline) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  // The predicate is never true, so wake-ups before the deadline just start another wait. Only
  // reaching the deadline ends the sleep.
  ConditionVariable().WaitUntil(lock, deadline, [] { return false; });
}

ClockAlarm::ClockAlarm(TimePoint deadline, std::function<void()> wake)
    : deadline_(deadline), wake_(std::move(wake)) {
  // A wait without limit is not listed, so changes of the clock do not wake it.
  if (deadline_ != kNoDeadline) AlarmList::Instance().Add(this);
}

ClockAlarm::~ClockAlarm() {
  if (deadline_ != kNoDeadline) AlarmList::Instance().Remove(this);
}

std::optional<Duration> ClockAlarm::SystemTimeout() const {
  if (deadline_ == kNoDeadline) return std::nullopt;
  // The alarm is already listed when the time is read. A clock moved before this is seen here, and
  // one moved later finds the alarm and calls its wake_.
  const TimePoint now = Now();
  if (now >= deadline_) return Duration::zero();
  // Real time says nothing about when a manual clock reaches the deadline, so the thread blocks
  // until it is woken.
  if (g_manual) return std::nullopt;
  return deadline_ - now;
}

namespace manual_time {

void Start(TimePoint now, int64_t wall_micros) {
  // The count and the wall offset are in place before the flag goes up, so a reader that sees
  // manual mode finds both.
  g_manual_nanos = now.time_since_epoch().count();
  SetWallMicros(wall_micros);
  g_manual = true;
  // kNoDeadline is the latest time there is, so this wakes every listed alarm. Their time-outs
  // were worked out on the system's clock and have to be taken anew.
  AlarmList::Instance().WakeDueBy(kNoDeadline);
}

void Stop() {
  g_manual = false;
  AlarmList::Instance().WakeDueBy(kNoDeadline);
}

void Advance(Duration step) {
  g_manual_nanos += step.count();
  AlarmList::Instance().WakeDueBy(Now());
}

void SetWallMicros(int64_t wall_micros) {
  // Kept as an offset so that Advance moves both clocks. With the count at 5 s and a wall time of
  // 1'000'000, the offset is -4'000'000; one second later the wall reads 6'000'000 - 4'000'000 =
  // 2'000'000.
  g_manual_wall_offset_micros = wall_micros - g_manual_nanos / 1'000;
}

int SleeperCount() { return static_cast<int>(AlarmList::Instance().DeadlinesAhead().size()); }

bool WaitForSleepers(int count, std::chrono::milliseconds real_limit) {
  // A negative count becomes 0, which holds at once; cast directly it would turn into a huge
  // number and wait out the limit.
  return AlarmList::Instance().WaitForAhead(static_cast<size_t>(std::max(count, 0)), real_limit);
}

std::optional<TimePoint> NextDeadline() {
  const std::vector<TimePoint> deadlines = AlarmList::Instance().DeadlinesAhead();
  if (deadlines.empty()) return std::nullopt;
  return std::ranges::min(deadlines);
}

}  // namespace manual_time
}  // namespace os
