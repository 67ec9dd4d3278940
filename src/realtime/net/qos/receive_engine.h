#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/counted_buffer.h"
#include "realtime/net/packet.h"
#include "realtime/qos/media_kind.h"
#include "realtime/qos/stream_profile.h"

// The receiving side of the QoS adapter: what a subscription needs of a QoS engine, and the audio
// decoders the host supplies. The QoS engine of this system only sends, so unless the adapter is
// given another, a receive engine that keeps nothing stands in for it and no frame is ever
// received.
namespace zorvnet {

struct AudioDecoderRequest {
  Codec codec = Codec::kNone;
  int sample_rate = 0;
  int channels = 0;
  int aac_profile = 0;
};

// Decodes one subscribed audio track. Called on the receive engine's threads.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Decodes `input` into the payload of `output`. Returns 0 on success.
  virtual int Decode(const AudioPacket& input, AudioPacket& output, int flags) = 0;
};

// Supplied by the host, which keeps it alive while the SDK runs. Called on the QoS plugin's
// thread.
class AudioDecoderFactory {
 public:
  // Null if the track cannot be decoded.
  virtual std::unique_ptr<AudioDecoder> Create(const AudioDecoderRequest& request,
                                               const std::string& url, uint32_t ssrc) = 0;

 protected:
  ~AudioDecoderFactory() = default;
};

// A frame that the engine has put together from received RTP.
struct ReceivedVideoFrame {
  uint32_t ssrc = 0;
  int codec_type = 0;  // 0 to 3 are the SDK's codec ids minus one.
  avbase::BufferRef payload;
  int64_t time_us = 0;
  bool intra = false;
  uint16_t picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t value = 0;
  bool complete = false;
  bool non_stand_scc = false;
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

// The moments of a subscription that the engine reports.
enum class FirstSubMilestone {
  kVideoPacket = 2,
  kVideoKeyPacket = 3,
  kVideoFrame = 4,
  kAudioPacket = 7,
  kAudioFrame = 8,
};

enum class ReceiveOperation { kAdd = 1, kRemove = 2 };

class ReceiveEngine {
 public:
  // Both may be called on the engine's threads, never after the engine is destroyed.
  struct Callbacks {
    // Returns 0 when `decoded` was filled.
    std::function<int(uint32_t ssrc, const EncodedAudioFrame& encoded, DecodedAudioFrame* decoded)>
        decode_audio;
    // `values` are the times the milestone took: packet, cost and key packet.
    std::function<void(uint32_t ssrc, FirstSubMilestone milestone, int32_t pt, int32_t ct,
                       int32_t kpt)>
        first_sub;
  };

  virtual ~ReceiveEngine() = default;

  virtual void UpdateReceiveStreams(std::span<const rtqos::rqse_stream_profile_s> profiles,
                                    ReceiveOperation operation) = 0;
  // `cached` marks packets that waited for their subscription.
  virtual void AddRtp(std::span<const uint8_t> packet, rtqos::MediaKind kind, bool cached) = 0;
  virtual std::optional<ReceivedVideoFrame> GetVideoFrame(uint32_t ssrc) = 0;
  virtual std::optional<ReceivedAudioFrame> GetAudioFrame(uint32_t ssrc) = 0;
  virtual void AddVideoDecodedResult(uint32_t ssrc, const VideoDecodedResult& result) = 0;
};

// Makes the receive engine of an adapter, with the adapter's callbacks.
using ReceiveEngineFactory =
    std::function<std::unique_ptr<ReceiveEngine>(ReceiveEngine::Callbacks callbacks)>;

// Keeps nothing and has no frames: the receive side of this system's QoS engine.
std::unique_ptr<ReceiveEngine> MakeIdleReceiveEngine(ReceiveEngine::Callbacks callbacks);

}  // namespace zorvnet
