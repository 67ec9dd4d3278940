/*
 * Asks the kernel afresh for each fact, through uname, sysfs, procfs and the list of interfaces.
 * Only the processor figure keeps state between calls: the last sample and the percentage worked
 * out from it, both guarded by one mutex.
 */
#include "platform/device_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

utsname Uname() {
  utsname names{};
  uname(&names);
  return names;
}

std::string FirmwareFact(const char* name) {
  std::string value;
  // If the file cannot be opened, getline leaves the value empty.
  std::getline(std::ifstream(std::filesystem::path("/sys/class/dmi/id") / name), value);
  return value;
}

// Processor time is real, so it is set against real time even where a test replaces the clock.
struct CpuSample {
  std::clock_t cpu_time = std::clock();
  std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();
};

constexpr std::chrono::milliseconds kShortestCpuInterval{100};

std::mutex g_cpu_mutex;
CpuSample g_last_cpu_sample;
float g_cpu_percent = 0;

}  // namespace

std::string SystemName() { return Uname().sysname; }
std::string SystemVersion() { return Uname().release; }
std::string MachineModel() { return Uname().machine; }
std::string DeviceProductName() { return FirmwareFact("product_name"); }
std::string DeviceVendor() { return FirmwareFact("sys_vendor"); }

bool IsNetworkReachable() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool reachable = false;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    const int family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    // Comparing both flags at once demands that the first is set and the second is not. An
    // interface can be listed without an address, hence the null check above.
    reachable |= (entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP &&
                 (family == AF_INET || family == AF_INET6);
  }
  freeifaddrs(interfaces);
  return reachable;
}

std::filesystem::path ExecutablePath() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

float ProcessCpuPercent() {
  const std::lock_guard lock(g_cpu_mutex);
  const CpuSample now;
  const std::chrono::duration<double> elapsed = now.taken - g_last_cpu_sample.taken;
  // A call that comes too soon keeps the old sample, so the interval goes on growing until it is
  // long enough to measure.
  if (elapsed >= kShortestCpuInterval) {
    const double used = static_cast<double>(now.cpu_time - g_last_cpu_sample.cpu_time);
    // 0.3 s of processor time over 0.2 s gives 150, as the threads' times add up.
    g_cpu_percent = static_cast<float>(100 * used / CLOCKS_PER_SEC / elapsed.count());
    g_last_cpu_sample = now;
  }
  return g_cpu_percent;
}

int64_t ProcessResidentBytes() {
  int64_t total_pages = 0;
  int64_t resident_pages = 0;
  std::ifstream("/proc/self/statm") >> total_pages >> resident_pages;
  // The kernel counts in pages; a failed read leaves 0.
  return resident_pages * sysconf(_SC_PAGESIZE);
}

}  // namespace platform
