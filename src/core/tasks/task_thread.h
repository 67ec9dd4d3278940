// Where the tasks of a `SerialTaskQueue` run.

#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "os/thread.h"

namespace avbase {

// A queue, as its thread sees it.
class ThreadTaskInterface {
 public:
  virtual ~ThreadTaskInterface() = default;

  // Runs everything that is pending.
  virtual void Run() = 0;
};

// Any thread may call.
class TaskBaseThreadInterface {
 public:
  virtual ~TaskBaseThreadInterface() = default;

  // Stops for good, after the queue that is running now.
  virtual void Stop() = 0;
  // Has `queue` run soon, and keeps it alive while it runs. Returns 0, or -1 after `Stop`.
  virtual int Schedule(std::weak_ptr<ThreadTaskInterface> queue) = 0;
  // Forgets the pending requests of `queue`.
  virtual void RemoveQueue(const std::weak_ptr<ThreadTaskInterface>& queue) = 0;

  virtual void SetLoadStatistics(bool enabled) = 0;
  // The busy share of the time since the previous call, or -1 when nothing was measured.
  virtual int TakeLoadPercent() = 0;
};

// A named thread that sleeps until it is handed a queue.
//
// `Stop` joins the thread. When a task stops or even destroys the thread it runs on, the thread
// finishes that task on state it shares the ownership of, and then ends.
class TaskBaseFixedThread final : public TaskBaseThreadInterface {
 public:
  // Throws `std::system_error` if the thread cannot be created.
  explicit TaskBaseFixedThread(std::string name);
  ~TaskBaseFixedThread() override;

  void Stop() override;
  int Schedule(std::weak_ptr<ThreadTaskInterface> queue) override;
  void RemoveQueue(const std::weak_ptr<ThreadTaskInterface>& queue) override;
  void SetLoadStatistics(bool enabled) override;
  int TakeLoadPercent() override;

 private:
  struct State;

  static void ThreadMain(State& state);
  void RequestStop();

  const std::shared_ptr<State> state_;
  std::mutex join_mutex_;
  os::Thread thread_;
};

// Runs a queue at once on the thread that posted to it.
class TaskBaseNoThread final : public TaskBaseThreadInterface {
 public:
  void Stop() override {}
  int Schedule(std::weak_ptr<ThreadTaskInterface> queue) override;
  void RemoveQueue(const std::weak_ptr<ThreadTaskInterface>&) override {}
  void SetLoadStatistics(bool) override {}
  int TakeLoadPercent() override { return -1; }
};

}  // namespace avbase
