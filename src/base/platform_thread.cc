#include "base/platform_thread.h"

#include <utility>

#include "base/checks.h"

namespace rtc {
namespace {

constexpr size_t kStackBytes = 1024 * 1024;

}  // namespace

PlatformThread::PlatformThread(std::function<bool()> run, std::string name)
    : run_(std::move(run)), name_(name.empty() ? "rtmedia" : std::move(name)) {}

void PlatformThread::Start() {
  const int error = thread_.Start(name_, std::bind_front(&PlatformThread::Run, this), kStackBytes);
  NEXO_CHECK_EQ(error, 0) << "cannot start thread " << name_;
}

void PlatformThread::Stop() {
  if (!thread_.joinable()) return;
  NEXO_CHECK(!thread_.IsCurrent());
  NEXO_CHECK(!stop_flag_.exchange(true)) << "stopped from two threads at once";
  thread_.Join();
  stop_flag_ = false;
}

void PlatformThread::Run() {
  while (run_()) {
    if (stop_flag_) return;
  }
}

}  // namespace rtc
