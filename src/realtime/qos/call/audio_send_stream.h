#pragma once

#include <cstdint>

#include "realtime/qos/call/rtp_stream.h"
#include "realtime/qos/call/send_stream_config.h"
#include "realtime/qos/control/audio_dynamic_control.h"

namespace rtqos {

// The published audio stream. Under the engine's lock.
class AudioSendStream {
 public:
  struct Stats {
    uint32_t total_bps = 0;
    uint32_t media_bps = 0;
    uint32_t padding_bps = 0;
    uint32_t nack_bps = 0;
    // Of the period.
    RtpStream::PacketCounts packets;
    int32_t min_audio_level = -1;  // -1 without a frame.
    int64_t max_encode_time_us = 0;
    int32_t uplink_delay_ms = 0;  // On average, from the microphone to the network.
  };

  explicit AudioSendStream(SendStreamConfig config);

  bool SendAudioFrame(const rqse_audio_frame_s& frame);
  // `restart` begins a new period.
  Stats GetStats(bool restart);

  const SendStreamConfig& config() const { return config_; }
  AudioDynamicControl& dynamic_control() { return dynamic_control_; }
  RtpStream& rtp() { return rtp_; }

 private:
  const SendStreamConfig config_;
  AudioDynamicControl dynamic_control_;
  int32_t min_audio_level_ = -1;
  int64_t max_encode_time_us_ = 0;
  RtpStream rtp_;
};

}  // namespace rtqos
