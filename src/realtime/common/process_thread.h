#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "base/critical_section.h"
#include "base/event.h"
#include "base/location.h"
#include "base/platform_thread.h"
#include "base/task_queue.h"
#include "realtime/common/module.h"

namespace rtqos {

// A thread that runs each of its modules when that asks to be run, and one-off tasks in between.
// One owner starts, stops and registers; any thread may wake and post.
class ProcessThread {
 public:
  virtual ~ProcessThread() = default;

  // A stopped thread may be started again.
  virtual void Start() = 0;
  virtual void Stop() = 0;

  // Runs the module at once, whenever it had asked for.
  virtual void WakeUp(Module* module) = 0;
  // The task runs once and is deleted, whatever it returns.
  virtual void PostTask(std::unique_ptr<rtc::QueuedTask> task) = 0;

  virtual void RegisterModule(Module* module, const rtc::Location& from) = 0;
  // Waits for a run in progress.
  virtual void UnregisterModule(Module* module) = 0;
};

class ProcessThreadImpl final : public ProcessThread {
 public:
  // The name is a static text.
  explicit ProcessThreadImpl(const char* name);
  ~ProcessThreadImpl() override;

  void Start() override;
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void UnregisterModule(Module* module) override;

 private:
  static constexpr int64_t kNotScheduled = 0;
  static constexpr int64_t kAtOnce = -1;

  struct Entry {
    Module* module;
    rtc::Location location;
    int64_t next_run_ms = kNotScheduled;
  };

  bool RunStep();
  // Returns when the next one is due.
  int64_t RunDueModules();
  void RunTasks(std::unique_lock<CriticalSection>& lock);
  void AttachAll(ProcessThread* thread);
  void JoinThread();

  const char* const name_;
  CriticalSection lock_;  // Held while a module runs.
  rtc::Event wake_up_;
  std::list<Entry> modules_;
  std::deque<std::unique_ptr<rtc::QueuedTask>> tasks_;
  bool stop_ = false;
  rtc::PlatformThread thread_;
};

}  // namespace rtqos
