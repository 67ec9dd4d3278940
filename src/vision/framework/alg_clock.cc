#include "vision/framework/alg_clock.h"

#include "effects/base/task_thread.h"
#include "os/clock.h"

namespace bellis::algorithm {
namespace {

class SystemClock : public AlgClock {
 public:
  int64_t NowUs() const override { return os::WallMicros(); }
};

class ThreadRunner : public AlgTaskRunner {
 public:
  explicit ThreadRunner(const std::string& name) : thread_(name) {}
  void Post(std::function<void()> task) override { thread_.Post(std::move(task)); }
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
