#pragma once

#include <cstdint>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/transport.h"
#include "realtime/qos/engine_callbacks.h"
#include "realtime/qos/stream_profile.h"
#include "realtime/qos/stream_type.h"

namespace rtqos {

class RtpTransportControllerSend;
}  // namespace rtqos
namespace rtc {
class Thread;
}  // namespace rtc
namespace rtqos {

// Hears of the streams' milestones, on whichever thread is sending.
class StatEventCallback {
 public:
  virtual ~StatEventCallback() = default;
  virtual void OnMilestone(const network_event_t& event) = 0;
};

struct SendStreamConfig {
  rqse_stream_profile_s profile;
  StreamType type = StreamType::kAudio;

  // All of these outlive the stream.
  EngineSharedState& state;
  RtpTransportControllerSend& transport_controller;
  Transport& transport;
  StatEventCallback& stat_sink;
  const rtc::Thread* fec_thread = nullptr;  // Video: set by the call.
};

}  // namespace rtqos
