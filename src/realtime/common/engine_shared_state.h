#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "realtime/common/relaxed.h"
#include "realtime/common/subscription_list.h"
#include "realtime/common/transport.h"

namespace rtqos {

namespace rtcp {
class ReceiverReport;
}

inline constexpr int32_t kExtendedProtocolMode = 4;
constexpr bool IsExtendedProtocolMode(int32_t mode) { return mode == kExtendedProtocolMode; }

// Whether the last video stream added to any engine recovers through long-term references.
inline constinit Relaxed<bool> ltr_recovery_enabled;

// A video stream that may be asked for padding.
struct rqse_padding_track_s {
  bool excluded() const { return suspended || unsubscribed; }

  std::string track_label;
  int stream_type = 0;
  bool suspended = false;
  bool unsubscribed = false;
};

// What the parts of one QoS engine know of each other. The engine owns it, and it outlives them
// all. Any thread, except where a group says otherwise.
struct EngineSharedState {
  Relaxed<int32_t> protocol_mode = kExtendedProtocolMode;

  // Written by congestion control.
  Relaxed<bool> is_network_ok = true;
  Relaxed<int32_t> max_continual_loss;    // Packets in a row.
  Relaxed<float> feedback_loss_fraction;  // Of the last feedback, 0 to 1.
  Relaxed<int32_t> twcc_loss_rate = -1;   // Percent; -1 until known.
  Relaxed<int32_t> twcc_rtt;              // ms.
  // The pacer's backlog. The levels are smoothed; the RTP senders drop frames by all three.
  Relaxed<int32_t> pacer_len_ms;
  Relaxed<int32_t> pacer_queue_level_ms;
  Relaxed<int32_t> screen_queue_level_ms;

  // Written by the call and by the server's notifications.
  Relaxed<int32_t> up_bwe;  // The current target, bit/s.
  Relaxed<int32_t> down_up_loss_avg_q100 = -1;
  Relaxed<bool> downlink_ok = true;
  Relaxed<bool> small_ok = true;
  Relaxed<bool> large_ok = true;
  Relaxed<bool> super_ok = true;
  Relaxed<bool> screen_ok = true;
  Relaxed<uint16_t> remote_rtt_ms;
  Relaxed<uint8_t> remote_loss;  // Out of 255.
  Relaxed<int64_t> remote_report_time_ms;

  // The host's configuration.
  Relaxed<uint32_t> profile;
  Relaxed<uint32_t> role;
  Relaxed<int8_t> mode;
  Relaxed<int8_t> amd;
  Relaxed<int8_t> dtx;
  Relaxed<int8_t> engine_mode;
  Relaxed<bool> h5_compatible_flag;
  Relaxed<uint32_t> wend_mode;  // Other than 0, streams keep a longer packet history.
  Relaxed<uint8_t> video_quality_first;
  Relaxed<bool> bypass_bitrate_control;
  Relaxed<uint8_t> fix_audio_red = 3;
  Relaxed<uint8_t> stream_mode;
  Relaxed<int32_t> resend_timeout_ms = 1500;  // Older packets are not resent.
  Relaxed<int32_t> nack_rtt_floor_ms;         // ms: the least round trip a resend waits for.
  Relaxed<bool> hwl_nack_sn;                  // NACKs carry a serial and may be repeated.
  Relaxed<bool> limit_resends_enabled;        // A packet is resent twice at most.
  Relaxed<bool> refuse_upper_layer_frames;
  Relaxed<int32_t> playout_delay_ms = -1;  // Of the audio device; both -1 until known.
  Relaxed<int32_t> record_delay_ms = -1;

  // The published streams. An SSRC of 0 means none.
  Relaxed<bool> is_pub_stream_have_screen;
  Relaxed<uint32_t> first_audio_ssrc;
  Relaxed<uint32_t> padding_prefer_ssrc_main;
  Relaxed<uint32_t> padding_prefer_ssrc_v;
  Relaxed<int32_t> last_red_count = 3;
  Relaxed<int32_t> last_red_bitrate;
  SkeinSubscriptionList subscription_list;
  std::mutex padding_tracks_lock;
  std::map<uint32_t, rqse_padding_track_s> padding_tracks;  // By SSRC.

  // Under the engine's own lock.
  std::string audio_track_label = "cygnet_audio";
  std::string large_video_track_label = "cygnet_video_camera_large";
  std::map<uint32_t, std::string> audio_labels;  // By SSRC.

  // Set before the first stream is added; either may stay empty.
  Transport* transport = nullptr;  // For feedback that no stream can send.
  // `kind` is "audio" or "video".
  std::function<void(std::string_view kind, int value, uint32_t remote_ssrc,
                     const rtcp::ReceiverReport& report)>
      rr_report_callback;
};

}  // namespace rtqos
