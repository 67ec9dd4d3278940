#include "base/net/socket_address.h"

#include <cstring>
#include <utility>

namespace rtc {
namespace {

template <typename SystemAddress>
socklen_t Store(const SystemAddress& address, sockaddr_storage* storage) {
  std::memcpy(storage, &address, sizeof(address));
  return sizeof(address);
}

template <typename SystemAddress>
SystemAddress Load(const sockaddr_storage& storage) {
  SystemAddress address;
  std::memcpy(&address, &storage, sizeof(address));
  return address;
}

}  // namespace

SocketAddress::SocketAddress(std::string host, uint16_t port)
    : hostname_(std::move(host)),
      ip_(IPAddress::FromString(hostname_).value_or(IPAddress())),
      port_(port),
      literal_(ip_.family() != AF_UNSPEC) {}

void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
  scope_id_ = 0;
}

std::string SocketAddress::HostAsURIString() const {
  if (!literal_ && !hostname_.empty()) return hostname_;
  return family() == AF_INET6 ? "[" + ip_.ToString() + "]" : ip_.ToString();
}

std::string SocketAddress::ToString() const {
  return HostAsURIString() + ":" + std::to_string(port_);
}

bool SocketAddress::IsLoopbackIP() const {
  return IPIsLoopback(ip_) || (IsAnyIP() && hostname_ == "localhost");
}

bool SocketAddress::IsUnresolvedIP() const {
  return family() == AF_UNSPEC && !literal_ && !hostname_.empty();
}

socklen_t SocketAddress::ToSockAddrStorage(sockaddr_storage* storage) const {
  *storage = {};
  switch (family()) {
    case AF_INET:
      return Store(
          sockaddr_in{
              .sin_family = AF_INET, .sin_port = htons(port_), .sin_addr = ip_.ipv4_address()},
          storage);
    case AF_INET6:
      return Store(sockaddr_in6{.sin6_family = AF_INET6,
                                .sin6_port = htons(port_),
                                .sin6_addr = ip_.ipv6_address(),
                                .sin6_scope_id = scope_id_},
                   storage);
    default:
      return 0;
  }
}

std::optional<SocketAddress> SocketAddressFromSockAddrStorage(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto v4 = Load<sockaddr_in>(storage);
    return SocketAddress(IPAddress(v4.sin_addr), ntohs(v4.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto v6 = Load<sockaddr_in6>(storage);
    return SocketAddress(IPAddress(v6.sin6_addr), ntohs(v6.sin6_port), v6.sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace rtc
