// The threads under the encoder's worker pool: a counting event, a thread that does one pass of
// work each time it is woken, and the worker that runs one task per pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "h264/common/task.h"

namespace h264 {

using CZuziLock = std::mutex;

// Signalled while `counter` is 0 or less. The waiter may destroy it as soon as its wait returns.
struct CountingEvent {
  // Arms the event for `count` signals.
  void Reset(int count);

  std::mutex mutex;
  std::condition_variable condition;
  int counter = 1;  // Guarded by `mutex`.
};

void ZuziCountDownAndSignal(CountingEvent& event);
void ZuziWaitCountZero(CountingEvent& event);

void ZuziNameCurrentThread(const char* name);
void ZuziSleepMs(int milliseconds);
// The processors that this process may run on; 1 when the system does not tell.
int ZuziGetLogicalCpuCount();

// Signals that arrive before a pass begins collapse into that pass; any number of signals during
// a pass cause exactly one more. One owner starts and stops it; any thread may wake it. A derived
// class stops the thread in its own destructor, while DoWork can still be called.
class CZuziThread {
 public:
  explicit CZuziThread(const char* name) : name_(name) {}
  virtual ~CZuziThread() { StopThread(); }

  // Returns 0 (also when the thread is already running) or the system's error number.
  int StartThread();
  // Lets a pass in progress finish and joins the thread, which can then be started again.
  void StopThread();
  void Wake() { ZuziCountDownAndSignal(event_); }
  bool running() const { return running_; }

 protected:
  virtual void DoWork() = 0;

 private:
  void WorkLoop();
  bool WaitForWork();

  const char* const name_;
  CountingEvent event_;
  bool stop_ = false;  // Guarded by the event's mutex.
  std::atomic<bool> running_ = false;
  std::thread thread_;
};

class CZuziTaskThread;

// Called on the worker's thread around each pass; neither may assign a task to that worker.
class IZuziTaskThreadSink {
 public:
  virtual ~IZuziTaskThreadSink() = default;
  virtual void OnTaskBegin(CZuziTaskThread* worker, IZuziTask* task) = 0;
  virtual void OnTaskEnd(CZuziTaskThread* worker, IZuziTask* task) = 0;
};

class CZuziTaskThread final : public CZuziThread {
 public:
  explicit CZuziTaskThread(IZuziTaskThreadSink* sink)
      : CZuziThread("CZuziTaskThread"), sink_(sink) {}
  ~CZuziTaskThread() override { StopThread(); }

  // Waits for a task in progress. Returns 0, or -1 when the thread is not running.
  int AssignTask(IZuziTask* task);

 private:
  void DoWork() override;

  IZuziTaskThreadSink* const sink_;
  CZuziLock task_lock_;  // Held while a task is assigned or run.
  IZuziTask* task_ = nullptr;
};

}  // namespace h264
