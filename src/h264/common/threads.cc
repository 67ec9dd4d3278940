/*
 * Runs a thread that sleeps on its event until Wake takes the counter from 1 to 0, then re-arms
 * the event and makes one DoWork pass. StopThread uses the same wake with `stop_` set, so the loop
 * ends instead of working. CZuziTaskThread stores a task under `task_lock_` before it wakes
 * itself, and the pass runs that task between the two sink calls.
 */
#include "h264/common/threads.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <system_error>

namespace h264 {

void CountingEvent::Reset(int count) {
  std::lock_guard lock(mutex);
  counter = count;
}

void ZuziCountDownAndSignal(CountingEvent& event) {
  // Signalled under the mutex: once it is released, the waiter may destroy the event.
  std::lock_guard lock(event.mutex);
  if (--event.counter <= 0) event.condition.notify_one();
}

void ZuziWaitCountZero(CountingEvent& event) {
  std::unique_lock lock(event.mutex);
  event.condition.wait(lock, [&] { return event.counter <= 0; });
}

void ZuziNameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void ZuziSleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int ZuziGetLogicalCpuCount() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

int CZuziThread::StartThread() {
  if (running_) return 0;
  stop_ = false;
  try {
    thread_ = std::thread(&CZuziThread::WorkLoop, this);
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  running_ = true;
  return 0;
}

void CZuziThread::StopThread() {
  if (!running_) return;
  {
    std::lock_guard lock(event_.mutex);
    stop_ = true;
  }
  Wake();
  thread_.join();
  running_ = false;
  // A Wake that arrives after the loop's last wait leaves the counter at 0 or less; without this
  // reset a restarted thread would begin with a pass that nobody asked for.
  event_.Reset(1);
}

void CZuziThread::WorkLoop() {
  ZuziNameCurrentThread(name_);
  while (WaitForWork()) DoWork();
}

// Waiting, testing and re-arming are one step under the mutex, so that no stop can be lost.
bool CZuziThread::WaitForWork() {
  std::unique_lock lock(event_.mutex);
  event_.condition.wait(lock, [this] { return event_.counter <= 0; });
  event_.counter = 1;
  return !stop_;
}

int CZuziTaskThread::AssignTask(IZuziTask* task) {
  {
    std::lock_guard lock(task_lock_);
    if (!running()) return -1;
    task_ = task;
  }
  Wake();
  return 0;
}

void CZuziTaskThread::DoWork() {
  std::lock_guard lock(task_lock_);
  if (sink_) sink_->OnTaskBegin(this, task_);
  if (task_) task_->RunTask();
  if (sink_) sink_->OnTaskEnd(this, task_);
  // OnTaskEnd may already have listed this worker as idle, but AssignTask blocks on the lock until
  // the pointer is cleared, so a newly assigned task is not wiped.
  task_ = nullptr;
}

}  // namespace h264
