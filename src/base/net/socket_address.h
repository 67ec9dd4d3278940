#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/net/ip_address.h"

namespace rtc {

// A port on a host that is known by name, by IP address or by both.
class SocketAddress {
 public:
  SocketAddress() = default;
  // `host` is a name or the text of an IP address.
  SocketAddress(std::string host, uint16_t port);
  SocketAddress(const IPAddress& ip, uint16_t port, uint32_t scope_id = 0)
      : ip_(ip), port_(port), scope_id_(scope_id) {}

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ip() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  uint32_t scope_id() const { return scope_id_; }

  // The first forgets the host name, the second keeps it.
  void SetIP(const IPAddress& ip) { *this = SocketAddress(ip, port_); }
  void SetResolvedIP(const IPAddress& ip);

  // The name if there is one, else the address, in brackets for IPv6.
  std::string HostAsURIString() const;
  std::string ToString() const;

  bool IsAnyIP() const { return IPIsAny(ip_); }
  bool IsLoopbackIP() const;
  bool IsUnresolvedIP() const;

  // Returns the length used, 0 without an IP address.
  socklen_t ToSockAddrStorage(sockaddr_storage* storage) const;

  bool operator==(const SocketAddress&) const = default;

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
  bool literal_ = false;  // The host name is the text of the address.
};

std::optional<SocketAddress> SocketAddressFromSockAddrStorage(const sockaddr_storage& storage);

}  // namespace rtc
