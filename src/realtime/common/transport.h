#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtqos {

// RTCP packets and RTP extension blocks are made of whole 32-bit words.
constexpr size_t RoundUpToMultipleOf4(size_t bytes) { return (bytes + 3) / 4 * 4; }

// What the header of an outgoing RTP packet says, so that a transport need not parse it.
struct RtpSendOptions {
  int32_t transport_sequence_number = -1;  // -1: the packet carries none.
  bool marker = false;
  uint8_t payload_type = 0;
  uint8_t padding_size = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Where every RTP and RTCP packet leaves. Called from the encoder, pacer and receiving threads;
// the bytes are good for the call only. Both return whether the packet was sent.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual bool SendRtp(std::span<const uint8_t> packet, const RtpSendOptions& options) = 0;
  virtual bool SendRtcp(std::span<const uint8_t> packet) = 0;
};

}  // namespace rtqos
