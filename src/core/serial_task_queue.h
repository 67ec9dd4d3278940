#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/location.h"
#include "core/result_codes.h"
#include "core/tasks/core_task.h"
#include "core/tasks/task_queue_monitor.h"
#include "core/tasks/task_thread.h"

namespace avcore {

struct DispatcherLooperId;
// Names a running looper. Dropping the handle does not stop it.
using LooperHandle = std::shared_ptr<DispatcherLooperId>;

enum class ThreadMode {
  kExternal = 0,  // On the thread object that the creator passes in.
  kOwnThread = 1,
  kNoThread = 2,  // At once, on the posting thread.
  kShared = 3,    // As kExternal.
};

// Runs named tasks one after another. Commands overtake data, so a plugin with a backlog of frames
// still answers its engine at once. Both FIFOs are bounded and refuse the newest task rather than
// block the poster.
//
// Any thread may call, the queue's own included. Two queues must not invoke into each other from
// their tasks. The owner calls `Stop` before it destroys what the tasks use.
class SerialTaskQueue final : public avbase::ThreadTaskInterface,
                              public std::enable_shared_from_this<SerialTaskQueue> {
 public:
  static constexpr int kDataLimit = 256;
  static constexpr int kCommandLimit = 100'000;

  // `name` also names the queue's own thread. Without a `monitor` the queue makes one.
  static std::shared_ptr<SerialTaskQueue> Create(
      std::string name, ThreadMode mode = ThreadMode::kOwnThread,
      std::shared_ptr<avbase::TaskBaseThreadInterface> external_thread = nullptr,
      std::shared_ptr<TaskQueueMonitor> monitor = nullptr);

  // Returns `kOk`, `kErrFailed` if the FIFO is full or the thread has stopped, or `kErrWrongState`
  // after `Stop`.
  int PostTask(std::shared_ptr<CoreTask> task);
  // What `PostTask` would answer a data task from `location` now if it refused one: `kErrFailed`
  // for a full FIFO, counted and logged as that refusal, or `kErrWrongState` after `Stop`. `kOk`
  // where there is room, which a later `PostTask` may no longer find. For a poster that would
  // otherwise make a copy only to see it refused.
  int RefuseDataIfFull(const rtc::Location& location);

  // Posts `body` as a command. `name` must be a string literal.
  template <typename Body>
  int Post(const rtc::Location& location, const char* name, Body&& body) {
    return PostTask(CoreTask::create(location, name, TaskKind::kInvoke, std::forward<Body>(body)));
  }

  // Runs `body` on the queue and waits for it; runs it inline when called from one of the queue's
  // tasks. On a stopped or full queue it returns without running anything.
  void InvokeInternal(const rtc::Location& location, const std::function<void()>& body);

  // `InvokeInternal` that returns what `body` returns, or `fallback` if it did not run.
  template <typename Body, typename Result = std::decay_t<std::invoke_result_t<Body>>>
  Result InvokeOr(const rtc::Location& location, std::type_identity_t<Result> fallback,
                  Body&& body) {
    InvokeInternal(location, [&] { fallback = body(); });
    return fallback;
  }

  // For a `body` that returns nothing or a result code; the code is `kErrWrongState` if it did not
  // run.
  template <typename Body>
  auto Invoke(const rtc::Location& location, Body&& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      InvokeInternal(location, std::ref(body));
    } else {
      static_assert(std::is_same_v<std::invoke_result_t<Body>, int>, "use InvokeOr");
      return InvokeOr(location, kErrWrongState, body);
    }
  }

  // Runs `body` as a command every `interval_ms`, skipping the periods it misses, until
  // `StopLooperTask` or `Stop`. Returns null if the interval is not positive, the queue has
  // stopped or no micro core exists.
  LooperHandle StartLooperTask(int interval_ms, std::function<void()> body,
                               const rtc::Location& location = {});
  // A run that is already queued is skipped. Returns as `TaskBaseDispatcher::UnregisterLoop`.
  int StopLooperTask(const LooperHandle& looper);

  // Returns when the tasks now pending in the chosen FIFOs have run. All other tasks are held
  // back until then.
  void Flush(bool commands, bool data);
  void ClearDataTasks();

  // Discards what is pending, releases the callers waiting in `InvokeInternal` and ends the
  // loopers. Waits for the running task, unless that task is the caller.
  void Stop();
  // Waits until the running batch of tasks has ended.
  void WaitCurrentTaskExit();

  // Brackets each task, so that something outside can hold tasks back: a task runs only when
  // `begin` returns true, and then `end` follows it; otherwise it is discarded. Set before the
  // first task is posted.
  struct TaskGate {
    bool (*begin)() = nullptr;
    void (*end)() = nullptr;
  };
  void SetTaskGate(TaskGate gate) { gate_ = gate; }

  // Whether the caller is one of this queue's tasks.
  bool IsCurrent() const { return running_thread_.load() == std::this_thread::get_id(); }
  // False from `Stop` on.
  bool is_valid() const { return is_valid_; }
  int CommandTaskCount() const;
  int DataTaskCount() const;

  const std::string& name() const { return name_; }
  ThreadMode thread_mode() const { return thread_mode_; }
  TaskQueueMonitor& monitor() const { return *monitor_; }

 private:
  using Tasks = std::deque<std::shared_ptr<CoreTask>>;

  struct Fifo {
    const int limit;
    const char* const overflow_text;
    Tasks tasks = {};
    Tasks held_back = {};  // During a flush.
    uint32_t drop_count = 0;
    std::optional<int64_t> last_warning_ms = {};
  };

  SerialTaskQueue(std::string name, ThreadMode mode,
                  std::shared_ptr<avbase::TaskBaseThreadInterface> external_thread,
                  std::shared_ptr<TaskQueueMonitor> monitor);

  void Run() override;
  void RunPendingTasks(bool clear_scheduled);
  std::shared_ptr<CoreTask> TakeNextTask(bool clear_scheduled);
  int Schedule();
  void CountDrop(const char* name, const rtc::Location& location, Fifo& fifo);
  void InvokeInline(const std::function<void()>& body);
  void InvokeAndWait(const rtc::Location& location, const std::function<void()>& body);
  std::future<void> BeginFlush(Fifo& fifo, bool chosen);
  void EndFlush();
  // Makes the queue invalid and empties it. Returns false if it was invalid already.
  bool DiscardAllTasks();

  const std::string name_;
  const ThreadMode thread_mode_;
  const std::shared_ptr<TaskQueueMonitor> monitor_;
  const std::shared_ptr<avbase::TaskBaseThreadInterface> thread_;

  // Guards the members below it. Never held while a task runs or is destroyed.
  mutable std::mutex mutex_;
  Fifo commands_{kCommandLimit, "command task queue is too long than "};
  Fifo data_{kDataLimit, ",data task queue is too long than "};
  bool scheduled_ = false;  // The thread has been asked to run, and has not yet run dry.
  bool flushing_ = false;
  std::condition_variable flush_ended_;
  std::atomic<bool> is_valid_ = true;  // Also read without the lock.

  TaskGate gate_;
  std::mutex run_mutex_;  // Held for a whole batch.
  std::atomic<std::thread::id> running_thread_;
};

}  // namespace avcore
