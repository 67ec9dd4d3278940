#pragma once

#include <cstdint>

#include "base/clock.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/packet_router.h"

namespace rtqos {

// What all the streams of a call send through: the congestion controller with its pacer, and the
// router that takes each paced packet back to its stream.
class RtpTransportControllerSend {
 public:
  static constexpr int32_t kMinBitrateBps = 50'000;
  static constexpr int32_t kStartBitrateBps = 1'000'000;
  static constexpr int32_t kMaxBitrateBps = 5'000'000;

  explicit RtpTransportControllerSend(EngineSharedState& state)
      : packet_router_(&state),
        congestion_controller_(rtmedia::UnixRealTimeClock::Instance(), &packet_router_,
                               kStartBitrateBps, kMinBitrateBps, kMaxBitrateBps, &state) {}

  PacketRouter& packet_router() { return packet_router_; }
  SendSideCongestionController& congestion_controller() { return congestion_controller_; }
  PacedSender& pacer() { return *congestion_controller_.GetPacedSender(); }

 private:
  PacketRouter packet_router_;
  SendSideCongestionController congestion_controller_;
};

}  // namespace rtqos
