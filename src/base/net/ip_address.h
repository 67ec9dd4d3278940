#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

// An IPv4 or IPv6 address, or none.
class IPAddress {
 public:
  IPAddress() = default;
  // The "any" address of AF_INET or AF_INET6; none for another family.
  explicit IPAddress(int family);
  explicit IPAddress(const in_addr& address);
  explicit IPAddress(const in6_addr& address);

  // Takes the numeric forms only.
  static std::optional<IPAddress> FromString(const std::string& text);

  // AF_UNSPEC for none.
  int family() const { return family_; }
  in_addr ipv4_address() const;
  in6_addr ipv6_address() const;
  // Empty for none.
  std::string ToString() const;

  bool operator==(const IPAddress&) const = default;

 private:
  int family_ = AF_UNSPEC;
  std::array<uint8_t, sizeof(in6_addr)> bytes_ = {};  // In network order.
};

// Includes the IPv4-mapped form, ::ffff:0.0.0.0.
bool IPIsAny(const IPAddress& ip);
bool IPIsLoopback(const IPAddress& ip);
std::optional<IPAddress> IPFromAddrInfo(const addrinfo& entry);

// The text of an in_addr or in6_addr; empty on failure.
std::string InetNtop(int family, const void* address);

}  // namespace rtc
