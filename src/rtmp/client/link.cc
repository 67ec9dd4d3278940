#include "rtmp/client/link.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/url_mask.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

constexpr size_t kNotFound = std::string_view::npos;
constexpr size_t kMaxHostLength = 255;
constexpr int kDefaultPort = 1935;
constexpr int kDefaultTlsPort = 443;
constexpr int kDefaultTunnelPort = 80;
constexpr std::string_view kStreamList = "slist=";

enum ProtocolBits { kTunnel = 1, kEncrypted = 2, kTls = 4, kRtmfp = 8 };

struct Scheme {
  std::string_view name;
  int protocol;
};
constexpr Scheme kSchemes[] = {
    {"rtmp", 0},           {"rtmpt", kTunnel},
    {"rtmpe", kEncrypted}, {"rtmpte", kTunnel | kEncrypted},
    {"rtmps", kTls},       {"rtmpts", kTunnel | kTls},
    {"rtmfp", kRtmfp},
};

int Length(std::string_view text) { return static_cast<int>(text.size()); }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Returns what precedes the first `separator` and leaves what follows it.
std::string_view TakeUntil(std::string_view& text, char separator) {
  const std::string_view head = text.substr(0, text.find(separator));
  text.remove_prefix(std::min(head.size() + 1, text.size()));
  return head;
}

// Replaces `escape` and two hexadecimal digits by that byte. Any other `escape` is kept and
// clears `*well_formed`.
std::string Unescape(std::string_view text, char escape, bool* well_formed = nullptr) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<uint8_t>(text[i]);
    if (text[i] == escape) {
      const std::string_view digits = text.substr(i + 1, 2);
      if (uint8_t value = 0;
          digits.size() == 2 &&
          std::from_chars(digits.begin(), digits.end(), value, 16).ptr == digits.end()) {
        byte = value;
        i += 2;
      } else if (well_formed != nullptr) {
        *well_formed = false;
      }
    }
    result += static_cast<char>(byte);
  }
  return result;
}

// Servers name media files by a type prefix in place of the extension.
std::string RTMP_ParseStreamPath(std::string_view path) {
  const size_t list = path.starts_with('?') ? path.find(kStreamList) : kNotFound;
  if (list != kNotFound) {
    path.remove_prefix(list + kStreamList.size());
    path = path.substr(0, path.find('&'));
  }
  std::string_view name = path.substr(0, path.find('?'));
  const std::string_view query = path.substr(name.size());

  constexpr size_t kExtensionSize = 4;
  std::string_view prefix;
  if (name.ends_with(".f4v") || name.ends_with(".mp4")) prefix = "mp4:";
  if (name.ends_with(".mp3")) prefix = "mp3:";
  if (name.starts_with(prefix)) prefix = {};
  if (!prefix.empty() || (name.ends_with(".flv") && list == kNotFound))
    name.remove_suffix(kExtensionSize);
  return Unescape(std::string(prefix).append(name).append(query), '%');
}

// The application keeps up to two instance names. Slashes in the query do not count: tokens in
// base64 have them.
size_t ApplicationLength(std::string_view path) {
  constexpr std::string_view kOnDemand = "ondemand/";
  constexpr int kMostSegments = 3;
  const size_t query = path.find('?');
  if (query != kNotFound && path.find(kStreamList) != kNotFound) return query;
  if (path.starts_with(kOnDemand)) return kOnDemand.size() - 1;

  size_t length = path.size();
  size_t slash = path.find('/');
  for (int segment = 0; segment < kMostSegments && slash < query; ++segment) {
    length = slash;
    slash = path.find('/', slash + 1);
  }
  return length;
}

class LinkParser {
 public:
  std::optional<RTMPLink> Parse(std::string_view text);

  RTMPLink& link() { return link_; }
  void SetApplication(std::string app);
  bool AddConnectValue(std::string_view text);

 private:
  bool RTMP_ParseAddress(std::string_view url);
  void ParseScheme(std::string_view name);
  bool ParseHostAndPort(std::string_view text);
  bool RTMP_SetOption(std::string_view assignment);
  AMFPropList& InnermostOpenObject();

  RTMPLink link_;
  Scheme scheme_ = kSchemes[0];
  std::string_view url_through_app_;  // Empty when an option named the application.
  int open_objects_ = 0;
};

struct Option {
  const char* name;
  const char* type;
  const char* help;
  // Null for the options that only a playing client has a use for.
  bool (*apply)(LinkParser& parser, std::string value) = nullptr;
};

template <std::string RTMPLink::*field>
bool Store(LinkParser& parser, std::string value) {
  parser.link().*field = std::move(value);
  return true;
}

