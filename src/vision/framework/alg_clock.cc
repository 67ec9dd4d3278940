#include "vision/framework/alg_clock.h"

#include "effects/base/task_thread.h"
#include "os/clock.h"
#include "os/thread.h"

namespace bellis::algorithm {
namespace {

// The niceness of a runner's thread: the lowest priority of the ordinary policy, so that the work
// posted to it (a detector's network beside the frames, an analysis of the picture) gives way to
// the drawing and the encoding of the pictures whenever they want the processor, and runs on
// what they leave.
constexpr int kTaskNiceness = 19;

class SystemClock : public AlgClock {
 public:
  int64_t NowUs() const override { return os::WallMicros(); }
};

class ThreadRunner : public AlgTaskRunner {
 public:
  explicit ThreadRunner(const std::string& name) : thread_(name) {}
  void Post(std::function<void()> task) override {
    thread_.Post([task = std::move(task)] {
      thread_local const bool lowered = os::SetCurrentThreadNiceness(kTaskNiceness);
      static_cast<void>(lowered);
      task();
    });
  }
  size_t GetPendingCount() const override { return thread_.GetPendingCount(); }
  bool IsCurrent() const override { return thread_.IsCurrent(); }

 private:
  QueueTaskThread thread_;
};

}  // namespace

std::shared_ptr<AlgClock> SystemAlgClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

AlgTaskRunnerFactory ThreadAlgTaskRunnerFactory() {
  return [](const std::string& name) -> std::unique_ptr<AlgTaskRunner> {
    return std::make_unique<ThreadRunner>(name);
  };
}

}  // namespace bellis::algorithm
