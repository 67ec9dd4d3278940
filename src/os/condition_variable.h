#pragma once

#include <atomic>
#include <cstdint>

#include "os/clock.h"

namespace os {

// A condition variable whose time-outs run on the process clock. Use it in place of
// std::condition_variable wherever a wait has a limit. `Lock` is anything with lock() and
// unlock(), held by the caller. Notifying costs no system call while nobody waits.
class ConditionVariable {
 public:
  void NotifyOne();
  void NotifyAll();

  // Returns false if the deadline has passed. May wake without cause, like the standard one.
  template <typename Lock>
  bool WaitUntil(Lock& lock, TimePoint deadline) {
    ++waiters_;
    const uint32_t generation = generation_;
    lock.unlock();
    Block(generation, deadline);
    --waiters_;
    lock.lock();
    return deadline == kNoDeadline || Now() < deadline;
  }

  // These return the last value of `ready`.
  template <typename Lock, typename Predicate>
  bool WaitUntil(Lock& lock, TimePoint deadline, Predicate ready) {
    while (!ready()) {
      if (!WaitUntil(lock, deadline)) return ready();
    }
    return true;
  }

  template <typename Lock, typename Predicate>
  bool WaitFor(Lock& lock, Duration timeout, Predicate ready) {
    return WaitUntil(lock, Now() + timeout, ready);
  }

  template <typename Lock, typename Predicate>
  void Wait(Lock& lock, Predicate ready) {
    WaitUntil(lock, kNoDeadline, ready);
  }

 private:
  void Notify(int thread_count);
  // Sleeps unless a notification has come since `generation` was read.
  void Block(uint32_t generation, TimePoint deadline);

  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace os
