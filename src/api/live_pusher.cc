// NexoLivePusher: delegates, life cycle and state.

#include "nexo/live_pusher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/errors.h"
#include "api/public_classes.h"
#include "base/net/ip_address.h"
#include "core/event_codes.h"
#include "diagnostics/crash/crash_capture.h"
#include "nexo/live_base.h"
#include "platform/main_queue.h"
#include "platform/pixel_buffer.h"
#include "realtime/net/engine/engine_helper.h"
#include "rtmp/client/link.h"
#include "rtmp/rtmp_pusher.h"

namespace nexo {
namespace {

// The value of `name` in the URL's query, if it is there.
std::optional<std::string_view> QueryValue(std::string_view url, std::string_view name) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// A port is digits alone, from 1 to 65535, as in an RTMP URL: any other would be read as another
// port, or as none.
bool IsPort(std::string_view text) {
  constexpr int kMaxPort = 65535;
  int port = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), port);
  return error == std::errc() && end == text.end() && port >= 1 && port <= kMaxPort;
}

// Why one load balancer's address cannot be reached as it stands, `field` saying where the URL
// names it; empty when it can. It is HOST:PORT, an IPv6 host in brackets, and its host an IP
// address.
std::string AddressRefusal(std::string_view field, std::string_view address) {
  const size_t bracket = address.starts_with('[') ? address.find("]:") : std::string_view::npos;
  const size_t colon = bracket == std::string_view::npos ? address.find(':')
                       : bracket > 1                     ? bracket + 1
                                                         : 0;
  if (colon == 0 || colon == std::string_view::npos || !IsPort(address.substr(colon + 1))) {
    return "url's " + std::string(field) + " \"" + std::string(address) +
           "\", but must be HOST:PORT with a port from 1 to 65535 ([HOST]:PORT for an IPv6 "
           "address).";
  }
  // The load balancer's address is taken as it stands: a name there is never looked up, and the
  // push would wait for an answer that cannot come.
  const std::string host(bracket != std::string_view::npos ? address.substr(1, bracket - 1)
                                                           : address.substr(0, colon));
  if (rtc::IPAddress::FromString(host)) return {};
  return "url's " + std::string(field) + " \"" + std::string(address) +
         "\", but its host must be an IP address: the address there is not looked up.";
}

// The media server's port after the URL's first '@' ("sfu_port=PORT", up to a query's '?'; of a
// repeated key the first with a value counts, as the network engine reads it), judged as any other
// port: the engine reads the number that the text begins with, so "80x" went to port 80, and took a
// port out of range for none and the load balancers in its place.
NexoLivePushError CheckMediaServerPort(std::string_view url) {
  const size_t at = url.find('@');
  if (at == std::string_view::npos) return {};
  for (std::string_view rest = url.substr(at + 1); !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals + 1 == pair.size() ||
        pair.substr(0, equals) != "sfu_port") {
      continue;
    }
    // A query may follow: "@sfu_ip=HOST&sfu_port=PORT?slb_ip=...".
    const std::string_view value = pair.substr(equals + 1);
    const std::string_view port = value.substr(0, value.find('?'));
    if (IsPort(port)) return {};
    return {NexoErrorCode::kUrlMalformed,
            "url's sfu_port is \"" + std::string(port) + "\", but must be a port from 1 to 65535."};
  }
  return {};
}

// The real-time server's addresses, when the URL names them: `slb_ip` one, `slb_i_multi` several
// between '|' (empty ones are skipped), each as AddressRefusal says. (A URL that names a media
// server of its own after an '@', "@sfu_ip=HOST&sfu_port=PORT", uses neither; an '@' that names
// none, or one without a port, leaves them in use.) The media server's port is judged either way.
NexoLivePushError CheckServerAddress(std::string_view url) {
  if (zorvnet::MediaServerOfUrl(url)) return CheckMediaServerPort(url);
  if (const std::optional<std::string_view> address = QueryValue(url, "slb_ip")) {
    if (std::string why = AddressRefusal("slb_ip is", *address); !why.empty()) {
      return {NexoErrorCode::kUrlMalformed, std::move(why)};
    }
  }
  const std::optional<std::string_view> list = QueryValue(url, "slb_i_multi");
  for (std::string_view rest = list.value_or(std::string_view()); !rest.empty();) {
    const std::string_view address = rest.substr(0, rest.find('|'));
    rest.remove_prefix(std::min(address.size() + 1, rest.size()));
    if (address.empty()) continue;
    if (std::string why = AddressRefusal("slb_i_multi holds", address); !why.empty()) {
      return {NexoErrorCode::kUrlMalformed, std::move(why)};
    }
  }
  return CheckMediaServerPort(url);
}

