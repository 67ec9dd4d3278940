#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "os/thread.h"

namespace rtc {

using os::CurrentThreadId;
using os::ThreadPriority;

inline void NameCurrentThread(std::string_view name) { os::SetCurrentThreadName(name); }

// A thread that calls its run function again and again, until that returns false or Stop() is
// called. The function does its own waiting. Started and stopped by one thread at a time.
class PlatformThread {
 public:
  explicit PlatformThread(std::function<bool()> run, std::string name = {});
  ~PlatformThread() { Stop(); }

  // Aborts if the system refuses a thread. A stopped thread may be started again.
  void Start();
  // Waits for the call in progress. Does nothing unless started.
  void Stop();
  bool IsRunning() const { return thread_.joinable(); }

  // Asks for real-time scheduling; returns whether the system granted it.
  bool SetPriority(ThreadPriority priority) { return thread_.SetPriority(priority); }

 private:
  void Run();

  const std::function<bool()> run_;
  const std::string name_;
  std::atomic<bool> stop_flag_{false};
  os::Thread thread_;
};

}  // namespace rtc
