#pragma once

#include <atomic>
#include <concepts>
#include <utility>

#include "base/task_queue.h"

namespace rtqos {

// The one thread on which estimates are acted upon and the host hears from the engine. Any thread
// may give it work; what has not begun by the time of Stop() is dropped.
class WorkerQueue {
 public:
  template <std::invocable Task>
  void Post(Task task) {
    if (!running_) return;
    queue_.PostTask([this, task = std::move(task)] {
      if (running_) task();
    });
  }

  // Both wait for the queue, so the caller must hold no lock that a task may take.
  void Flush() { queue_.Flush(); }
  void Stop() {
    running_ = false;
    Flush();
  }

 private:
  std::atomic<bool> running_ = true;
  rtc::TaskQueue queue_{"rqse_call_worker_queue"};
};

}  // namespace rtqos
