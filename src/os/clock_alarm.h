#pragma once

#include <functional>
#include <optional>

#include "os/clock.h"

namespace os {

// Ties one blocking system call to the process clock. The blocked thread keeps an alarm on its
// stack, passes SystemTimeout() to the call, and is woken through `wake` when the clock reaches
// the deadline by other means than the passing of real time. `wake` runs on the thread that moves
// the clock, must not block, and must also work if it comes just before the call.
class ClockAlarm {
 public:
  ClockAlarm(TimePoint deadline, std::function<void()> wake);
  ~ClockAlarm();
  ClockAlarm(const ClockAlarm&) = delete;
  ClockAlarm& operator=(const ClockAlarm&) = delete;

  // How long to block in real time: zero once the deadline has passed, nothing for "until woken".
  std::optional<Duration> SystemTimeout() const;

 private:
  friend class AlarmList;

  const TimePoint deadline_;
  const std::function<void()> wake_;
};

}  // namespace os
