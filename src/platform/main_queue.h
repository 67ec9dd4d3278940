// The library's main queue: one process-wide serial queue, on a thread of our own, for work that
// belongs to no plugin. Callable from any thread. Tasks that have not begun when the process exits
// never run.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

void PostToMainQueue(std::function<void()> task, std::chrono::milliseconds delay = {});

// As PostToMainQueue; while the task waits for its delay, WithdrawFromMainQueue with the returned
// id takes it off the queue, so that it leaves nothing there to wake it. A task due at once gives
// 0, which withdraws nothing.
uint64_t PostWithdrawableToMainQueue(std::function<void()> task, std::chrono::milliseconds delay);
void WithdrawFromMainQueue(uint64_t id);

// Runs `task` on the main queue and waits for it; inline when already there.
void RunOnMainQueue(const std::function<void()>& task);

bool IsOnMainQueue();

// Calls `tick` on the main queue after `first_delay` and then every `interval` (once, if that is
// zero), for as long as the object lives. The destructor waits for a tick in progress on another
// thread, so do not run it under a lock that `tick` takes. A tick may destroy its own timer.
class MainQueueTimer {
 public:
  MainQueueTimer(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval,
                 std::function<void()> tick);
  ~MainQueueTimer();
  MainQueueTimer(const MainQueueTimer&) = delete;
  MainQueueTimer& operator=(const MainQueueTimer&) = delete;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace platform
