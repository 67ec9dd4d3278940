#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvnet {

// Blocks, and gives a host's address as text: its first IPv4 address in dotted form, or, for a
// name that has none, its first IPv6 address. An IPv6 address stands for itself.
using HostLookup = std::function<std::optional<std::string>(const std::string& host)>;
std::optional<std::string> SystemHostLookup(const std::string& host);

// The first address of `family` (AF_INET or AF_INET6) that the system finds for `host`. Blocks.
using FamilyLookup = std::optional<std::string> (*)(const std::string& host, int family);
std::optional<std::string> FirstAddressOfFamily(const std::string& host, int family);
// The rule of SystemHostLookup over the addresses that `lookup` finds.
std::optional<std::string> LookUpHost(const std::string& host, FamilyLookup lookup);

// Replaces the lookup of every resolver made from now on; empty restores the system's.
void SetHostLookupForTesting(HostLookup lookup);

std::string_view HostOfUrl(std::string_view url);

// Looks up the hosts of URLs, each on a thread of its own. The system's lookup cannot be
// interrupted, so the thread is not waited for: an abandoned lookup just reports to nobody.
class LocalDns {
 public:
  // Called on the lookup's thread.
  using Callback = std::function<void(const std::optional<std::string>& ip)>;

  LocalDns();
  ~LocalDns() { Abandon(); }

  // Abandons the lookup before it. Returns false if the URL is too short to hold a host.
  bool GetIp(const std::string& url, Callback callback);
  // Waits for a callback in progress.
  void Abandon();

 private:
  struct DnsContext;

  HostLookup lookup_;
  std::shared_ptr<DnsContext> context_;
};

}  // namespace zorvnet
