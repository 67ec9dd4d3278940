/*
 * Reads servers out of a stream's URL, translates signalling codes into those of the network API,
 * and checks the parameters of a stream to be published. A URL may carry two sets of parameters,
 * one after '@' for a media server and one after '?' for load balancers. ServersOfUrl() tries the
 * first and turns to the second if that names no usable server. Both are cut up by NextPiece(),
 * and the addresses found end in a ServerList, which remembers the one in use.
 */
#include "realtime/net/engine/engine_helper.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr int kMaxPort = 65535;
constexpr std::array kSampleRates = {8000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr std::array kAacProfiles = {1, 4, 28};  // LC, HE and HE version 2.

// Takes the text up to the next `separator` off the front of `rest`.
std::string_view NextPiece(std::string_view& rest, char separator) {
  // Without a separator the whole rest is the piece: "a=1&b" cut at '&' gives "a=1", then "b", and
  // leaves nothing.
  const std::string_view piece = rest.substr(0, rest.find(separator));
  // The last piece has no separator behind it: for "b" the size plus one is 2, and removing more
  // than the 1 character left would be undefined.
  rest.remove_prefix(std::min(piece.size() + 1, rest.size()));
  return piece;
}

long long PortOf(std::string_view text) {
  // The copy supplies the terminating null that a view lacks. Text without leading digits gives 0,
  // and a number too large gives the largest long long, which the range checks then refuse.
  return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

// HOST:PORT, where an IPv6 host stands in brackets: "[::1]:8000".
void GetSingleTenfold(std::string_view address, ServerList& servers) {
  // Looks for "]:" because the host has colons of its own. In "[::1]:8000" it stands at 4, so the
  // host is the 3 characters from 1, and dropping 6 leaves "8000".
  const size_t bracket = address.starts_with('[') ? address.find("]:") : std::string_view::npos;
  if (bracket != std::string_view::npos) {
    const std::string_view host = address.substr(1, bracket - 1);
    address.remove_prefix(bracket + 2);
    if (!address.empty()) servers.AddServer(host, PortOf(address));
    return;
  }
  const std::string_view host = NextPiece(address, ':');
  // Neither "h" nor "h:" leaves a port here, so they add no server; nor does the empty text of a
  // missing parameter.
  if (!address.empty()) servers.AddServer(host, PortOf(address));
}

ServerList GetTenfoldIpAndPort(std::string_view url) {
  ConfigMap params = GetUrlPrivateParamMap(url, '?');
  ServerList servers;
  GetSingleTenfold(params["slb_ip"], servers);
  // `rest` views the text inside `params`, which must stay unchanged during the loop. Empty pieces
  // add nothing: "a:1||b:2" gives two servers, in that order.
  for (std::string_view rest = params["slb_i_multi"]; !rest.empty();) {
    GetSingleTenfold(NextPiece(rest, '|'), servers);
  }
  return servers;
}

bool VerifyTrack(const VideoTrackParam& track, size_t i, std::string_view tag) {
  if (track.type == TrackType::kVideo && IsVideoCodec(track.codec) && track.bitrate_bps != 0) {
    return true;
  }
  NETSDK_LOG_TAG(kError, tag, "invalid video param, i=%zu, type=%d, codec=%d, bps=%u", i,
                 static_cast<int>(track.type), static_cast<int>(track.codec), track.bitrate_bps);
  return false;
}

bool VerifyTrack(const AudioTrackParam& track, size_t i, std::string_view tag) {
  if (track.type != TrackType::kAudio || !IsAudioCodec(track.codec) || track.channels < 1 ||
      track.channels > 2 || track.bitrate_bps == 0) {
    NETSDK_LOG_TAG(kError, tag, "invalid audio param, i=%zu, type=%d, codec=%d, channel=%d, bps=%u",
                   i, static_cast<int>(track.type), static_cast<int>(track.codec), track.channels,
                   track.bitrate_bps);
    return false;
  }
  // The rate must equal one of the list; nothing is rounded to the nearest.
  if (std::ranges::count(kSampleRates, track.sample_rate) == 0) {
    NETSDK_LOG_TAG(kError, tag, "invalid audio param, i=%zu, sample_rate_=%d", i,
                   track.sample_rate);
    return false;
  }
  // The profile is checked for AAC alone; with another codec any value passes.
  if (track.codec == Codec::kAac && std::ranges::count(kAacProfiles, track.aac_profile) == 0) {
    NETSDK_LOG_TAG(kError, tag, "invalid audio aac param, i=%zu, profile_=%d", i,
                   track.aac_profile);
    return false;
  }
  return true;
}

}  // namespace

bool ServerList::AddServer(std::string_view host, long long port) {
  // Checked before the port is narrowed to int, where 4294967376 would turn into 80. Port 0 is
  // accepted here, while MediaServerOfUrl() starts at 1. Duplicates are kept, and each gets its
  // turn.
  if (host.empty() || port < 0 || port > kMaxPort) {
    NETSDK_LOG(kError, "invalid param, server=%s:%lld", std::string(host).c_str(), port);
    return false;
  }
  servers_.push_back({std::string(host), static_cast<int>(port)});
  NETSDK_LOG(kInfo, "add server=[%s:%lld]", servers_.back().host.c_str(), port);
  return true;
}

std::optional<ServerInfo> ServerList::GetServer(bool next) {
  // Also keeps the modulo below from dividing by zero.
  if (servers_.empty()) return std::nullopt;
  // Of three servers, index 2 is followed by (2 + 1) % 3 = 0. As the index starts at 0, a first
  // call with `next` gives the second server, and a list of one gives the same server each time.
  if (next) current_ = (current_ + 1) % servers_.size();
  const ServerInfo& server = servers_[current_];
  NETSDK_LOG(kInfo, "get server=%s:%d, next_server_flag=%d", server.host.c_str(), server.port,
             next);
  return server;
}

namespace {

// GetUrlPrivateParamMap without its log line: the library's checks read a URL before the
// network's log is routed anywhere but standard output, which a program may keep for itself.
ConfigMap PrivateParams(std::string_view url, char separator) {
  ConfigMap params;
  // The first cut drops all up to the separator; a URL without it is used up whole, and the loop
  // does not run. With '?', "u?a=1&a=2&b" yields just a=1.
  for (NextPiece(url, separator); !url.empty();) {
    std::string_view value = NextPiece(url, '&');
    // Cuts at the first '=', so a value may contain more of them: "k=a=b" gives the value "a=b".
    const std::string_view key = NextPiece(value, '=');
    if (!key.empty() && !value.empty()) params.emplace(key, value);
  }
  return params;
}

}  // namespace

// Values are not logged: any of them may be a credential.
ConfigMap GetUrlPrivateParamMap(std::string_view url, char separator) {
  ConfigMap params = PrivateParams(url, separator);
  NETSDK_LOG(kInfo, "url params size=%zu", params.size());
  return params;
}

std::optional<ServerInfo> MediaServerOfUrl(std::string_view url) {
  ConfigMap params = PrivateParams(url, '@');
  const std::string& host = params["sfu_ip"];
  const long long port = PortOf(params["sfu_port"]);
  // A missing port reads as 0 and is refused here, so the host alone is not enough.
  if (host.empty() || port < 1 || port > kMaxPort) return std::nullopt;
  return ServerInfo{host, static_cast<int>(port)};
}

ServerList ServersOfUrl(std::string_view url) {
  ServerList servers;
  // The two sources are not mixed: a media server is returned as the sole entry, with nothing to
  // switch to.
  if (const std::optional<ServerInfo> server = MediaServerOfUrl(url);
      server && servers.AddServer(server->host, server->port)) {
    return servers;
  }
  return GetTenfoldIpAndPort(url);
}

std::string_view StripUrlAt(std::string_view url) { return url.substr(0, url.find('@')); }

std::string_view StripUrlParams(std::string_view url) {
  const size_t query = url.find('?');
  // A '?' decides if there is one, otherwise the '@'. So "u?t=1" and "u@sfu_ip=h" both come to "u"
  // and count as the same stream.
  return query == std::string_view::npos ? StripUrlAt(url) : url.substr(0, query);
}

NetResult MapSignalingResult(SignalResult result) {
  switch (result) {
    case SignalResult::kOk:
      return NetResult::kOk;
    case SignalResult::kNotFound:
      return NetResult::kNotFound;
    case SignalResult::kForbidden:
      return NetResult::kForbidden;
    case SignalResult::kUseFallback:
      return NetResult::kUseFallback;
    case SignalResult::kServerError511:
      return NetResult::kServer511;
    case SignalResult::kServerError501:
      return NetResult::kServer501;
    case SignalResult::kTimeout:
    case SignalResult::kFirstRequestTimeout:
      return NetResult::kTimeout;
    case SignalResult::kNoTracks:
      return NetResult::kNoTracks;
    // Codes without a case of their own end as a plain failure, so a new SignalResult needs a case
    // here to be told apart.
    default:
      return NetResult::kFailed;
  }
}

NetEvent MapSignalingCallbackKind(SignalEvent kind) {
  switch (kind) {
    // The names do not pair up: kError becomes kConnectionLost, while kLost becomes
    // kConnectBroken.
    case SignalEvent::kError:
      return NetEvent::kConnectionLost;
    case SignalEvent::kLost:
    case SignalEvent::kServerDisconnect:
      return NetEvent::kConnectBroken;
    case SignalEvent::kIpSwitching:
      return NetEvent::kIpSwitch;
    case SignalEvent::kServerStop:
      return NetEvent::kServerStop;
    case SignalEvent::kServerNotify:
      return NetEvent::kServerNotify;
    case SignalEvent::kModifyCodec:
      return NetEvent::kModifyCodec;
    case SignalEvent::kSubInfo:
      return NetEvent::kSubInfo;
    case SignalEvent::kDownStream:
      return NetEvent::kDownstreamNotify;
    case SignalEvent::kConnected:
      return NetEvent::kConnected;
    case SignalEvent::kDisconnected:
      return NetEvent::kDisconnected;
    case SignalEvent::kHeartbeatWarning:
      return NetEvent::kHeartbeatWarning;
    case SignalEvent::kHeartbeatRecovered:
      return NetEvent::kConnectionRecovered;
    default:
      return NetEvent::kNone;
  }
}

bool VerifyPubStreamConfig(const StreamParam& param, std::string_view tag) {
  const size_t audio = param.audio_tracks.size();
  const size_t video = param.video_tracks.size();
  // The limit holds for each kind by itself, so a stream may have kMaxTracks of both.
  if (param.url.empty() || audio > kMaxTracks || video > kMaxTracks) {
    NETSDK_LOG_TAG(kError, tag, "invalid param, audio count=%zu, video count=%zu, url=%s", audio,
                   video, param.url.c_str());
    return false;
  }
  if (audio + video == 0) {
    NETSDK_LOG_TAG(kError, tag, "no track, audio count=0, video count=0");
    return false;
  }
  // Video goes first and the first fault ends the check, so a bad audio track is not logged while
  // a video track is bad.
  for (size_t i = 0; i < video; ++i) {
    if (!VerifyTrack(param.video_tracks[i], i, tag)) return false;
  }
  for (size_t i = 0; i < audio; ++i) {
    if (!VerifyTrack(param.audio_tracks[i], i, tag)) return false;
  }
  return true;
}

}  // namespace zorvnet
