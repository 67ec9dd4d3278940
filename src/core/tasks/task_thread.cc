/*
 * Runs scheduled queues one after another on a dedicated thread, or directly in the caller for the
 * variant without a thread. `Schedule` appends a weak reference to the wake list and signals; the
 * thread takes the front entry, releases the mutex and runs the queue if it still exists. A stop
 * clears the list, lets the current run finish and ends the loop. Load is measured by splitting
 * the thread's time into alternating idle and busy spans.
 */
#include "core/tasks/task_thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/logging.h"
#include "core/result_codes.h"
#include "os/clock.h"
#include "os/condition_variable.h"

namespace avbase {

// Owned jointly by the thread object and the thread's own lambda. The loop must touch nothing but
// this, since a task may destroy the thread object while the loop is still running.
struct TaskBaseFixedThread::State {
  explicit State(std::string name) : name(std::move(name)) {}

  // Sleeps until a queue is scheduled and takes it. Returns false once stopped.
  bool WaitForQueue(std::weak_ptr<ThreadTaskInterface>& queue) {
    std::unique_lock lock(mutex);
    wake_up.Wait(lock, [this] { return !running || !wake_list.empty(); });
    // Checked before the list, so a stop wins over entries still waiting.
    if (!running) return false;
    queue = std::move(wake_list.front());
    wake_list.pop_front();
    return true;
  }

  // Adds the time since the previous span ended to `total_us`.
  void EndSpan(std::atomic<int64_t>& total_us) {
    if (!load_statistics) return;
    const int64_t now_us = os::MonotonicMicros();
    // The end of one span is the start of the next, leaving no gap. From a start of 1000, a call
    // at 1600 adds 600 and moves the start to 1600.
    total_us += now_us - span_start_us.exchange(now_us);
  }

  const std::string name;
  std::atomic<int> thread_id = 0;

  std::mutex mutex;
  // Wakes with one private futex call, and with none while the thread is busy.
  os::ConditionVariable wake_up;
  // Weak, so a waiting request does not keep its queue alive. A queue scheduled twice is listed
  // twice.
  std::deque<std::weak_ptr<ThreadTaskInterface>> wake_list;
  bool running = true;

  std::atomic<bool> load_statistics = false;
  std::atomic<int64_t> span_start_us = 0;
  std::atomic<int64_t> busy_us = 0;
  std::atomic<int64_t> idle_us = 0;
};

TaskBaseFixedThread::TaskBaseFixedThread(std::string name)
    : state_(std::make_shared<State>(std::move(name))),
      thread_(state_->name, [state = state_] { ThreadMain(*state); }) {}

TaskBaseFixedThread::~TaskBaseFixedThread() { RequestStop(); }

void TaskBaseFixedThread::Stop() {
  RequestStop();
  // A thread cannot join itself, so a call from one of its own tasks only requests the stop. It
  // also keeps off `join_mutex_`, which another caller may hold while waiting for this very task.
  if (os::CurrentThreadId() != state_->thread_id) {
    const std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) {
      NEXO_LOG(LS_INFO) << "TaskBaseFixedThread::Stop(). this=" << this
                        << ", name=" << state_->name;
      thread_.Join();
      return;
    }
  }
  NEXO_LOG(LS_ERROR) << "TaskBasePoolThread::PoolThread::Stop() fail. this=" << this
                     << ", name=" << state_->name << ", thread handler=" << &thread_
                     << ", thread_id_=" << state_->thread_id
                     << ", now thread id=" << os::CurrentThreadId();
}

int TaskBaseFixedThread::Schedule(std::weak_ptr<ThreadTaskInterface> queue) {
  {
    const std::lock_guard lock(state_->mutex);
    // Tested under the same lock as the push, so nothing enters the list after `RequestStop` has
    // cleared it.
    if (!state_->running) return avcore::kErrFailed;
    state_->wake_list.push_back(std::move(queue));
  }
  state_->wake_up.NotifyOne();
  return avcore::kOk;
}

void TaskBaseFixedThread::RemoveQueue(const std::weak_ptr<ThreadTaskInterface>& queue) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->wake_list, [&](const auto& entry) {
    // Neither ordering before the other means the same owner. This also matches a queue that has
    // already expired, where `lock` would yield only null. A run already taken off the list is not
    // affected.
    return !entry.owner_before(queue) && !queue.owner_before(entry);
  });
}

void TaskBaseFixedThread::SetLoadStatistics(bool enabled) {
  // Set before the flag, or the first span could reach back to an old start time.
  state_->span_start_us = os::MonotonicMicros();
  state_->load_statistics = enabled;
}

int TaskBaseFixedThread::TakeLoadPercent() {
  const int64_t busy_us = state_->busy_us.exchange(0);
  const int64_t total_us = busy_us + state_->idle_us.exchange(0);
  // Only finished spans count, so a thread that slept or ran throughout gives -1. Busy 300000 and
  // idle 700000 give 30.
  if (!state_->load_statistics || total_us <= 0) return -1;
  return static_cast<int>(busy_us * 100 / total_us);
}

void TaskBaseFixedThread::ThreadMain(State& state) {
  state.thread_id = os::CurrentThreadId();
  std::weak_ptr<ThreadTaskInterface> next;
  while (state.WaitForQueue(next)) {
    state.EndSpan(state.idle_us);
    // `queue` may be the last owner by the time `Run` returns; it is then destroyed here, within
    // the busy span.
    if (const auto queue = next.lock()) queue->Run();
    state.EndSpan(state.busy_us);
  }
  NEXO_LOG(LS_INFO) << "thread this=" << &state << ", name=" << state.name << " is stop compleate.";
}

void TaskBaseFixedThread::RequestStop() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->wake_list.clear();
  }
  state_->wake_up.NotifyOne();
}

int TaskBaseNoThread::Schedule(std::weak_ptr<ThreadTaskInterface> queue) {
  // An expired queue is skipped and still reported as `kOk`.
  if (const auto alive = queue.lock()) alive->Run();
  return avcore::kOk;
}

}  // namespace avbase
