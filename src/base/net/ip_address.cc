#include "base/net/ip_address.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

namespace rtc {

IPAddress::IPAddress(int family)
    : family_(family == AF_INET || family == AF_INET6 ? family : AF_UNSPEC) {}

IPAddress::IPAddress(const in_addr& address) : family_(AF_INET) {
  std::memcpy(bytes_.data(), &address, sizeof(address));
}

IPAddress::IPAddress(const in6_addr& address)
    : family_(AF_INET6), bytes_(std::bit_cast<decltype(bytes_)>(address)) {}

std::optional<IPAddress> IPAddress::FromString(const std::string& text) {
  for (const int family : {AF_INET, AF_INET6}) {
    IPAddress ip(family);
    if (inet_pton(family, text.c_str(), ip.bytes_.data()) == 1) return ip;
  }
  return std::nullopt;
}

in_addr IPAddress::ipv4_address() const {
  in_addr address;
  std::memcpy(&address, bytes_.data(), sizeof(address));
  return address;
}

in6_addr IPAddress::ipv6_address() const { return std::bit_cast<in6_addr>(bytes_); }

std::string IPAddress::ToString() const { return InetNtop(family_, bytes_.data()); }

bool IPIsAny(const IPAddress& ip) {
  static const IPAddress mapped_any = *IPAddress::FromString("::ffff:0.0.0.0");
  return ip == IPAddress(AF_INET) || ip == IPAddress(AF_INET6) || ip == mapped_any;
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET) return ntohl(ip.ipv4_address().s_addr) >> 24 == IN_LOOPBACKNET;
  return ip == IPAddress(in6addr_loopback);
}

std::optional<IPAddress> IPFromAddrInfo(const addrinfo& entry) {
  if (entry.ai_addr == nullptr) return std::nullopt;
  switch (entry.ai_addr->sa_family) {
    case AF_INET:
      return IPAddress(reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr);
    case AF_INET6:
      return IPAddress(reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr);
    default:
      return std::nullopt;
  }
}

std::string InetNtop(int family, const void* address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, address, text, sizeof(text)) != nullptr ? text : "";
}

}  // namespace rtc
