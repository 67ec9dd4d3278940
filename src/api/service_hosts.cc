/*
 * Screens a service host by its characters alone and returns it unchanged or empty; the form of
 * the name and the port number are not checked.
 */
#include "api/service_hosts.h"

#include <algorithm>
#include <string_view>

#include "base/logging.h"

namespace nexo::api {

// What the scheme and path are put around.
std::string HostOrNothing(const char* service, const std::string& host) {
  // An empty host has no character to fail, so it comes back empty with no error logged.
  const bool is_host = std::ranges::none_of(host, [](unsigned char c) {
    return c <= ' ' || c >= 0x7F || std::string_view("/?#@\\").find(c) != std::string_view::npos;
  });
  if (is_host) return host;
  NEXO_LOG(LS_ERROR) << "setServiceHosts: the " << service << " host \"" << host
                     << "\" is not HOST or HOST:PORT; that service stays off";
  return {};
}

}  // namespace nexo::api
