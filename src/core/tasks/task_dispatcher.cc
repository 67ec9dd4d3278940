#include "core/tasks/task_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <utility>

#include "base/logging.h"
#include "os/clock.h"

namespace avcore {
namespace {

constexpr int kShortestWaitMs = 5;
constexpr int64_t kMaxBacklogMs = 3000;
constexpr char kNotRunning[] = "TaskBaseDispatcher state error, running is false";

// The one task that is posted for every run of a looper.
class LooperCoreTaskImpl final : public CoreTask {
 public:
  LooperCoreTaskImpl(const rtc::Location& location, std::function<void()> body)
      : CoreTask(location, "loop", TaskKind::kLooper), body_(std::move(body)) {}

  void Run() override {
    if (cancelled) return;
    body_();
    --pending_runs;
  }

  std::atomic<int> pending_runs = 0;  // Posted and not yet finished.
  std::atomic<bool> cancelled = false;

 private:
  const std::function<void()> body_;
};

}  // namespace

struct TaskBaseDispatcher::LooperInfo {
  void PostRun() const {
    ++task->pending_runs;
    if (queue->PostTask(task) != kOk) --task->pending_runs;
  }

  void PostOneRun(int64_t now_ms) {
    if (task->pending_runs > 0) {
      next_run_ms = now_ms + interval_ms;
      return;
    }
    PostRun();
    // Whole intervals, so that lateness does not accumulate.
    next_run_ms += (now_ms - next_run_ms + interval_ms - 1) / interval_ms * interval_ms;
  }

  void PostMissedRuns(int64_t now_ms) {
    for (; next_run_ms < now_ms; next_run_ms += interval_ms) {
      if (task->pending_runs * interval_ms > kMaxBacklogMs) {
        next_run_ms = now_ms + interval_ms;
        return;
      }
      PostRun();
    }
  }

  std::shared_ptr<SerialTaskQueue> queue;
  std::shared_ptr<LooperCoreTaskImpl> task;
  int64_t interval_ms;
  uint64_t id;
  int64_t next_run_ms;  // Dispatcher thread only, once registered.
  bool compensate;
};

TaskBaseDispatcher& TaskBaseDispatcher::Instance() {
  static auto* const instance = new TaskBaseDispatcher;  // An engine may outlive static objects.
  return *instance;
}

void TaskBaseDispatcher::Start() {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  if (++start_count_ != 1) return;
  {
    const std::lock_guard lock(mutex_);
    running_ = true;
  }
  thread_ = os::Thread("task_base_dispatcher", [this] { ThreadMain(); });
}

void TaskBaseDispatcher::Stop() {
  Loopers dropped;
  const std::lock_guard lifecycle(lifecycle_mutex_);
  if (--start_count_ != 0 || !thread_.joinable()) return;
  NEXO_LOG(LS_INFO) << "dispatcher stop begin";
  {
    const std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(loopers_);
    Wake();
  }
  thread_.Join();
  NEXO_LOG(LS_INFO) << "dispatcher stop end";
}

LooperHandle TaskBaseDispatcher::RegisterLoop(std::shared_ptr<SerialTaskQueue> queue,
                                              int interval_ms, std::function<void()> body,
                                              const rtc::Location& location, bool compensate) {
  if (!queue || interval_ms <= 0) {
    NEXO_LOG(LS_ERROR) << "register loop param err task_q=" << queue.get()
                       << ", loop_ms=" << interval_ms;
    return nullptr;
  }
  const auto task = std::make_shared<LooperCoreTaskImpl>(location, std::move(body));

  const std::lock_guard lock(mutex_);
  if (!running_) {
    NEXO_LOG(LS_ERROR) << kNotRunning;
    return nullptr;
  }
  // Tested under the lock: a queue that stops later finds this looper in `UnregisterQueue`.
  if (!queue->is_valid()) return nullptr;

  const uint64_t id = next_id_++;
  loopers_.push_back(std::make_shared<LooperInfo>(
      LooperInfo{queue, task, interval_ms, id, os::MonotonicMillis() + interval_ms, compensate}));
  looper_mini_wait_ms_ = std::min(looper_mini_wait_ms_, interval_ms);
  NEXO_LOG(LS_INFO) << "register loop task_q " << queue.get() << " loop_ms " << interval_ms
                    << " size " << loopers_.size() << "looper_mini_wait_ms_ "
                    << looper_mini_wait_ms_ << " comensate " << compensate << " succ";
  Wake();
  return std::make_shared<DispatcherLooperId>(DispatcherLooperId{id});
}

int TaskBaseDispatcher::UnregisterLoop(const SerialTaskQueue* queue, const LooperHandle& handle) {
  if (!queue || !handle) {
    NEXO_LOG(LS_ERROR) << "unregister loop param err task_q " << queue << " task id "
                       << handle.get();
    return kErrBadArgument;
  }
  std::shared_ptr<LooperInfo> dropped;
  const std::lock_guard lock(mutex_);
  if (!running_) {
    NEXO_LOG(LS_ERROR) << kNotRunning;
    return kErrWrongState;
  }
  const auto found = std::ranges::find_if(loopers_, [&](const auto& looper) {
    return looper->queue.get() == queue && looper->id == handle->id;
  });
  if (found == loopers_.end()) {
    NEXO_LOG(LS_ERROR) << "unregister loop task_q " << queue << " task_id " << handle->id
                       << " not find";
    return kErrNotFound;
  }
  NEXO_LOG(LS_INFO) << "unregister loop task_q " << queue << " task_id " << handle->id << " size "
                    << loopers_.size() << " succ";
  dropped = std::move(*found);
  dropped->task->cancelled = true;
  loopers_.erase(found);
  Wake();
  return kOk;
}

void TaskBaseDispatcher::UnregisterQueue(const SerialTaskQueue* queue) {
  const auto belongs_to_queue = [&](const auto& looper) { return looper->queue.get() == queue; };
  Loopers dropped;
  const std::lock_guard lock(mutex_);
  std::ranges::copy_if(loopers_, std::back_inserter(dropped), belongs_to_queue);
  std::erase_if(loopers_, belongs_to_queue);
  Wake();
}

void TaskBaseDispatcher::ThreadMain() {
  NEXO_LOG(LS_INFO) << "dispatcher start thread.id=" << os::CurrentThreadId();
  Loopers due;
  int64_t now_ms = os::MonotonicMillis();
  while (WaitForDueLoopers(now_ms, due)) {
    for (const auto& looper : due) {
      looper->compensate ? looper->PostMissedRuns(now_ms) : looper->PostOneRun(now_ms);
    }
    due.clear();
  }
}

bool TaskBaseDispatcher::WaitForDueLoopers(int64_t& now_ms, Loopers& due) {
  std::unique_lock lock(mutex_);
  const int period_ms = std::max(looper_mini_wait_ms_, kShortestWaitMs);
  const os::TimePoint deadline(std::chrono::milliseconds(now_ms + period_ms));
  wake_up_.WaitUntil(lock, deadline, [this] { return std::exchange(wake_requested_, false); });
  now_ms = os::MonotonicMillis();
  std::ranges::copy_if(loopers_, std::back_inserter(due),
                       [&](const auto& looper) { return looper->next_run_ms < now_ms; });
  return running_;
}

void TaskBaseDispatcher::Wake() {
  wake_requested_ = true;
  wake_up_.NotifyOne();
}

}  // namespace avcore