// A server would take "rtmp://host/live" as a publish of the stream "", and record it as such. A
// URL that does not parse is left to the connection, which reports it.
NexoLivePushError CheckRtmpStream(std::string_view field, const std::string& url) {
  const std::optional<rtmp::RTMPLink> link = rtmp::RTMP_ParseLink(url);
  if (!link || !link->stream_path.substr(0, link->stream_path.find('?')).empty()) return {};
  return {NexoErrorCode::kUrlMalformed,
          std::string(field) +
              " names no stream after its application: it must look like "
              "rtmp://host/app/stream."};
}

// A real-time URL's server part is its server alone: the URL's private parameters follow an '@'
// after the stream. The network engine takes everything after the URL's first '@' for those
// parameters and publishes what comes before it, so an '@' before the path would publish the
// stream "vrtc://u" and look up the server "u" (or publish "vrtc://" for an empty name).
//
// A port after the server ("HOST:PORT", "[IPv6]:PORT") is judged as an RTMP URL's is, although the
// server found from the URL itself is always reached at the network's own port: one out of range
// was taken, and the push said only that it could not connect.
NexoLivePushError CheckServerPart(std::string_view url) {
  constexpr std::string_view kScheme = "vrtc://";
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) {
    return {NexoErrorCode::kUrlMalformed,
            "url holds an '@' before its stream: a vrtc:// URL names no user, and its private "
            "parameters follow an '@' after the stream."};
  }
  const bool bracketed = authority.starts_with('[');
  const size_t bracket = bracketed ? authority.find(']') : 0;
  if (bracket == std::string_view::npos) return {};
  const size_t colon = authority.find(':', bracket);
  if (colon == std::string_view::npos) return {};
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || IsPort(port)) return {};
  if (port.find(':') != std::string_view::npos) {
    return {NexoErrorCode::kUrlMalformed,
            "url's server is \"" + std::string(authority) +
                "\", but must be HOST, HOST:PORT or [IPv6]:PORT, an IPv6 address in brackets."};
  }
  return {NexoErrorCode::kUrlMalformed, "url's server has the port \"" + std::string(port) +
                                            "\", but a port must be a number from 1 to 65535."};
}

// What the RTMP connection refuses before it connects, `caller` naming who is told: a URL too short
// or too long, or one that does not parse (a port that is none, for one).
NexoLivePushError CheckRtmpConnectable(std::string_view caller, const std::string& url) {
  using avcore::RtmpPusher;
  int refusal = 0;
  if (url.size() < RtmpPusher::kMinUrlLength || url.size() > RtmpPusher::kMaxUrlLength) {
    refusal = avcore::kErrRtmpConnect;
  } else if (!rtmp::RTMP_ParseLink(url)) {
    refusal = avcore::kErrRtmpConnectStream;
  }
  if (refusal == 0) return {};
  NexoLivePushError error = api::ErrorOf(refusal);
  error.description = std::string(caller) + ": " + error.description;
  return error;
}

NexoLivePushError CheckUrls(const std::string& url, const std::string& fallback_url) {
  if (!url.starts_with("rtmp://") && !url.starts_with("vrtc://")) {
    return api::InvalidArgument("url must start with rtmp:// or vrtc://.");
  }
  if (url.starts_with("vrtc://")) {
    if (auto error = CheckServerPart(url)) return error;
    if (auto error = CheckServerAddress(url)) return error;
  } else if (auto error = CheckRtmpStream("url", url)) {
    return error;
  }
  if (fallback_url.empty()) return {};
  if (!fallback_url.starts_with("rtmp://")) {
    return api::InvalidArgument("fallbackUrl must start with rtmp://.");
  }
  // Taken, it would be found unusable only once the real-time push had failed, with nothing left
  // to fall back to.
  if (auto error = CheckRtmpConnectable("fallbackUrl", fallback_url)) return error;
  return CheckRtmpStream("fallbackUrl", fallback_url);
}

