/*
 * Sleeps through the os layer and remembers the processor count.
 */
#include "base/system_wrappers.h"

#include "base/logging.h"
#include "os/clock.h"
#include "os/thread.h"

namespace rtmedia {

void SleepMs(int ms) { os::SleepFor(std::chrono::milliseconds(ms)); }

int CpuInfo::DetectNumberOfCores() {
  // A local static is initialised once even when threads arrive together, so the count is asked
  // for and logged once.
  static const int cores = [] {
    const std::optional<int> available = os::AvailableProcessorCount();
    if (!available) NEXO_LOG(LS_ERROR) << "Failed to get number of cores";
    NEXO_LOG(LS_INFO) << "Available number of cores: " << available.value_or(1);
    return available.value_or(1);
  }();
  return cores;
}

}  // namespace rtmedia
