#include "vision/framework/alg_clock.h"

#include "effects/base/task_thread.h"
#include "os/clock.h"
#include "os/thread.h"

namespace bellis::algorithm {
namespace {

// How much higher than the thread that makes it a runner's thread sets its niceness: the work
// posted to it (a detector's network beside the frames, an analysis of the picture) gives way to
// the drawing and the encoding of the pictures whenever they want the processor, and runs on what
// they leave. At this niceness a thread that contends for a processor has about a tenth of it;
// the lowest priority (niceness 19, a seventh of that) would starve the networks on a busy machine,
// and with them the end of the engine, which waits for a step under way.
constexpr int kTaskNicenessAbove = 10;

class SystemClock : public AlgClock {
 public:
  int64_t NowUs() const override { return os::WallMicros(); }
};

class ThreadRunner : public AlgTaskRunner {
 public:
  explicit ThreadRunner(const std::string& name)
      : niceness_(os::CurrentThreadNiceness().value_or(0) + kTaskNicenessAbove), thread_(name) {}
  void Post(std::function<void()> task) override {
    thread_.Post([task = std::move(task), niceness = niceness_] {
      thread_local const bool lowered = os::SetCurrentThreadNiceness(niceness);
      static_cast<void>(lowered);
      task();
    });
  }
  size_t GetPendingCount() const override { return thread_.GetPendingCount(); }
  bool IsCurrent() const override { return thread_.IsCurrent(); }

 private:
  const int niceness_;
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
