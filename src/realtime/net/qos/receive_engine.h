#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "realtime/net/packet.h"
#include "realtime/qos/receive_side.h"

// The receiving side of the QoS adapter: the QoS engine's receive side
// (realtime/qos/receive_side.h) and the audio decoders the host supplies. The QoS engine of this
// system only sends, so unless the adapter is given another receive side, no frame is ever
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

using rtqos::DecodedAudioFrame;
using rtqos::EncodedAudioFrame;
using rtqos::MakeIdleReceiveEngine;
using rtqos::ReceivedAudioFrame;
using rtqos::ReceivedVideoFrame;
using rtqos::ReceiveEngine;
using rtqos::ReceiveEngineFactory;
using rtqos::ReceiveOperation;
using rtqos::VideoDecodedResult;

}  // namespace zorvnet
