// The queue and the pool of per-frame tasks of the algorithms that measure one frame at a time and
// hand out a result record that a consumer may keep across frames (the colour-range cut-out, the
// green screen, the person segmentation). At most one task is pending; a frame that arrives while
// one is pending is dropped. A task is reused only when its record's in-use counter is 0, so a
// record that a consumer holds is never overwritten: the pool then grows by one task.
//
// A Task is a Ref with a member `input` (SharedRef<AlgInputData>), a `GetResult()` that makes its
// record (an AlgResult) on first call, and a static `Create(Engine*)`. Push and Finish may be
// called from different threads (the frame thread queues, the algorithm's task thread finishes).

#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "effects/base/ref.h"
#include "vision/framework/alg_input.h"

namespace bellis::algorithm {

template <class Task>
class AlgTaskPool {
 public:
  // Where a task made because every other is busy joins the pool; idle tasks are looked for from
  // the front.
  enum class NewTaskAt { kBack, kFront };

  explicit AlgTaskPool(NewTaskAt new_task_at = NewTaskAt::kBack) : new_task_at_(new_task_at) {}

  // Takes an idle task (making one for `engine` when all are busy), gives it `input`, lets
  // `setup` copy the frame's settings into it, raises its record's counter and queues it. False,
  // with nothing changed, while a task is pending.
  template <class Setup>
  bool Push(Engine* engine, const SharedRef<AlgInputData>& input, Setup&& setup) {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) return false;
    SharedRef<Task> task = TakeIdle(engine);
    task->input = input;
    std::forward<Setup>(setup)(*task);
    task->GetResult()->IncInUseCount();
    pending_.push_back(std::move(task));
    return true;
  }

  // The pending task, or empty.
  SharedRef<Task> Front() const {
    std::lock_guard lock(mutex_);
    return pending_.empty() ? SharedRef<Task>() : pending_.front();
  }

  // Drops the task's input, lowers its record's counter and takes it off the queue.
  void Finish(const SharedRef<Task>& task) {
    std::lock_guard lock(mutex_);
    if (task) {
      task->input = nullptr;
      task->GetResult()->DecInUseCount();
    }
    if (!pending_.empty()) pending_.pop_front();
  }

  // Every task made so far.
  size_t GetPoolSize() const {
    std::lock_guard lock(mutex_);
    return pool_.size();
  }
  bool HasPending() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
  }

  void Clear() {
    std::deque<SharedRef<Task>> pending;
    std::list<SharedRef<Task>> pool;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
      pool.swap(pool_);
    }
  }

 private:
  SharedRef<Task> TakeIdle(Engine* engine) {
    for (const auto& task : pool_) {
      if (task->GetResult()->GetInUseCount() == 0) return task;
    }
    SharedRef<Task> task = Task::Create(engine);
    if (new_task_at_ == NewTaskAt::kFront) {
      pool_.push_front(task);
    } else {
      pool_.push_back(task);
    }
    return task;
  }

  const NewTaskAt new_task_at_;
  mutable std::mutex mutex_;
  std::deque<SharedRef<Task>> pending_;
  std::list<SharedRef<Task>> pool_;
};

}  // namespace bellis::algorithm
