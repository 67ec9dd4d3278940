#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/network_time/ntp_server_association.h"
#include "os/poller.h"
#include "os/thread.h"
#include "platform/app_lifecycle.h"

namespace diagnostics {

struct ClockEstimate {
  double offset = 0;    // Local minus true time, in seconds.
  double max_diff = 0;  // The most that this can be wrong by; 0 without an estimate.
};

// Asks time servers, on a thread of its own, how wrong the local clock is. It rests while the
// application is in the background, and stops for good when the application ends. Any thread may
// call.
class NetworkTimeClock {
 public:
  // Has effect only before the first `sharedNetworkTimeClock`. There are no servers by default.
  static void SetServers(std::vector<std::string> servers);
  // The process's clock; the first call starts it.
  static NetworkTimeClock& sharedNetworkTimeClock();

  // Now in milliseconds since 1900, from the device's clock.
  static double getNowTime() { return getCurrentNowTime() * 1000; }

  // Each server is "host" or "host:port". The lines of `hosts_file`, where it exists, replace the
  // list, except for empty ones and those that begin with a space or "#". Returns at once; without
  // servers it starts nothing.
  NetworkTimeClock(std::vector<std::string> servers, const std::filesystem::path& hosts_file);
  explicit NetworkTimeClock(std::vector<std::string> servers);
  ~NetworkTimeClock();
  NetworkTimeClock(const NetworkTimeClock&) = delete;
  NetworkTimeClock& operator=(const NetworkTimeClock&) = delete;

  // From the nearest of the servers that can be trusted; networkOffset and networkMaxDiff are its
  // two halves. Lets go of servers that cannot be trusted while more than eight are left.
  ClockEstimate networkEstimate();
  double networkOffset() { return networkEstimate().offset; }
  double networkMaxDiff() { return networkEstimate().max_diff; }
  // Unix seconds, corrected by networkOffset.
  double networkTime();

  void enableAssociations();
  void snoozeAssociations();
  void finishAssociations();

 private:
  void Run(const std::vector<std::string>& servers);
  void createAssociationsWithServers(const std::vector<std::string>& servers);
  os::TimePoint Exchange();
  void OnAppEvent(platform::AppEvent event);
  void ForEachAssociation(void (NtpServerAssociation::*action)());

  os::Poller poller_;
  std::atomic<bool> stopping_ = false;
  // The application has ended; no notice wakes the servers again. Events come one at a time.
  std::atomic<bool> terminated_ = false;
  std::mutex mutex_;
  std::list<NtpServerAssociation> associations_;
  platform::AppEventObserver observer_;
  os::Thread thread_;
};

// The walk behind networkEstimate: over the associations in order of dispersion, the smallest
// max_diff among the first eight that are active and trusted, with its offset. Drops those that are
// active but not trusted while more than eight are left.
ClockEstimate EstimateFromAssociations(std::list<NtpServerAssociation>& associations);

// The servers to ask: `servers`, or the lines of `hosts_file` where it exists, less empty ones and
// those that begin with a space or "#".
std::vector<std::string> ServersToAsk(std::vector<std::string> servers,
                                      const std::filesystem::path& hosts_file);

// The network time as Unix seconds, from the process's clock; every call is thread-safe.
double networkDate();
double threadsafeNetworkDate();
// `date` (Unix seconds) minus the network time, in seconds; without a date, the device's now.
double timeIntervalSinceNetworkDate(double date);
double timeIntervalSinceNetworkDate();

}  // namespace diagnostics
