#include "diagnostics/network_time/network_time_clock.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "base/logging.h"
#include "platform/device_info.h"

namespace diagnostics {
namespace {

// More servers than this are not consulted, and so the untrusted among them can be let go.
constexpr size_t kEnoughServers = 8;

struct Settings {
  std::mutex mutex;
  std::vector<std::string> servers;
};

Settings& GetSettings() {
  static auto* const settings = new Settings;
  return *settings;
}

std::filesystem::path HostsFileBesideProgram() {
  return platform::ExecutablePath().replace_filename("ntp.hosts");
}

}  // namespace

std::vector<std::string> ServersToAsk(std::vector<std::string> servers,
                                      const std::filesystem::path& hosts_file) {
  if (std::ifstream file(hosts_file); file) {
    servers.clear();
    for (std::string line; std::getline(file, line);) {
      servers.push_back(line.substr(0, line.find('\r')));
    }
  }
  std::erase_if(servers, [](const std::string& name) {
    return name.empty() || name.starts_with(' ') || name.starts_with('#');
  });
  return servers;
}

void NetworkTimeClock::SetServers(std::vector<std::string> servers) {
  const std::lock_guard lock(GetSettings().mutex);
  GetSettings().servers = std::move(servers);
}

// Never destroyed, so that a name lookup that hangs cannot hold up the end of the process.
NetworkTimeClock& NetworkTimeClock::sharedNetworkTimeClock() {
  const std::lock_guard lock(GetSettings().mutex);
  static auto* const clock = new NetworkTimeClock(GetSettings().servers);
  return *clock;
}

NetworkTimeClock::NetworkTimeClock(std::vector<std::string> servers)
    : NetworkTimeClock(std::move(servers), HostsFileBesideProgram()) {}

NetworkTimeClock::NetworkTimeClock(std::vector<std::string> servers,
                                   const std::filesystem::path& hosts_file)
    : observer_([this](platform::AppEvent event) { OnAppEvent(event); }) {
  servers = ServersToAsk(std::move(servers), hosts_file);
  if (!servers.empty()) thread_ = os::Thread("network_time", [this, servers] { Run(servers); });
}

NetworkTimeClock::~NetworkTimeClock() {
  stopping_ = true;
  poller_.WakeUp();
}

void NetworkTimeClock::Run(const std::vector<std::string>& servers) {
  createAssociationsWithServers(servers);
  while (!stopping_ && poller_.valid()) poller_.Wait(Exchange());
}

// Two names of one address make one association.
void NetworkTimeClock::createAssociationsWithServers(const std::vector<std::string>& servers) {
  std::map<std::string, os::FileDescriptor> sockets;
  for (const std::string& server : servers) {
    NtpServerAssociation::ConnectToEachAddress(server, sockets);
  }
  const std::lock_guard lock(mutex_);
  for (auto& [address, socket] : sockets) {
    poller_.Watch(socket.get(), {.read = true});
    associations_.emplace_back(address, std::move(socket));
  }
  if (!terminated_) {
    for (NtpServerAssociation& association : associations_) association.enable();
  }
}

// Takes one answer from each server, sends the queries that are due, and returns when the next is.
os::TimePoint NetworkTimeClock::Exchange() {
  const std::lock_guard lock(mutex_);
  os::TimePoint next = os::kNoDeadline;
  for (NtpServerAssociation& association : associations_) {
    if (association.ReceiveAnswer()) {
      NEXO_LOG(LS_VERBOSE) << "time server " << association.description();
    }
    if (association.next_query() <= os::Now()) association.queryTimeServer();
    next = std::min(next, association.next_query());
  }
  return next;
}

ClockEstimate EstimateFromAssociations(std::list<NtpServerAssociation>& associations) {
  associations.sort([](const NtpServerAssociation& a, const NtpServerAssociation& b) {
    return a.dispersion() < b.dispersion();
  });
  ClockEstimate best;
  size_t usable = 0;
  for (auto next = associations.begin(); next != associations.end() && usable < kEnoughServers;) {
    const auto association = next++;
    if (!association->active()) continue;
    if (association->trusty()) {
      if (usable++ == 0 || association->max_diff() < best.max_diff) {
        best = {association->offset(), association->max_diff()};
      }
    } else if (associations.size() > kEnoughServers) {
      NEXO_LOG(LS_INFO) << "Clock•Drop: [" << association->server() << "]";
      associations.erase(association);  // Its socket closes and leaves the poller.
    }
  }
  return best;
}

ClockEstimate NetworkTimeClock::networkEstimate() {
  const std::lock_guard lock(mutex_);
  return EstimateFromAssociations(associations_);
}

double NetworkTimeClock::networkTime() {
  return static_cast<double>(os::WallMicros()) / 1e6 - networkOffset();
}

void NetworkTimeClock::enableAssociations() { ForEachAssociation(&NtpServerAssociation::enable); }

void NetworkTimeClock::snoozeAssociations() { ForEachAssociation(&NtpServerAssociation::snooze); }

void NetworkTimeClock::finishAssociations() { ForEachAssociation(&NtpServerAssociation::finish); }

void NetworkTimeClock::OnAppEvent(platform::AppEvent event) {
  using enum platform::AppEvent;
  if (terminated_) return;
  switch (event) {
    case kWillEnterForeground:
      return enableAssociations();
    case kDidEnterBackground:
      return snoozeAssociations();
    case kWillTerminate:
      terminated_ = true;
      return finishAssociations();
    case kSignificantTimeChange:
      return ForEachAssociation(&NtpServerAssociation::ForgetOffsets);
    case kDidBecomeActive:
    case kWillResignActive:
      return;
  }
}

void NetworkTimeClock::ForEachAssociation(void (NtpServerAssociation::*action)()) {
  const std::lock_guard lock(mutex_);
  for (NtpServerAssociation& association : associations_) (association.*action)();
  poller_.WakeUp();
}

double networkDate() { return NetworkTimeClock::sharedNetworkTimeClock().networkTime(); }

double threadsafeNetworkDate() { return networkDate(); }

double timeIntervalSinceNetworkDate(double date) { return date - networkDate(); }

double timeIntervalSinceNetworkDate() {
  return timeIntervalSinceNetworkDate(static_cast<double>(os::WallMicros()) / 1e6);
}

}  // namespace diagnostics
