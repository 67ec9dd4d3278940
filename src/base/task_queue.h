#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "os/clock.h"
#include "os/condition_variable.h"
#include "os/thread.h"

namespace rtc {

class QueuedTask {
 public:
  virtual ~QueuedTask() = default;
  // True has the queue delete the task. False means that the task has taken charge of its own
  // life, for instance by posting itself again.
  virtual bool Run() = 0;
};

template <std::invocable Closure>
class ClosureTask final : public QueuedTask {
 public:
  explicit ClosureTask(Closure closure) : closure_(std::move(closure)) {}

  bool Run() override {
    closure_();
    return true;
  }

 private:
  Closure closure_;
};

// Runs tasks one at a time on a thread of its own, in the order in which they fall due. Delays are
// measured on the process clock. Any thread may post.
class TaskQueue {
 public:
  enum class Priority { kNormal = 0, kHigh = 1, kLow = 2 };

  explicit TaskQueue(std::string name, Priority priority = Priority::kNormal);
  // Runs the tasks that are already due and drops the others, with any that those post. Must not be
  // called from one of the queue's own tasks.
  ~TaskQueue();

  // The queue whose task the caller is running, or null.
  static TaskQueue* Current();
  bool IsCurrent() const { return Current() == this; }

  // Names a delayed task while it waits, so that its poster may withdraw it; never 0.
  using DelayedTaskId = uint64_t;

  void PostTask(std::unique_ptr<QueuedTask> task);
  DelayedTaskId PostDelayedTask(std::unique_ptr<QueuedTask> task, int64_t delay_ms);
  // Drops a delayed task that has not yet fallen due, so that it neither runs nor keeps the
  // queue's thread waiting for its time. One that has fallen due is left to run.
  void CancelDelayedTask(DelayedTaskId id);

  template <std::invocable Closure>
  void PostTask(Closure closure) {
    PostTask(std::make_unique<ClosureTask<Closure>>(std::move(closure)));
  }
  template <std::invocable Closure>
  DelayedTaskId PostDelayedTask(Closure closure, int64_t delay_ms) {
    return PostDelayedTask(std::make_unique<ClosureTask<Closure>>(std::move(closure)), delay_ms);
  }

  // Waits until the tasks that are due have run. Not from one of them.
  void Flush();

 private:
  void Run(Priority priority);
  // Null once the queue is closed and drained.
  std::unique_ptr<QueuedTask> WaitForTask();
  void MoveDueTasks();

  std::mutex mutex_;
  os::ConditionVariable changed_;
  std::deque<std::unique_ptr<QueuedTask>> due_;
  struct Delayed {
    DelayedTaskId id;
    std::unique_ptr<QueuedTask> task;
  };
  std::multimap<os::TimePoint, Delayed> delayed_;
  DelayedTaskId last_delayed_id_ = 0;
  bool active_ = true;
  os::Thread thread_;
};

}  // namespace rtc
