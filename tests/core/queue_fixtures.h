/*
 * Lets a test hold a task queue still while it fills it, and post plain data tasks to it.
 */
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "core/serial_task_queue.h"

namespace nexo::test {

// Occupies a queue with a running task from construction until `Open` or destruction.
class QueueGate {
 public:
  // Returns once the gate's task is running, so later tasks queue up behind it. The queue needs a
  // thread: run on the caller, the task would wait here for ever.
  explicit QueueGate(avcore::SerialTaskQueue& queue) {
    std::promise<void> entered;
    const std::future<void> running = entered.get_future();
    queue.Post(NEXO_FROM_HERE, "gate",
               [entered = std::move(entered), opened = opened_->get_future()]() mutable {
                 entered.set_value();
                 opened.wait();
               });
    running.wait();
  }

  // Destroying the promise unset also ends the wait, and a second call does nothing.
  void Open() { opened_.reset(); }

 private:
  std::unique_ptr<std::promise<void>> opened_ = std::make_unique<std::promise<void>>();
};

template <typename Body>
int PostData(avcore::SerialTaskQueue& queue, Body body) {
  return queue.PostTask(
      avcore::CoreTask::create(NEXO_FROM_HERE, "data", avcore::TaskKind::kData, std::move(body)));
}

}  // namespace nexo::test
