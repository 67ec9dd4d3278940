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
};

// The payload is in Annex B form.
struct VideoPacket : Packet {
  bool key_frame = false;
  int width = 0;
  int height = 0;
  rtqos::FramePictureId picture = {.temporal_index = 0, .picture_id = 0, .ref_picture_delta = 0};
  uint8_t qp = 0;
};

struct AudioPacket : Packet {
  uint32_t sample_timestamp = 0;
  float level_score = 0;
  uint8_t audio_level = 0;
};

using PacketRef = std::shared_ptr<const Packet>;

}  // namespace zorvnet
