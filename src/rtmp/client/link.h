#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rtmp/client/amf.h"

namespace rtmp {

// Where to publish, and what to tell the server.
struct RTMPLink {
  // Whether `text` repeats the stream name or one of its query values, which must not be logged.
  bool RevealsStreamKey(std::string_view text) const;
  // "host:port", with an IPv6 host in brackets.
  std::string Address() const;

  bool tls = false;
  bool tunnelled = false;
  std::string host;
  int port = 0;
  std::string app;
  std::string stream_path;  // With the URL's query.
  std::string tc_url;
  std::string swf_url;
  std::string flash_ver;
  AMFPropList extra_connect_values;
  int receive_timeout_s = 30;
};

// Parses "rtmp://host[:port]/app[/instance]/stream[?query]", which may be followed by
// blank-separated options of the form name=value. An IPv6 host stands in brackets; `host` holds
// it without them.
std::optional<RTMPLink> RTMP_ParseLink(std::string_view text);

}  // namespace rtmp
