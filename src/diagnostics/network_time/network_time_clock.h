#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/network_time/ntp_server_association.h"
#include "os/file_descriptor.h"
#include "os/poller.h"
#include "os/thread.h"
#include "platform/app_lifecycle.h"

namespace diagnostics {

// Asks time servers, on a thread of its own, how wrong the local clock is. It rests while the
// application is in the background. Any thread may call.
class NetworkTimeClock {
 public:
  struct Estimate {
    double offset = 0;    // Local minus true time, in seconds.
    double max_diff = 0;  // The most that this can be wrong by; 0 without an estimate.
  };

  // Each server is "host" or "host:port". A file "ntp.hosts" beside the executable, with one on
  // each line, replaces the list. Returns at once; without servers it starts nothing.
  explicit NetworkTimeClock(std::vector<std::string> servers);
  ~NetworkTimeClock();

  // From the nearest of the servers that can be trusted.
  Estimate networkOffset();

  void enableAssociations();
  void snoozeAssociations();

 private:
  struct Peer {
    NtpServerAssociation association;
    os::FileDescriptor socket;
  };

  void Run(const std::vector<std::string>& servers);
  void createAssociationsWithServers(const std::vector<std::string>& servers);
  os::TimePoint Exchange();
  void OnAppEvent(platform::AppEvent event);
  void ForEachAssociation(void (NtpServerAssociation::*action)());

  os::Poller poller_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::list<Peer> peers_;
  platform::AppEventObserver observer_;
  os::Thread thread_;
};

}  // namespace diagnostics
