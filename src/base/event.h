#pragma once

#include <mutex>

#include "os/clock.h"
#include "os/condition_variable.h"

namespace rtc {

inline constexpr int kWaitForever = -1;

// A flag that threads can wait for, with time-outs on the process clock. An automatic-reset event
// is cleared by the wait it ends. A waiter may destroy the event as soon as its wait has returned.
class Event {
 public:
  Event() = default;
  Event(bool manual_reset, bool initially_signalled)
      : manual_reset_(manual_reset), signalled_(initially_signalled) {}

  void Set();
  void Reset();

  // These return false on time-out.
  bool Wait(int timeout_ms = kWaitForever) { return WaitUntil(os::DeadlineAfterMs(timeout_ms)); }
  bool WaitUntil(os::TimePoint deadline);

 private:
  std::mutex event_mutex_;
  os::ConditionVariable event_cond_;
  const bool manual_reset_ = false;
  bool signalled_ = false;
};

}  // namespace rtc
