// Everything that the QoS engine hands back to its host.

#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "realtime/common/qos_notifications.h"
#include "realtime/common/transport.h"
#include "realtime/qos/control/encoder_advice.h"

namespace rtqos {

struct rqse_audio_strategy_s {
  uint32_t ssrc = 0;
  uint32_t bitrate_bps = 0;
  uint8_t red_count = 0;
};

// A milestone of a stream. This engine reports those of its published streams; a receive side
// (receive_side.h) would report the subscribed ones.
struct network_event_t {
  enum class Type {
    kFirstFramePubVideo = 0,
    kFirstPacketPubVideo = 1,
    kFirstPacketSubVideo = 2,
    kFirstPacketSubVideoKey = 3,
    kFirstFrameSubVideo = 4,
    kFirstPacketPubAudio = 5,
    kFirstFramePubAudio = 6,
    kFirstPacketSubAudio = 7,
    kFirstFrameSubAudio = 8,
  };

  uint32_t ssrc = 0;
  Type type = Type::kFirstFramePubVideo;
  int32_t time_ms = 0;       // When the first packet came; received milestones only.
  int32_t time_cost_ms = 0;  // Since the stream was added.
  int32_t key_time_ms = 0;   // When the first key packet came; received video only.
};

// Any of them may be empty. None may call the engine, and none is called once it is destroyed.
struct QosCallbacks {
  // On whichever thread sends the packet. The bytes are good for the call only.
  std::function<void(std::span<const uint8_t> packet, const RtpSendOptions& header)> send_rtp = {};
  std::function<void(std::span<const uint8_t> packet)> send_rtcp = {};

  // On the engine's worker queue, one at a time.
  std::function<void(const rqse_audio_strategy_s&)> audio_strategy = {};
  std::function<void(const UpdateStatusResult&)> video_status_strategy = {};
  std::function<void(const UpdateEventResult&)> video_event_strategy = {};
  std::function<void(const network_event_t&)> qos_event = {};
  // For the server: an UpstreamInfo or a ModifyCodecRequest.
  std::function<void(uint32_t ssrc, bool need_ack, const notify_event_info&)> notify = {};
  // The loss is so heavy that another path is worth trying. `mode` is 0 to 2.
  std::function<void(uint32_t mode)> net_change = {};
};

}  // namespace rtqos