// A picture in memory that GL cannot draw: the preview would start and never show anything.
NexoLivePushError CheckView(const platform::PreviewSurface* target) {
  const auto* offscreen = dynamic_cast<const platform::OffscreenSurface*>(target);
  if (offscreen == nullptr) return {};
  constexpr int kMaxSide = platform::PixelBuffer::kMaxDimension;
  const platform::SurfaceSize size = offscreen->size();
  if (std::min(size.width, size.height) >= 1 && std::max(size.width, size.height) <= kMaxSide) {
    return {};
  }
  return api::InvalidArgument("view is an off-screen picture of " + std::to_string(size.width) +
                              " x " + std::to_string(size.height) +
                              " pixels: each side must be from 1 to " + std::to_string(kMaxSide) +
                              ".");
}

// A new URL for a reconnection that the RTMP connection would refuse before it connects, as it
// refuses a push's first: taken, it would replace the push's URL and give up a working
// connection for attempts that can only fail, and say no more than that they failed.
NexoLivePushError CheckReconnectUrl(const std::string& url) {
  if (auto error = CheckUrls(url, {})) return error;
  if (!url.starts_with("rtmp://")) return {};
  return CheckRtmpConnectable("reconnectPush", url);
}

}  // namespace

std::string NexoLivePusher::getSDKVersion() { return engine::GetSdkVersion(); }

NexoLivePusher::NexoLivePusher() : impl_(std::make_unique<Impl>()) {}

NexoLivePusher::~NexoLivePusher() {
  if (!impl_->IsOnOwnThread()) {
    impl_->Close();  // While a delegate that is running can still reach `impl_`.
    return;
  }
  // A thread cannot wait for its own end.
  impl_->delegates().DropAll();
  platform::PostToMainQueue([impl = impl_.release()] { delete impl; });
}

// ---- Delegates ----

