/*
 * Sets, clears and waits for a flag guarded by one mutex.
 */
#include "base/event.h"

namespace rtc {

void Event::Set() {
  const std::lock_guard lock(event_mutex_);
  signalled_ = true;
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying the event,
  // while the condition variable is still in use here.
  event_cond_.NotifyAll();
}

void Event::Reset() {
  const std::lock_guard lock(event_mutex_);
  signalled_ = false;
}

bool Event::WaitUntil(os::TimePoint deadline) {
  std::unique_lock lock(event_mutex_);
  if (!event_cond_.WaitUntil(lock, deadline, [this] { return signalled_; })) return false;
  if (!manual_reset_) signalled_ = false;
  return true;
}

}  // namespace rtc
