#include "engine/pusher.h"

#include "core/build_info.h"
#include "engine/realtime_transport.h"
#include "engine/rtmp_transport.h"

namespace engine {
namespace {

// How the client names itself to a server.
std::string BuildPusherAgentName() {
  return "iOS.PusherSDK.v" + std::string(avcore::GetBuildInfo().version);
}

}  // namespace

std::optional<Transport> TransportOf(std::string_view url) {
  if (url.starts_with("rtmp")) return Transport::kRtmp;
  if (url.starts_with("vrtc")) return Transport::kRealtime;
  return std::nullopt;
}

std::shared_ptr<Pusher> MakePusher(Transport transport, avcore::MicroCoreHandler& core) {
  if (transport == Transport::kRealtime) {
    return std::make_shared<RealtimeTransport>(core, BuildPusherAgentName());
  }
  return std::make_shared<RtmpTransport>(core, BuildPusherAgentName());
}

}  // namespace engine
