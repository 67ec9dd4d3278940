#include "engine/pusher.h"

#include "core/build_info.h"
#include "engine/realtime_transport.h"
#include "engine/rtmp_transport.h"
#include "platform/device_info.h"

namespace engine {
namespace {

// How the client names itself to an RTMP server, whose statistics tell clients apart by it.
std::string BuildPusherAgentName() {
  return "iOS.PusherSDK.v" + std::string(avcore::GetBuildInfo().version);
}

// The real-time client's name tags only its log lines, which name the platform that runs them.
std::string RealtimeClientName() {
  return platform::SystemName() + ".PusherSDK.v" + std::string(avcore::GetBuildInfo().version);
}

}  // namespace

std::optional<Transport> TransportOf(std::string_view url) {
  if (url.starts_with("rtmp")) return Transport::kRtmp;
  if (url.starts_with("vrtc")) return Transport::kRealtime;
  return std::nullopt;
}

std::shared_ptr<Pusher> MakePusher(Transport transport, avcore::MicroCoreHandler& core) {
  if (transport == Transport::kRealtime) {
    return std::make_shared<RealtimeTransport>(core, RealtimeClientName());
  }
  return std::make_shared<RtmpTransport>(core, BuildPusherAgentName());
}

}  // namespace engine
