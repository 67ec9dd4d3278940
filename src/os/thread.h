#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Levels of the first-in-first-out real-time policy, which most users are not allowed to use.
enum class ThreadPriority { kLow = 1, kNormal = 2, kHigh = 3, kHighest = 4, kRealtime = 5 };

// Every thread of the library starts here: it takes its name, runs the start hook and then its
// body. Destroying or assigning over a started thread joins it. One owner at a time.
class Thread {
 public:
  Thread() = default;
  // Starts at once. Throws std::system_error if the system refuses, as std::thread does.
  Thread(std::string name, std::function<void()> body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Returns 0 or an errno value. A stack size of 0 takes the system's default.
  [[nodiscard]] int Start(std::string name, std::function<void()> body, size_t stack_bytes = 0);

  // Whether the thread was started and has been neither joined nor detached.
  bool joinable() const { return handle_.has_value(); }
  // Whether the caller is this thread. The body may ask only if it was begun with Start().
  bool IsCurrent() const;

  // Does nothing unless joinable. A thread that joins itself is detached instead.
  void Join();
  void Detach();

  // Returns whether the system granted it.
  bool SetPriority(ThreadPriority priority);

 private:
  std::optional<pthread_t> handle_;
  uint64_t serial_ = 0;
};

// Installs a function that each thread started from now on runs before its body; null removes it.
// What the hook sets up for its thread is best owned by a thread_local object.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);

// The system keeps the first 15 characters.
void SetCurrentThreadName(std::string_view name);
std::string CurrentThreadName();
bool SetCurrentThreadPriority(ThreadPriority priority);
// Shifts the calling thread's share of the processor under the ordinary policy: lower is more.
// Returns whether the system granted it.
bool SetCurrentThreadNiceness(int niceness);
// The calling thread's niceness; nothing if the system does not tell.
std::optional<int> CurrentThreadNiceness();

// The kernel's numbers, as debuggers and `top` show them.
int CurrentThreadId();
int CurrentProcessId();
bool IsMainThread();

// The processors this process may run on; nothing if the system does not tell.
std::optional<int> AvailableProcessorCount();
// Their numbers, in order; empty if the system does not tell.
std::vector<int> AvailableProcessors();
// The processor the calling thread runs on now, or -1.
int CurrentProcessor();
// Moves the calling thread onto `processor` and lets it run on all the processors it might before:
// where it starts, not where it must stay, so that threads started together begin apart in place of
// waiting for the system to spread them. Returns whether the move was made.
bool StartCurrentThreadOn(int processor);

}  // namespace os
