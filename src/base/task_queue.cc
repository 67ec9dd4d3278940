/*
 * Runs tasks on one thread from a deque of due tasks, fed by a multimap of delayed ones sorted by
 * time. One mutex guards both, and MoveDueTasks() carries tasks from the map to the deque. The
 * worker sleeps until the earliest delay or a notification, and runs each task with the lock
 * released.
 */
#include "base/task_queue.h"

#include <algorithm>
#include <future>
#include <tuple>

#include "base/checks.h"

namespace rtc {
namespace {

constexpr int kNicenessStep = 5;

thread_local TaskQueue* t_current_queue = nullptr;

}  // namespace

TaskQueue::TaskQueue(std::string name, Priority priority) {
  // thread_ is the last member, so the others are already built when the new thread uses them.
  const int error = thread_.Start(name, [this, priority] { Run(priority); });
  NEXO_CHECK_EQ(error, 0) << "cannot start task queue " << name;
}

TaskQueue::~TaskQueue() {
  NEXO_CHECK(!IsCurrent());
  {
    const std::lock_guard lock(mutex_);
    // Must come before active_ is cleared, since MoveDueTasks() moves nothing after that.
    MoveDueTasks();
    active_ = false;
  }
  changed_.NotifyOne();
  thread_.Join();
  delayed_.clear();
}

TaskQueue* TaskQueue::Current() { return t_current_queue; }

void TaskQueue::PostTask(std::unique_ptr<QueuedTask> task) {
  const std::lock_guard lock(mutex_);
  if (!active_ || !task) return;
  // Delayed tasks whose time has passed go ahead of the new one, which keeps the order of falling
  // due.
  MoveDueTasks();
  due_.push_back(std::move(task));
  changed_.NotifyOne();
}

TaskQueue::DelayedTaskId TaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task,
                                                    int64_t delay_ms) {
  const std::lock_guard lock(mutex_);
  const DelayedTaskId id = ++last_delayed_id_;
  if (!active_ || !task) return id;
  delayed_.emplace(os::Now() + std::chrono::milliseconds(delay_ms), Delayed{id, std::move(task)});
  changed_.NotifyOne();
  return id;
}

void TaskQueue::CancelDelayedTask(DelayedTaskId id) {
  std::unique_ptr<QueuedTask> dropped;  // Destroyed outside the lock, for it may post.
  {
    const std::lock_guard lock(mutex_);
    const auto entry = std::ranges::find_if(
        delayed_, [id](const auto& waiting) { return waiting.second.id == id; });
    if (entry == delayed_.end()) return;
    dropped = std::move(entry->second.task);
    delayed_.erase(entry);
  }
  changed_.NotifyOne();
}

void TaskQueue::Flush() {
  NEXO_CHECK(!IsCurrent());
  std::promise<void> done;
  const std::future<void> flushed = done.get_future();
  // If the closed queue refuses the task, destroying it breaks the promise, and that ends the wait
  // as well.
  PostTask([done = std::move(done)]() mutable { done.set_value(); });
  flushed.wait();
}

void TaskQueue::Run(Priority priority) {
  t_current_queue = this;
  if (priority != Priority::kNormal) {
    os::SetCurrentThreadNiceness(priority == Priority::kHigh ? -kNicenessStep : kNicenessStep);
  }
  while (std::unique_ptr<QueuedTask> task = WaitForTask()) {
    // The task may already be queued again or gone, so its pointer is let go without being
    // touched.
    if (!task->Run()) std::ignore = task.release();
  }
}

std::unique_ptr<QueuedTask> TaskQueue::WaitForTask() {
  std::unique_lock lock(mutex_);
  for (MoveDueTasks(); due_.empty(); MoveDueTasks()) {
    // Checked only when nothing is due, so a closing queue is drained first.
    if (!active_) return nullptr;
    changed_.WaitUntil(lock, delayed_.empty() ? os::kNoDeadline : delayed_.begin()->first);
  }
  std::unique_ptr<QueuedTask> task = std::move(due_.front());
  due_.pop_front();
  return task;
}

void TaskQueue::MoveDueTasks() {
  while (active_ && !delayed_.empty() && delayed_.begin()->first <= os::Now()) {
    due_.push_back(std::move(delayed_.extract(delayed_.begin()).mapped().task));
  }
}

}  // namespace rtc
