/*
 * Runs modules and posted tasks on one thread that repeats RunStep(): run the due modules, drain
 * the tasks, then sleep until the earliest next run or a wake-up. Modules run with lock_ held,
 * tasks with it released. Start() attaches the modules before the first step, and Stop() detaches
 * them after the last.
 */
#include "realtime/common/process_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/time_utils.h"
#include "base/trace.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kLongestSleepMs = 60'000;

int64_t NextRunTime(Module& module, int64_t now_ms) {
  return now_ms + std::max<int64_t>(module.TimeToNextProcess(), 0);
}

}  // namespace

ProcessThreadImpl::ProcessThreadImpl(const char* name)
    : name_(name), thread_([this] { return RunStep(); }, name) {}

ProcessThreadImpl::~ProcessThreadImpl() { JoinThread(); }

void ProcessThreadImpl::Start() {
  if (thread_.IsRunning()) return;
  AttachAll(this);
  thread_.Start();
}

void ProcessThreadImpl::Stop() {
  if (!thread_.IsRunning()) return;
  JoinThread();
  AttachAll(nullptr);
}

void ProcessThreadImpl::JoinThread() {
  {
    std::scoped_lock lock(lock_);
    // Set before the wake-up, or the thread could wake, see no stop and sleep again for up to a
    // minute.
    stop_ = true;
  }
  wake_up_.Set();
  thread_.Stop();
  stop_ = false;
}

void ProcessThreadImpl::AttachAll(ProcessThread* thread) {
  std::scoped_lock lock(lock_);
  for (const Entry& entry : modules_) entry.module->AttachProcessThread(thread);
}

void ProcessThreadImpl::WakeUp(Module* module) {
  std::scoped_lock lock(lock_);
  for (Entry& entry : modules_) {
    if (entry.module == module) entry.next_run_ms = kAtOnce;
  }
  wake_up_.Set();
}

void ProcessThreadImpl::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  std::scoped_lock lock(lock_);
  tasks_.push_back(std::move(task));
  wake_up_.Set();
}

void ProcessThreadImpl::RegisterModule(Module* module, const rtc::Location& from) {
  // Attached before it is listed, so a running thread does not call Process() first.
  if (thread_.IsRunning()) module->AttachProcessThread(this);
  std::scoped_lock lock(lock_);
  modules_.push_back({module, from});
  wake_up_.Set();
}

void ProcessThreadImpl::UnregisterModule(Module* module) {
  {
    // Waits out a Process() in progress on the thread, which holds this lock; afterwards this
    // registration is not run again.
    std::scoped_lock lock(lock_);
    modules_.remove_if([module](const Entry& entry) { return entry.module == module; });
  }
  module->AttachProcessThread(nullptr);
}

bool ProcessThreadImpl::RunStep() {
  const rtc::TraceScope trace(kTraceCategory, "ProcessThreadImpl", {{"name", name_}});
  std::unique_lock lock(lock_);
  if (stop_) return false;
  const int64_t next_ms = RunDueModules();
  RunTasks(lock);
  lock.unlock();
  wake_up_.WaitUntil(os::TimePoint(std::chrono::milliseconds(next_ms)));
  return true;
}

int64_t ProcessThreadImpl::RunDueModules() {
  const int64_t now_ms = rtc::NowMillis();
  int64_t next_ms = now_ms + kLongestSleepMs;
  for (Entry& entry : modules_) {
    // An unscheduled module is first asked when it is due, and runs in this same pass if that is
    // now.
    if (entry.next_run_ms == kNotScheduled) entry.next_run_ms = NextRunTime(*entry.module, now_ms);
    if (entry.next_run_ms <= now_ms) {
      const rtc::TraceScope trace(
          kTraceCategory, "ModuleProcess",
          {{"function", entry.location.function_name()}, {"file", entry.location.file_and_line()}});
      entry.module->Process();
      // The clock is read again because Process() takes time: if it ends at 5030 and the module
      // wants 1000 ms more, the next run is at 6030.
      entry.next_run_ms = NextRunTime(*entry.module, rtc::NowMillis());
    }
    next_ms = std::min(next_ms, entry.next_run_ms);
  }
  return next_ms;
}

void ProcessThreadImpl::RunTasks(std::unique_lock<CriticalSection>& lock) {
  while (!tasks_.empty()) {
    std::unique_ptr<rtc::QueuedTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task->Run();
    // Destroyed while the lock is still free, so its destructor may post tasks too.
    task.reset();
    lock.lock();
  }
}

}  // namespace rtqos
