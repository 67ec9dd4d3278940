#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/net/net_callback.h"
#include "realtime/net/net_messages.h"

// The engine's rules that need none of its state.
namespace zorvnet {

inline constexpr int kDefaultServerPort = 1106;

// The servers that a stream may go to, one of which is in use.
class ServerList {
 public:
  // Refuses an empty host and a port that is none.
  bool AddServer(std::string_view host, long long port);
  // With `next` the following server, after the last the first, comes into use.
  std::optional<ServerInfo> GetServer(bool next);

 private:
  std::vector<ServerInfo> servers_;
  size_t current_ = 0;
};

// The key=value pairs after the first `separator`. Of a repeated key the first value counts; pairs
// without a key or a value are left out.
ConfigMap GetUrlPrivateParamMap(std::string_view url, char separator);

// The media server of "@sfu_ip=HOST&sfu_port=PORT", or else the load balancers of
// "?slb_ip=HOST:PORT&slb_i_multi=HOST:PORT|HOST:PORT".
ServerList ServersOfUrl(std::string_view url);
// The media server that the URL names after its first '@', if it names one that ServersOfUrl takes
// (a host and a port from 1 to 65535): the load balancers are then not used. Logs nothing.
std::optional<ServerInfo> MediaServerOfUrl(std::string_view url);

// What the server is told: the URL without what follows an '@'.
std::string_view StripUrlAt(std::string_view url);
// What streams are told apart by.
std::string_view StripUrlParams(std::string_view url);

NetResult MapSignalingResult(SignalResult result);
NetEvent MapSignalingCallbackKind(SignalEvent kind);

// Logs the first fault.
bool VerifyPubStreamConfig(const StreamParam& param, std::string_view tag);

}  // namespace zorvnet
