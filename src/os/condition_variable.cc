#include "os/condition_variable.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "os/clock_alarm.h"

namespace os {

// Built on a futex rather than a std::condition_variable so that the clock can wake a waiter
// without taking the waiter's mutex.

void ConditionVariable::NotifyOne() { Notify(1); }

void ConditionVariable::NotifyAll() { Notify(INT_MAX); }

void ConditionVariable::Notify(int thread_count) {
  if (waiters_ == 0) return;
  ++generation_;
  syscall(SYS_futex, &generation_, FUTEX_WAKE_PRIVATE, thread_count, nullptr, nullptr, 0);
}

void ConditionVariable::Block(uint32_t generation, TimePoint deadline) {
  const ClockAlarm alarm(deadline, [this] { NotifyAll(); });
  const std::optional<Duration> timeout = alarm.SystemTimeout();
  if (timeout == Duration::zero()) return;

  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t nanos = timeout.value_or(Duration::zero()).count();
  const timespec limit = {.tv_sec = nanos / kNanosPerSecond, .tv_nsec = nanos % kNanosPerSecond};
  syscall(SYS_futex, &generation_, FUTEX_WAIT_PRIVATE, generation, timeout ? &limit : nullptr,
          nullptr, 0);
}

}  // namespace os
