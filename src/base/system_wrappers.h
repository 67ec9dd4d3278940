#pragma once

#include <memory>
#include <shared_mutex>

#include "base/event.h"

// The operating system's services in the form the audio device and the real-time stack take them.
// Any thread.
namespace rtmedia {

// Sleeps on the process clock.
void SleepMs(int ms);

class CpuInfo {
 public:
  // Asks the system once; 1 if it does not tell.
  static int DetectNumberOfCores();
};

// An automatic-reset event that starts clear.
class EventWrapper {
 public:
  enum class Result { kSignalled = 1, kTimeout = 3 };

  static std::unique_ptr<EventWrapper> Create() { return std::make_unique<EventWrapper>(); }

  bool Set() {
    event_.Set();
    return true;
  }
  Result Wait(int timeout_ms) {
    return event_.Wait(timeout_ms) ? Result::kSignalled : Result::kTimeout;
  }

 private:
  rtc::Event event_;
};

// Held with std::unique_lock by writers and std::shared_lock by readers.
using RWLockWrapper = std::shared_mutex;

}  // namespace rtmedia