constexpr Option kOptions[] = {
    // Refused, because ignoring it would send the stream past the proxy.
    {"socks", "string", "Use the specified SOCKS proxy",
     [](LinkParser&, std::string) { return false; }},
    {"app", "string", "Name of target app on server",
     [](LinkParser& parser, std::string value) {
       parser.SetApplication(std::move(value));
       return true;
     }},
    {"tcUrl", "string", "URL to played stream", Store<&RTMPLink::tc_url>},
    {"pageUrl", "string", "URL of played media's web page"},
    {"swfUrl", "string", "URL to player SWF file", Store<&RTMPLink::swf_url>},
    {"flashver", "string", "Flash version string (default MAC 10,0,32,18)",
     Store<&RTMPLink::flash_ver>},
    {"conn", "AMF", "Append arbitrary AMF data to Connect message",
     [](LinkParser& parser, std::string value) { return parser.AddConnectValue(value); }},
    {"playpath", "string", "Path to target media on server", Store<&RTMPLink::stream_path>},
    {"playlist", "boolean", "Set playlist before play command"},
    {"live", "boolean", "Stream is live, no seeking possible"},
    {"subscribe", "string", "Stream to subscribe to"},
    {"jtv", "string", "Authentication token of the hosting service"},
    {"token", "string", "Key for SecureToken response"},
    {"swfVfy", "boolean", "Perform SWF Verification"},
    {"swfAge", "integer", "Number of days to use cached SWF hash"},
    {"start", "integer", "Stream start position in milliseconds"},
    {"stop", "integer", "Stream stop position in milliseconds"},
    {"buffer", "integer", "Buffer time in milliseconds"},
    {"timeout", "integer", "Session timeout in seconds",
     [](LinkParser& parser, std::string value) {
       parser.link().receive_timeout_s = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
       return true;
     }},
    {"pubUser", "string", "Publisher username"},
    {"pubPasswd", "string", "Publisher password"},
};

std::optional<RTMPLink> LinkParser::Parse(std::string_view text) {
  if (!RTMP_ParseAddress(TakeUntil(text, ' '))) return std::nullopt;
  while (!text.empty()) {
    const std::string_view assignment = TakeUntil(text, ' ');
    if (!assignment.empty() && !RTMP_SetOption(assignment)) return std::nullopt;
  }

  link_.tls = (scheme_.protocol & kTls) != 0;
  link_.tunnelled = (scheme_.protocol & kTunnel) != 0;
  if (link_.port == 0) {
    link_.port = link_.tls ? kDefaultTlsPort : link_.tunnelled ? kDefaultTunnelPort : kDefaultPort;
  }
  if (link_.tc_url.empty()) link_.tc_url = url_through_app_;
  if (link_.tc_url.empty()) {
    link_.tc_url = std::string(scheme_.name) + "://" + link_.Address() + "/" + link_.app;
  }
  return std::move(link_);
}

