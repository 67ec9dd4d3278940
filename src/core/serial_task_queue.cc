#include "core/serial_task_queue.h"

#include <iterator>

#include "base/checks.h"
#include "base/logging.h"
#include "core/tasks/task_dispatcher.h"
#include "os/clock.h"
#include "os/condition_variable.h"

namespace avcore {
namespace {

constexpr int64_t kDropWarningIntervalMs = 2000;

// Marks the end of what a flush waits for. A marker that is thrown away unrun releases its waiter
// too, since a promise that is destroyed makes its future ready.
class FlushCoreTaskImpl final : public CoreTask {
 public:
  explicit FlushCoreTaskImpl(const rtc::Location& location)
      : CoreTask(location, "flush_task", TaskKind::kFlush) {}

  std::future<void> GetFuture() { return reached_.get_future(); }
  void Run() override { reached_.set_value(); }

 private:
  std::promise<void> reached_;
};

std::shared_ptr<avbase::TaskBaseThreadInterface> ChooseThread(
    const std::string& name, ThreadMode mode,
    std::shared_ptr<avbase::TaskBaseThreadInterface> external_thread) {
  if (mode == ThreadMode::kOwnThread) return std::make_shared<avbase::TaskBaseFixedThread>(name);
  if (mode == ThreadMode::kNoThread) return std::make_shared<avbase::TaskBaseNoThread>();
  NEXO_CHECK(external_thread);
  return external_thread;
}

// Moves all of `from` to the end of `to`.
template <typename Tasks>
void MoveAll(Tasks& from, Tasks& to) {
  std::ranges::move(from, std::back_inserter(to));
  from.clear();
}

}  // namespace

std::shared_ptr<SerialTaskQueue> SerialTaskQueue::Create(
    std::string name, ThreadMode mode,
    std::shared_ptr<avbase::TaskBaseThreadInterface> external_thread,
    std::shared_ptr<TaskQueueMonitor> monitor) {
  return std::shared_ptr<SerialTaskQueue>(
      new SerialTaskQueue(std::move(name), mode, std::move(external_thread), std::move(monitor)));
}

SerialTaskQueue::SerialTaskQueue(std::string name, ThreadMode mode,
                                 std::shared_ptr<avbase::TaskBaseThreadInterface> external_thread,
                                 std::shared_ptr<TaskQueueMonitor> monitor)
    : name_(std::move(name)),
      thread_mode_(mode),
      monitor_(monitor ? std::move(monitor) : std::make_shared<TaskQueueMonitor>()),
      thread_(ChooseThread(name_, mode, std::move(external_thread))) {
  NEXO_LOG(LS_INFO) << "SerialTaskQueue create: this=" << this << ", thread=" << thread_.get()
                    << ", name=" << name_;
}

int SerialTaskQueue::PostTask(std::shared_ptr<CoreTask> task) {
  if (!task) return kErrBadArgument;
  task->post_time_us_.store(os::MonotonicMicros(), std::memory_order_relaxed);
  const bool is_data = task->kind() == TaskKind::kData;
  Fifo& fifo = is_data ? data_ : commands_;

  std::unique_lock lock(mutex_);
  if (!is_valid_) return kErrWrongState;
  if (!is_data) monitor_->CountPosted(TrafficClass::kCommand);
  if (std::ssize(fifo.tasks) >= fifo.limit) {
    CountDrop(task->name(), task->location(), fifo);
    return kErrFailed;
  }
  (flushing_ ? fifo.held_back : fifo.tasks).push_back(std::move(task));
  if (std::exchange(scheduled_, true) && thread_mode_ != ThreadMode::kNoThread) return kOk;
  lock.unlock();
  return Schedule();
}

int SerialTaskQueue::RefuseDataIfFull(const rtc::Location& location) {
  const std::lock_guard lock(mutex_);
  if (!is_valid_) return kErrWrongState;
  if (std::ssize(data_.tasks) < data_.limit) return kOk;
  CountDrop("data", location, data_);
  return kErrFailed;
}

void SerialTaskQueue::CountDrop(const char* name, const rtc::Location& location, Fifo& fifo) {
  ++fifo.drop_count;
  const int64_t now_ms = os::MonotonicMillis();
  if (fifo.last_warning_ms && now_ms - *fifo.last_warning_ms <= kDropWarningIntervalMs) return;
  fifo.last_warning_ms = now_ms;
  NEXO_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_ << fifo.overflow_text << fifo.limit
                     << ", drop task:" << name << "-" << location.ToString() << ", total drop "
                     << fifo.drop_count;
}

int SerialTaskQueue::Schedule() {
  // The task just posted may release the last other reference before the thread returns here.
  const auto self = shared_from_this();
  return thread_->Schedule(self);
}

void SerialTaskQueue::Run() {
  // Without a thread, a task that posts comes back here; the running batch will take the new task.
  if (IsCurrent()) return;
  const std::lock_guard lock(run_mutex_);
  running_thread_ = std::this_thread::get_id();
  RunPendingTasks(/*clear_scheduled=*/true);
  running_thread_ = std::thread::id();
}

void SerialTaskQueue::RunPendingTasks(bool clear_scheduled) {
  while (const auto task = TakeNextTask(clear_scheduled)) {
    // A flush marker only reports that the tasks before it are done.
    const bool gated = gate_.begin != nullptr && task->kind() != TaskKind::kFlush;
    if (gated && !gate_.begin()) {
      if (task->discard_callback_) task->discard_callback_();
      continue;
    }
    const int64_t start_us = os::MonotonicMicros();
    task->Run();
    const int64_t end_us = os::MonotonicMicros();
    if (gated) gate_.end();
    monitor_->RecordTaskRun(end_us - start_us, end_us, *task);
  }
}

std::shared_ptr<CoreTask> SerialTaskQueue::TakeNextTask(bool clear_scheduled) {
  const std::lock_guard lock(mutex_);
  Tasks& tasks = commands_.tasks.empty() ? data_.tasks : commands_.tasks;
  if (tasks.empty()) {
    if (clear_scheduled) scheduled_ = false;
    return nullptr;
  }
  auto task = std::move(tasks.front());
  tasks.pop_front();
  // Data counts itself, and a flush marker was never counted as posted.
  if (task->kind() != TaskKind::kData && task->kind() != TaskKind::kFlush) {
    monitor_->CountRun(TrafficClass::kCommand);
  }
  return task;
}

void SerialTaskQueue::InvokeInternal(const rtc::Location& location,
                                     const std::function<void()>& body) {
  if (!is_valid_) {
    NEXO_LOG(LS_ERROR) << "in SerialTaskQueue::InvokeInternal, state error, is_valid_=0";
  } else if (IsCurrent()) {
    InvokeInline(body);
  } else {
    InvokeAndWait(location, body);
  }
}

void SerialTaskQueue::InvokeInline(const std::function<void()>& body) {
  monitor_->CountPosted(TrafficClass::kCommand);
  const int64_t start_us = os::MonotonicMicros();
  body();
  monitor_->CountRun(TrafficClass::kCommand);
  monitor_->AddCost(os::MonotonicMicros() - start_us);
}

void SerialTaskQueue::InvokeAndWait(const rtc::Location& location,
                                    const std::function<void()>& body) {
  // A task stays queued when the thread refuses to wake, and must not touch `body` after its
  // caller has given up. Whoever claims the call first decides. The audio threads call every 10 ms,
  // so the end costs one private futex wake at most; the task's reference keeps the call alive
  // until that wake is done.
  struct Call {
    void End() {
      {
        const std::lock_guard lock(mutex);
        ended = true;
      }
      ended_signal.NotifyOne();
    }
    void AwaitEnd() {
      std::unique_lock lock(mutex);
      ended_signal.Wait(lock, [this] { return ended; });
    }

    std::atomic<bool> claimed = false;
    std::mutex mutex;
    os::ConditionVariable ended_signal;
    bool ended = false;
  };
  const auto call = std::make_shared<Call>();

  auto task = CoreTask::create(location, "invoke", TaskKind::kInvoke, [call, &body] {
    if (call->claimed.exchange(true)) return;
    body();
    call->End();
  });
  task->SetDiscardCallback([call] { call->End(); });
  if (PostTask(std::move(task)) == kOk || call->claimed.exchange(true)) call->AwaitEnd();
}

LooperHandle SerialTaskQueue::StartLooperTask(int interval_ms, std::function<void()> body,
                                              const rtc::Location& location) {
  return TaskBaseDispatcher::Instance().RegisterLoop(shared_from_this(), interval_ms,
                                                     std::move(body), location,
                                                     /*compensate=*/false);
}

int SerialTaskQueue::StopLooperTask(const LooperHandle& looper) {
  return TaskBaseDispatcher::Instance().UnregisterLoop(this, looper);
}

void SerialTaskQueue::Flush(bool commands, bool data) {
  if (!commands && !data) return;
  const bool is_current = IsCurrent();

  std::unique_lock lock(mutex_);
  if (flushing_ && is_current) {
    // The flush in progress waits for this very task, so help it along rather than wait for it.
    lock.unlock();
    RunPendingTasks(/*clear_scheduled=*/false);
    return;
  }
  flush_ended_.wait(lock, [this] { return !flushing_; });
  flushing_ = true;
  const bool has_tasks = !commands_.tasks.empty() || !data_.tasks.empty();
  std::future<void> markers[2];
  if (has_tasks) {
    markers[0] = BeginFlush(commands_, commands);
    markers[1] = BeginFlush(data_, data);
  }
  lock.unlock();

  if (is_current) {
    RunPendingTasks(/*clear_scheduled=*/false);
  } else if (has_tasks) {
    for (const auto& marker : markers) {
      if (marker.valid()) marker.wait();
    }
  } else {
    WaitCurrentTaskExit();
  }
  EndFlush();
}

std::future<void> SerialTaskQueue::BeginFlush(Fifo& fifo, bool chosen) {
  if (!chosen) {
    MoveAll(fifo.tasks, fifo.held_back);
    return {};
  }
  const auto marker = std::make_shared<FlushCoreTaskImpl>(NEXO_FROM_HERE);
  marker->post_time_us_ = os::MonotonicMicros();
  fifo.tasks.push_back(marker);
  return marker->GetFuture();
}

void SerialTaskQueue::EndFlush() {
  std::unique_lock lock(mutex_);
  for (Fifo* fifo : {&commands_, &data_}) {
    MoveAll(fifo->tasks, fifo->held_back);
    fifo->tasks.swap(fifo->held_back);
  }
  flushing_ = false;
  flush_ended_.notify_all();
  if (commands_.tasks.empty() && data_.tasks.empty()) return;
  if (std::exchange(scheduled_, true)) return;
  lock.unlock();
  Schedule();
}

void SerialTaskQueue::ClearDataTasks() {
  Tasks dropped;
  const std::lock_guard lock(mutex_);
  dropped.swap(data_.tasks);
}

void SerialTaskQueue::Stop() {
  const auto self = shared_from_this();  // A discarded task may hold the last other reference.
  if (!DiscardAllTasks()) {
    NEXO_LOG(LS_ERROR) << "serial task queue stop, is_stopped_ is true, this=" << this;
    return;
  }
  TaskBaseDispatcher::Instance().UnregisterQueue(this);
  thread_->RemoveQueue(self);
  if (thread_mode_ == ThreadMode::kOwnThread) thread_->Stop();
  WaitCurrentTaskExit();
  NEXO_LOG(LS_INFO) << "serial task queue stop success: this=" << this;
}

bool SerialTaskQueue::DiscardAllTasks() {
  Tasks commands;
  Tasks data;
  {
    const std::lock_guard lock(mutex_);
    if (!is_valid_.exchange(false)) return false;
    NEXO_LOG(LS_INFO) << "serial task queue stop begine: this=" << this
                      << ", thread=" << thread_.get() << ",command_size=" << commands_.tasks.size()
                      << ", data_size=" << data_.tasks.size();
    MoveAll(commands_.tasks, commands);
    MoveAll(commands_.held_back, commands);
    MoveAll(data_.tasks, data);
    MoveAll(data_.held_back, data);
  }
  for (const auto& task : commands) {
    if (task->discard_callback_) task->discard_callback_();
  }
  return true;
}

void SerialTaskQueue::WaitCurrentTaskExit() {
  if (IsCurrent()) {
    NEXO_LOG(LS_ERROR) << "call WaitCurrentTaskExit in task queue thread , will dead lock!!!";
    return;
  }
  const std::lock_guard lock(run_mutex_);
}

int SerialTaskQueue::CommandTaskCount() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(commands_.tasks.size());
}

int SerialTaskQueue::DataTaskCount() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(data_.tasks.size());
}

}  // namespace avcore
