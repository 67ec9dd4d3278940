// The receiving side of a QoS engine: what a subscription hands it and takes back. The engine of
// this system only sends, so its receive side keeps nothing and never has a received frame; a
// host may put another in its place.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/counted_buffer.h"
#include "realtime/qos/engine_callbacks.h"
#include "realtime/qos/media_kind.h"
#include "realtime/qos/stream_profile.h"

namespace rtqos {

// A frame put together from received RTP.
struct ReceivedVideoFrame {
  uint32_t ssrc = 0;
  int codec_type = 0;  // 0 VP8, 1 VP9, 2 H.264, 3 HEVC.
  avbase::BufferRef payload;
  int64_t time_us = 0;
  bool intra = false;
  uint16_t picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t value = 0;
  bool complete = false;
  bool non_stand_scc = false;  // It used a coding tool that only this system's decoder knows.
  bool non_stand_rcc = false;
};

// Decoded audio: 16-bit samples.
struct ReceivedAudioFrame {
  avbase::BufferRef payload;
  uint32_t timestamp = 0;
  int sample_rate = 0;
  int channels = 0;
};

// What the host's video decoder made of a frame, for the engine's loss recovery.
struct VideoDecodedResult {
  int32_t rsult = 0;
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi_time = 0;
  uint8_t send_rpsi = 0;
  uint8_t hardware_decoding = 0;
  int32_t decode_cost_ms = 0;
  uint16_t picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t value = 0;
  uint8_t complete = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
};

struct EncodedAudioFrame {
  int kind = 0;  // 1 asks to conceal a lost frame, which has no data.
  std::span<const uint8_t> data;
};

// Filled by a successful decode.
struct DecodedAudioFrame {
  int format = 0;  // 1: 16-bit samples; -1: other.
  int channels = 0;
  int sample_rate = 0;
  int samples_per_channel = 0;
  uint32_t ssrc = 0;
  avbase::BufferRef buffer;  // Given by the engine; takes the samples.
};

enum class ReceiveOperation { kAdd = 1, kRemove = 2 };

class ReceiveEngine {
 public:
  // Both may be called on the engine's threads, never after the engine is destroyed.
  struct Callbacks {
    // Returns 0 when `decoded` was filled.
    std::function<int(uint32_t ssrc, const EncodedAudioFrame& encoded, DecodedAudioFrame* decoded)>
        decode_audio;
    // The milestones of subscribed streams, in the record the sending side reports its own in.
    std::function<void(const network_event_t& milestone)> first_sub;
  };

  virtual ~ReceiveEngine() = default;

  virtual void UpdateReceiveStreams(std::span<const rqse_stream_profile_s> profiles,
                                    ReceiveOperation operation) = 0;
  // `cached` marks packets that waited for their subscription.
  virtual void AddRtp(std::span<const uint8_t> packet, MediaKind kind, bool cached) = 0;
  virtual std::optional<ReceivedVideoFrame> GetVideoFrame(uint32_t ssrc) = 0;
  virtual std::optional<ReceivedAudioFrame> GetAudioFrame(uint32_t ssrc) = 0;
  virtual void AddVideoDecodedResult(uint32_t ssrc, const VideoDecodedResult& result) = 0;
};

// Makes the receive side of an engine's host, with the host's callbacks.
using ReceiveEngineFactory =
    std::function<std::unique_ptr<ReceiveEngine>(ReceiveEngine::Callbacks callbacks)>;

// The receive side of this system's QoS engine: takes everything, keeps nothing, calls nothing.
std::unique_ptr<ReceiveEngine> MakeIdleReceiveEngine(ReceiveEngine::Callbacks callbacks);

}  // namespace rtqos
