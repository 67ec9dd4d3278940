#include "platform/main_queue.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <utility>

#include "base/task_queue.h"
#include "os/clock.h"

namespace platform {
namespace {

// Never destroyed, so that posting stays safe while the process exits.
class MainQueue {
 public:
  static MainQueue& Get() {
    static auto* const queue = new MainQueue;
    return *queue;
  }

  // Returns what names a delayed task for Cancel(), or 0 for one that is due at once.
  rtc::TaskQueue::DelayedTaskId Post(std::function<void()> task, std::chrono::milliseconds delay) {
    auto unless_exiting = [this, task = std::move(task)] {
      const std::lock_guard lock(running_);
      if (!exiting_) task();
    };
    if (delay.count() > 0) return queue_.PostDelayedTask(std::move(unless_exiting), delay.count());
    queue_.PostTask(std::move(unless_exiting));
    return 0;
  }

  void Cancel(rtc::TaskQueue::DelayedTaskId id) {
    if (id != 0) queue_.CancelDelayedTask(id);
  }

  bool IsCurrent() const { return queue_.IsCurrent(); }

 private:
  MainQueue() {
    std::atexit([] {
      Get().exiting_ = true;
      const std::lock_guard wait_for_running_task(Get().running_);
    });
  }

  std::recursive_mutex running_;  // A task may itself call exit().
  std::atomic<bool> exiting_ = false;
  rtc::TaskQueue queue_{"main_queue"};
};

}  // namespace

void PostToMainQueue(std::function<void()> task, std::chrono::milliseconds delay) {
  MainQueue::Get().Post(std::move(task), delay);
}

uint64_t PostWithdrawableToMainQueue(std::function<void()> task, std::chrono::milliseconds delay) {
  return MainQueue::Get().Post(std::move(task), delay);
}

void WithdrawFromMainQueue(uint64_t id) { MainQueue::Get().Cancel(id); }

void RunOnMainQueue(const std::function<void()>& task) {
  if (IsOnMainQueue()) return task();
  // The promise ends with the posted task, whether that ran or was dropped.
  auto promise = std::make_shared<std::promise<void>>();
  const std::future<void> ended = promise->get_future();
  PostToMainQueue([&task, promise = std::move(promise)] { task(); });
  ended.wait();
}

bool IsOnMainQueue() { return MainQueue::Get().IsCurrent(); }

struct MainQueueTimer::State : std::enable_shared_from_this<State> {
  State(std::chrono::milliseconds interval, std::function<void()> tick)
      : interval(interval), tick(std::move(tick)) {}

  // Needs `mutex`.
  void ScheduleAt(os::TimePoint due) {
    pending = MainQueue::Get().Post(
        [weak = weak_from_this(), due] {
          if (const auto self = weak.lock()) self->Fire(due);
        },
        std::chrono::ceil<std::chrono::milliseconds>(due - os::Now()));
  }

  void Fire(os::TimePoint due) {
    const std::lock_guard lock(mutex);
    if (cancelled) return;
    // Ticks keep to their grid, and those that were missed are skipped.
    if (interval.count() > 0) ScheduleAt(due + ((os::Now() - due) / interval + 1) * interval);
    tick();
  }

  // Withdraws the next tick from the main queue, so that a timer that has ended leaves nothing
  // there to wake it.
  void Cancel() {
    const std::lock_guard lock(mutex);
    cancelled = true;
    MainQueue::Get().Cancel(std::exchange(pending, 0));
  }

  const std::chrono::milliseconds interval;
  const std::function<void()> tick;
  std::recursive_mutex mutex;  // Held during a tick.
  bool cancelled = false;
  rtc::TaskQueue::DelayedTaskId pending = 0;  // The next tick while it waits.
};

MainQueueTimer::MainQueueTimer(std::chrono::milliseconds first_delay,
                               std::chrono::milliseconds interval, std::function<void()> tick)
    : state_(std::make_shared<State>(interval, std::move(tick))) {
  const std::lock_guard lock(state_->mutex);
  state_->ScheduleAt(os::Now() + first_delay);
}

MainQueueTimer::~MainQueueTimer() { state_->Cancel(); }

}  // namespace platform
