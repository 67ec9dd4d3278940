#include "diagnostics/network_time/network_time_clock.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

#include "base/logging.h"
#include "platform/device_info.h"

namespace diagnostics {
namespace {

constexpr char kNtpPort[] = "123";
// More servers than this are not consulted, and so the untrusted among them can be let go.
constexpr size_t kEnoughServers = 8;

std::vector<std::string> ServersToAsk(std::vector<std::string> servers) {
  if (std::ifstream file(platform::ExecutablePath().replace_filename("ntp.hosts")); file) {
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

// Adds a socket for each of the server's addresses, under that address. They are connected, so that
// nobody else's datagrams arrive.
void ConnectToEachAddress(const std::string& server,
                          std::map<std::string, os::FileDescriptor>& sockets) {
  const size_t colon = std::ranges::count(server, ':') == 1 ? server.find(':') : server.npos;
  const std::string port = colon == server.npos ? kNtpPort : server.substr(colon + 1);
  const addrinfo hints = {.ai_socktype = SOCK_DGRAM};
  addrinfo* answers = nullptr;
  if (getaddrinfo(server.substr(0, colon).c_str(), port.c_str(), &hints, &answers) != 0) return;

  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    char address[NI_MAXHOST] = {};
    getnameinfo(answer->ai_addr, answer->ai_addrlen, address, sizeof address, nullptr, 0,
                NI_NUMERICHOST);
    os::FileDescriptor udp(socket(answer->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (udp.valid() && connect(udp.get(), answer->ai_addr, answer->ai_addrlen) == 0) {
      sockets.emplace(address + (":" + port), std::move(udp));
    }
  }
  freeaddrinfo(answers);
}

}  // namespace

NetworkTimeClock::NetworkTimeClock(std::vector<std::string> servers)
    : observer_([this](platform::AppEvent event) { OnAppEvent(event); }) {
  servers = ServersToAsk(std::move(servers));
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

void NetworkTimeClock::createAssociationsWithServers(const std::vector<std::string>& servers) {
  std::map<std::string, os::FileDescriptor> sockets;
  for (const std::string& server : servers) ConnectToEachAddress(server, sockets);

  const std::lock_guard lock(mutex_);
  for (auto& [address, socket] : sockets) {
    poller_.Watch(socket.get(), {.read = true});
    peers_.push_back({NtpServerAssociation(address), std::move(socket)});
    peers_.back().association.enable();
  }
}

// Takes one answer from each server, sends the queries that are due, and returns when the next is.
os::TimePoint NetworkTimeClock::Exchange() {
  const std::lock_guard lock(mutex_);
  os::TimePoint next = os::kNoDeadline;
  for (auto& [association, socket] : peers_) {
    std::array<uint8_t, NtpServerAssociation::kPacketSize> answer;
    if (const ssize_t size = recv(socket.get(), answer.data(), answer.size(), 0); size > 0) {
      association.decodePacket(std::span(answer).first(static_cast<size_t>(size)));
      NEXO_LOG(LS_VERBOSE) << "time server " << association.description();
    }
    if (association.next_query() <= os::Now()) {
      const std::vector<uint8_t> query = association.queryTimeServer();
      send(socket.get(), query.data(), query.size(), 0);
    }
    next = std::min(next, association.next_query());
  }
  return next;
}

NetworkTimeClock::Estimate NetworkTimeClock::networkOffset() {
  const std::lock_guard lock(mutex_);
  peers_.sort([](const Peer& a, const Peer& b) {
    return a.association.dispersion() < b.association.dispersion();
  });
  Estimate best;
  size_t usable = 0;
  for (auto next = peers_.begin(); next != peers_.end() && usable < kEnoughServers;) {
    const auto peer = next++;
    const NtpServerAssociation& server = peer->association;
    if (!server.active()) continue;
    if (server.trusty()) {
      if (usable++ == 0 || server.max_diff() < best.max_diff) {
        best = {server.offset(), server.max_diff()};
      }
    } else if (peers_.size() > kEnoughServers) {
      NEXO_LOG(LS_INFO) << "Clock•Drop: [" << server.server() << "]";
      poller_.Watch(peer->socket.get(), {});
      peers_.erase(peer);
    }
  }
  return best;
}

void NetworkTimeClock::enableAssociations() { ForEachAssociation(&NtpServerAssociation::enable); }

void NetworkTimeClock::snoozeAssociations() { ForEachAssociation(&NtpServerAssociation::snooze); }

void NetworkTimeClock::OnAppEvent(platform::AppEvent event) {
  using enum platform::AppEvent;
  if (event == kWillEnterForeground) enableAssociations();
  if (event == kDidEnterBackground || event == kWillTerminate) snoozeAssociations();
  if (event == kSignificantTimeChange) ForEachAssociation(&NtpServerAssociation::ForgetOffsets);
}

void NetworkTimeClock::ForEachAssociation(void (NtpServerAssociation::*action)()) {
  const std::lock_guard lock(mutex_);
  for (Peer& peer : peers_) (peer.association.*action)();
  poller_.WakeUp();
}

}  // namespace diagnostics
