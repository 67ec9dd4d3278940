#pragma once

#include <cstdint>
#include <memory>

#include "base/counted_buffer.h"
#include "realtime/common/sdk/stream_param.h"
#include "realtime/qos/stream_profile.h"

// Encoded frames on their way through the network SDK. Read-only once handed on.
namespace zorvnet {

struct Packet {
  virtual ~Packet() = default;

  avbase::BufferRef payload;
  Codec codec = Codec::kNone;
  // Milliseconds; 0 when unknown.
  int64_t capture_time = 0;
  int64_t encode_start_time = 0;
  int64_t encode_end_time = 0;
  // Video counts at 90 kHz, audio in milliseconds.
  int64_t timestamp = -1;
  // Wall-clock microseconds at which the media clock stood at `timestamp`; 0 when unknown.
  int64_t wall_time_us = 0;
};

// The payload is in Annex B form.
struct VideoPacket : Packet {
  bool key_frame = false;
  int width = 0;
  int height = 0;
  rtqos::FramePictureId picture = {.temporal_index = 0, .picture_id = 0, .ref_picture_delta = 0};
  uint8_t qp = 0;

  // Of a received frame, from the QoS engine.
  struct Received {
    int64_t render_time_ms = 0;
    int32_t value = 0;
    bool complete = false;
    bool non_stand_scc = false;
    bool non_stand_rcc = false;
  };
  Received received = {};
};

struct AudioPacket : Packet {
  uint32_t sample_timestamp = 0;
  float level_score = 0;
  uint8_t audio_level = 0;

  // Of received audio.
  int sample_rate = 0;
  int channels = 0;
  bool decoded = false;  // Of the decoder's path: 16-bit samples.
};

using PacketRef = std::shared_ptr<const Packet>;

}  // namespace zorvnet
