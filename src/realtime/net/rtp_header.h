#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/counted_buffer.h"

namespace zorvnet {

// The header of a received RTP packet (RFC 3550), with the one-byte extensions (RFC 5285) of the
// ids that the SDK asks for.
struct RtpHeader {
  enum class Profile { kNone = 0, kOneByte = 1, kOther = 2, kPrivate = 3 };

  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  std::array<uint32_t, 15> csrcs = {};
  size_t header_size = 0;       // Without the extension block.
  size_t extension_length = 0;  // With its head. May reach past the packet's end.
  Profile extension_profile = Profile::kNone;
  std::optional<uint16_t> element_5;
  std::optional<uint8_t> element_10;
  std::optional<int64_t> element_12;
  std::optional<uint32_t> element_14;
  // Of Profile::kPrivate: two words of the block and one of the header, kept for the receiver.
  std::array<uint16_t, 3> private_words = {};
};

std::optional<RtpHeader> ParseHeader(std::span<const uint8_t> packet);

struct RtpPacket {
  explicit RtpPacket(avbase::BufferRef datagram);

  avbase::BufferRef buffer;
  RtpHeader header;  // All zero if there is no valid one.
  bool has_payload = false;
};

}  // namespace zorvnet
