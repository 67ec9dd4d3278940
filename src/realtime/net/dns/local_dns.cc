/*
 * Finds the address of a URL's host on a detached thread, which may outlive the LocalDns that
 * started it. The two share a DnsContext: the thread calls back under its lock, and Abandon()
 * empties the callback under the same lock, so no callback runs once Abandon() has returned.
 */
#include "realtime/net/dns/local_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "os/thread.h"

namespace zorvnet {
namespace {

constexpr size_t kMinUrlLength = 8;

std::mutex lookup_mutex;
HostLookup replaced_lookup;

}  // namespace

std::optional<std::string> FirstAddressOfFamily(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  // `address` points into the list, so the text is written before the list is freed.
  const bool written = inet_ntop(family, address, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (!written) return std::nullopt;
  return text;
}

std::optional<std::string> LookUpHost(const std::string& host, FamilyLookup lookup) {
  // An IPv6 literal is returned without a lookup; an IPv4 literal still goes through `lookup`.
  if (in6_addr ipv6{}; inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) return host;
  if (std::optional<std::string> ipv4 = lookup(host, AF_INET)) return ipv4;
  return lookup(host, AF_INET6);
}

std::optional<std::string> SystemHostLookup(const std::string& host) {
  return LookUpHost(host, FirstAddressOfFamily);
}

void SetHostLookupForTesting(HostLookup lookup) {
  const std::lock_guard lock(lookup_mutex);
  replaced_lookup = std::move(lookup);
}

std::string_view HostOfUrl(std::string_view url) {
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
  }
  // An IPv6 address stands in brackets.
  if (const size_t bracket = url.starts_with('[') ? url.find(']') : std::string_view::npos;
      bracket != std::string_view::npos) {
    return url.substr(1, bracket - 1);
  }
  return url.substr(0, url.find_first_of("/:"));
}

struct LocalDns::DnsContext {
  std::mutex mutex;
  Callback callback;
};

LocalDns::LocalDns() {
  const std::lock_guard lock(lookup_mutex);
  lookup_ = replaced_lookup ? replaced_lookup : SystemHostLookup;
}

bool LocalDns::GetIp(const std::string& url, Callback callback) {
  if (url.size() < kMinUrlLength) return false;
  // After the length check, so a refused URL leaves the running lookup alone.
  Abandon();
  context_ = std::make_shared<DnsContext>();
  context_->callback = std::move(callback);
  // Captures copies and not `this`, as neither the resolver nor `url` need exist when the lookup
  // ends.
  os::Thread("netsdk_dns", [context = context_, lookup = lookup_,
                            host = std::string(HostOfUrl(url))] {
    // Done before locking, or Abandon() would have to wait for the system's whole lookup.
    const std::optional<std::string> ip = lookup(host);
    const std::lock_guard lock(context->mutex);
    if (context->callback) context->callback(ip);
  }).Detach();
  return true;
}

void LocalDns::Abandon() {
  if (const std::shared_ptr<DnsContext> context = std::move(context_)) {
    // A callback runs with this lock held, so it must not call Abandon() or GetIp() on its own
    // resolver.
    const std::lock_guard lock(context->mutex);
    context->callback = nullptr;
  }
}

}  // namespace zorvnet
