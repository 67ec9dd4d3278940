/*
 * Runs posted closures on one thread, first in, first out. The queue and the stop flag share one
 * mutex, and a condition variable wakes the loop when either changes. Destruction sets the flag,
 * empties the queue and joins.
 */
#include "effects/base/task_thread.h"

#include <future>
#include <memory>

#include "os/thread.h"

namespace bellis {

// thread_ is declared last, so the mutex, queue and flag exist before Loop starts.
QueueTaskThread::QueueTaskThread(std::string name)
    : name_(std::move(name)), thread_([this] { Loop(); }) {}

QueueTaskThread::~QueueTaskThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void QueueTaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void QueueTaskThread::RunAndWait(const std::function<void()>& task) {
  // Waiting here for an item queued behind the running one would never end.
  if (IsCurrent()) {
    task();
    return;
  }
  // The promise travels with the item, so an item dropped by the destructor releases the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Post([&task, done] {
    task();
    done->set_value();
  });
  finished.wait();
}

size_t QueueTaskThread::GetPendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void QueueTaskThread::Loop() {
  os::SetCurrentThreadName(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the item runs, so that it can itself Post.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace bellis
