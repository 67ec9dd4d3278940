#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/location.h"
#include "core/serial_task_queue.h"
#include "os/condition_variable.h"
#include "os/thread.h"

namespace avcore {

struct DispatcherLooperId {
  uint64_t id = 0;
};

// The one thread that times the loopers of every engine. It runs no looper itself: it posts each
// run to the looper's queue when it is due by the process clock. Any thread may call.
class TaskBaseDispatcher {
 public:
  static TaskBaseDispatcher& Instance();

  // The thread runs from the first `Start` to the matching last `Stop`, which drops all loopers.
  void Start();
  void Stop();

  // A looper keeps `queue` alive. Without `compensate` it has at most one run pending and skips
  // the periods it misses; with it, they are run late. Returns null for a bad argument, or when
  // the dispatcher is not running.
  LooperHandle RegisterLoop(std::shared_ptr<SerialTaskQueue> queue, int interval_ms,
                            std::function<void()> body, const rtc::Location& location,
                            bool compensate);
  // Returns `kOk`, `kErrBadArgument`, `kErrWrongState` when not running, or `kErrNotFound`.
  int UnregisterLoop(const SerialTaskQueue* queue, const LooperHandle& handle);
  void UnregisterQueue(const SerialTaskQueue* queue);

 private:
  struct LooperInfo;
  using Loopers = std::vector<std::shared_ptr<LooperInfo>>;

  static constexpr int kInitialWaitMs = 40;

  TaskBaseDispatcher() = default;

  void ThreadMain();
  // Sleeps until one period after the pass at `now_ms`, updates `now_ms` and collects the loopers
  // that are due. Returns false once stopped.
  bool WaitForDueLoopers(int64_t& now_ms, Loopers& due);
  void Wake();  // With `mutex_` held.

  // Held for the whole of `Start` and `Stop`, the join included.
  std::mutex lifecycle_mutex_;
  int start_count_ = 0;
  os::Thread thread_;

  // Guards the members below it. Never held while a task is posted or a looper is destroyed.
  std::mutex mutex_;
  os::ConditionVariable wake_up_;
  bool running_ = false;
  bool wake_requested_ = false;
  Loopers loopers_;
  uint64_t next_id_ = 1;
  int looper_mini_wait_ms_ = kInitialWaitMs;  // The shortest interval ever registered.
};

}  // namespace avcore