void NexoLivePusher::setErrorDelegate(std::weak_ptr<NexoLivePusherErrorDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setInfoDelegate(std::weak_ptr<NexoLivePusherInfoDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setNetworkDelegate(std::weak_ptr<NexoLivePusherNetworkDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setBGMDelegate(std::weak_ptr<NexoLivePusherBGMDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setSnapshotDelegate(std::weak_ptr<NexoLivePusherSnapshotDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setCustomFilterDelegate(
    std::weak_ptr<NexoLivePusherCustomFilterDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setCustomDetectorDelegate(
    std::weak_ptr<NexoLivePusherCustomDetectorDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

void NexoLivePusher::setAudioSampleDelegate(
    std::weak_ptr<NexoLivePusherAudioSampleDelegate> delegate) {
  impl_->delegates().Set(std::move(delegate));
}

// ---- Life cycle. An operation holds the session, which may outlive this object. ----

NexoLivePushError NexoLivePusher::initWithConfig(const NexoLivePushConfig& config) {
  const NexoLivePushError error = impl_->Init(config);
  avbase::crash::GiveThreadAnAlternateStack();
  return error;
}

NexoLivePushError NexoLivePusher::startPreview(const NexoPreviewView& view) {
  if (auto error = CheckView(view.surface_ ? view.surface_->target.get() : nullptr)) return error;
  return impl_->CallOnQueue("startPreview", [&session = *impl_, surface = view.surface_] {
    return session.StartPreview({surface ? surface->target : nullptr});
  });
}

void NexoLivePusher::startPreviewAsync(const NexoPreviewView& view) {
  impl_->Defer("startPreview", [&session = *impl_, surface = view.surface_] {
    const NexoLivePushError error = CheckView(surface ? surface->target.get() : nullptr);
    if (!error) return session.StartPreview({surface ? surface->target : nullptr});
    session.delegates().Notify(&NexoLivePusherErrorDelegate::onSDKError, error);
    return engine::kOk;
  });
}

NexoLivePushError NexoLivePusher::stopPreview() {
  const engine::NativeLivePusher::RestartDelayCut cut(impl_->engine());
  return impl_->CallOnQueue("stopPreview", [&session = *impl_] { return session.StopPreview(); });
}

NexoLivePushError NexoLivePusher::startPush(const std::string& url,
                                            const std::string& fallbackUrl) {
  if (auto error = CheckUrls(url, fallbackUrl)) return error;
  return impl_->CallOnQueue("startPush",
                            [=, &session = *impl_] { return session.StartPush(url, fallbackUrl); });
}

void NexoLivePusher::startPushAsync(const std::string& url, const std::string& fallbackUrl) {
  impl_->Defer("startPush", [=, &session = *impl_] {
    const NexoLivePushError error = CheckUrls(url, fallbackUrl);
    if (!error) return session.StartPush(url, fallbackUrl);
    session.delegates().Notify(&NexoLivePusherErrorDelegate::onSDKError, error);
    return engine::kOk;
  });
}

NexoLivePushError NexoLivePusher::stopPush() {
  impl_->engine().InterruptConnect();  // Which may be what the queue is waiting for.
  const engine::NativeLivePusher::RestartDelayCut cut(impl_->engine());  // Or this.
  return impl_->CallOnQueue("stopPush", [&session = *impl_] { return session.StopPush(); });
}

NexoLivePushError NexoLivePusher::pausePush() {
  return impl_->CallOnQueue("pausePush", [&session = *impl_] { return session.Pause(); });
}

NexoLivePushError NexoLivePusher::resumePush() {
  return impl_->CallOnQueue("resumePush", [&session = *impl_] { return session.Resume(); });
}

NexoLivePushError NexoLivePusher::restartPush(int delayMs) {
  return impl_->CallOnQueue("restartPush",
                            [=, &session = *impl_] { return session.Restart(delayMs); });
}

void NexoLivePusher::restartPushAsync(int delayMs) {
  impl_->Defer("restartPush", [=, &session = *impl_] { return session.Restart(delayMs); });
}

// A new URL is held to the rules of the first; an empty one keeps the push's own.
NexoLivePushError NexoLivePusher::reconnectPush(const std::string& url) {
  if (!url.empty()) {
    if (auto error = CheckReconnectUrl(url)) return error;
  }
  return impl_->CallOnQueue("reconnectPush",
                            [=, &session = *impl_] { return session.Reconnect(url); });
}

void NexoLivePusher::reconnectPushAsync(const std::string& url) {
  impl_->Defer("reconnectPush", [=, &session = *impl_] {
    const NexoLivePushError error = url.empty() ? NexoLivePushError{} : CheckReconnectUrl(url);
    if (!error) return session.Reconnect(url);
    session.delegates().Notify(&NexoLivePusherErrorDelegate::onSDKError, error);
    return engine::kOk;
  });
}

// ---- State ----

bool NexoLivePusher::isPushing() const { return impl_->engine().is_pushing(); }

std::string NexoLivePusher::getPushURL() const { return impl_->engine().push_url(); }

std::string NexoLivePusher::getTraceId() const { return impl_->engine().GetTraceId(); }

std::optional<NexoLivePushConfig> NexoLivePusher::getLivePusherConfig() const {
  return impl_->config();
}

std::optional<NexoLivePushStatsInfo> NexoLivePusher::getLivePushStatusInfo() const {
  NexoLivePushStatsInfo info;
  if (impl_->engine().GetLiveInfo(info) != engine::kOk) {
    // A push that started its own preview stops it as it ends: what it ended with stays.
    const auto ended = impl_->engine().ended_push();
    if (!ended) return std::nullopt;
    ended->FillStatus(info);
  }
  info.CPUHold = NexoLivePusherHardwareInfo::getCurrentCPU();
  info.memoryHold = NexoLivePusherHardwareInfo::getCurrentMemoryUsed();
  return info;
}

}  // namespace nexo