bool LinkParser::RTMP_ParseAddress(std::string_view url) {
  constexpr std::string_view kSchemeEnd = "://";
  RTMP_Trace(kDebug, "Parsing...");
  const size_t scheme_end = url.find(kSchemeEnd);
  if (scheme_end == kNotFound) {
    RTMP_Trace(kError, "RTMP URL: No :// in url!");
    return false;
  }
  ParseScheme(url.substr(0, scheme_end));

  std::string_view path = url.substr(scheme_end + kSchemeEnd.size());
  const bool has_path = path.find('/') != kNotFound;
  const std::string_view host_and_port = TakeUntil(path, '/');
  if (host_and_port.empty() || host_and_port.starts_with(':')) {
    RTMP_Trace(kWarning, "No hostname in URL!");
    return false;
  }
  if (!ParseHostAndPort(host_and_port)) return false;
  if (!has_path) RTMP_Trace(kWarning, "No application or playpath in URL!");

  link_.app = path.substr(0, ApplicationLength(path));
  path.remove_prefix(link_.app.size());
  url_through_app_ = url.substr(0, url.size() - path.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  link_.stream_path = RTMP_ParseStreamPath(path);

  // Without a stream name, or after its first segment, the "application" may well be the key.
  const std::string_view shown =
      path.empty() ? rtc::kMaskedText : std::string_view(link_.app).substr(0, link_.app.find('/'));
  if (has_path) RTMP_Trace(kDebug, "Parsed app     : %.*s", Length(shown), shown.data());
  return true;
}

void LinkParser::ParseScheme(std::string_view name) {
  for (const Scheme& scheme : kSchemes) {
    if (!SameIgnoringCase(name, scheme.name)) continue;
    scheme_ = scheme;
    RTMP_Trace(kDebug, "Parsed protocol: %d", scheme.protocol);
    return;
  }
  RTMP_Trace(kWarning, "Unknown protocol!\n");
}

// An IPv6 address stands in brackets, since it holds colons itself: "[::1]:1935". A port is digits
// alone, from 1 to 65535; any other would be read as another port, or as the default one, and the
// push would go to a server that the URL does not name.
bool LinkParser::ParseHostAndPort(std::string_view text) {
  const size_t bracket = text.starts_with('[') ? text.find(']') : kNotFound;
  const bool ipv6 =
      bracket != kNotFound && (bracket + 1 == text.size() || text[bracket + 1] == ':');
  const std::string_view host = ipv6 ? text.substr(1, bracket - 1) : TakeUntil(text, ':');
  if (ipv6) text.remove_prefix(std::min(bracket + 2, text.size()));
  if (host.size() > kMaxHostLength) {
    RTMP_Trace(kWarning, "Hostname exceeds 255 characters!");
  } else {
    link_.host = host;
    RTMP_Trace(kDebug, "Parsed host    : %.*s", Length(host.substr(0, host.find('?'))),
               host.data());
  }
  uint16_t port = 0;
  if (!text.empty()) {
    const auto [end, error] = std::from_chars(text.begin(), text.end(), port);
    if (error != std::errc() || end != text.end() || port == 0) {
      RTMP_Trace(kError, "Invalid port number: %.*s", Length(text), text.data());
      return false;
    }
  }
  link_.port = port;
  return true;
}

bool LinkParser::RTMP_SetOption(std::string_view assignment) {
  // A stray word is not logged: it is probably the tail of a stream key with a blank in it.
  if (assignment.find('=') == kNotFound) return false;
  const std::string name(TakeUntil(assignment, '='));
  bool well_formed = true;
  std::string value = Unescape(assignment, '\\', &well_formed);
  if (!well_formed) return false;

  for (const Option& option : kOptions) {
    if (!SameIgnoringCase(name, option.name)) continue;
    return option.apply == nullptr || option.apply(*this, std::move(value));
  }
  RTMP_Trace(kError, "Unknown option %s", name.c_str());
  RTMP_Trace(kError, "Valid RTMP options are:\n");
  for (const Option& option : kOptions) {
    RTMP_Trace(kError, "%10s %-7s  %s\n", option.name, option.type, option.help);
  }
  return false;
}

void LinkParser::SetApplication(std::string app) {
  link_.app = std::move(app);
  url_through_app_ = {};
}

// "TYPE:VALUE" or, inside an object, "NTYPE:NAME:VALUE".
bool LinkParser::AddConnectValue(std::string_view text) {
  if (text.find(':') == kNotFound) return false;
  std::string_view type = TakeUntil(text, ':');
  std::string name;
  if (type.size() == 2 && type[0] == 'N') {
    if (open_objects_ == 0 || text.find(':') == kNotFound) return false;
    type.remove_prefix(1);
    name = TakeUntil(text, ':');
  }
  const double number = std::atof(std::string(text).c_str());

  AMFProp value;
  if (type == "B") value = AMFProp::Boolean(number != 0);
  if (type == "N") value = AMFProp::Number(number);
  if (type == "S") value = AMFProp::String(std::string(text));
  if (type == "Z") value = AMFProp::Null();
  if (type == "O" && number == 0) return open_objects_-- > 0;
  if (type == "O") value = AMFProp::Object({});
  if (value.type == AMFType::kInvalid) return false;

  InnermostOpenObject().push_back(std::move(value).Named(std::move(name)));
  if (type == "O") ++open_objects_;
  return true;
}

AMFPropList& LinkParser::InnermostOpenObject() {
  AMFPropList* list = &link_.extra_connect_values;
  for (int depth = 0; depth < open_objects_; ++depth) list = &list->back().members;
  return *list;
}

}  // namespace

bool RTMPLink::RevealsStreamKey(std::string_view text) const {
  const auto repeats = [&](std::string_view secret) {
    return !secret.empty() && text.find(secret) != kNotFound;
  };
  std::string_view rest = stream_path.empty() ? app : stream_path;
  if (repeats(TakeUntil(rest, '?'))) return true;
  while (!rest.empty()) {
    const std::string_view parameter = TakeUntil(rest, '&');
    if (repeats(parameter.substr(parameter.find('=') + 1))) return true;
  }
  return false;
}

std::string RTMPLink::Address() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<RTMPLink> RTMP_ParseLink(std::string_view text) { return LinkParser().Parse(text); }

}  // namespace rtmp
