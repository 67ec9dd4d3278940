// The time and the threads of the algorithm engine, behind interfaces that tests replace: a clock
// read by the engine and its algorithms, and the task runner that an asynchronous algorithm posts
// its work to.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bellis::algorithm {

// Any thread.
class AlgClock {
 public:
  virtual ~AlgClock() = default;
  // System-clock microseconds (what the usage statistics take).
  virtual int64_t NowUs() const = 0;
  int64_t NowMs() const { return NowUs() / 1000; }
};

// The system clock (the process's wall clock, which tests of the whole process can also drive).
std::shared_ptr<AlgClock> SystemAlgClock();

// A serial queue of work items. Its destructor drops the items not started and waits for the
// running one; it is never destroyed from its own thread.
class AlgTaskRunner {
 public:
  virtual ~AlgTaskRunner() = default;
  // Any thread.
  virtual void Post(std::function<void()> task) = 0;
  // Items posted and not yet started.
  virtual size_t GetPendingCount() const = 0;
  // True on the runner's own thread.
  virtual bool IsCurrent() const = 0;
};

using AlgTaskRunnerFactory = std::function<std::unique_ptr<AlgTaskRunner>(const std::string& name)>;

// Runners over a thread of their own (bellis::QueueTaskThread), which runs its items below the
// priority of the thread that made the runner (the frames' thread), at a niceness 10 higher.
AlgTaskRunnerFactory ThreadAlgTaskRunnerFactory();

}  // namespace bellis::algorithm
