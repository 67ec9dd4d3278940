// The media server's own stream-control messages.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "realtime/rtcp/packets/rtcp_packet.h"

namespace rtqos::rtcp {

// A small tag-length-value message: the server's notifications, and our acknowledgements.
class Snfs : public Psfb<16> {
 public:
  static constexpr uint8_t kAcknowledgement = 3;

  // Accepts only notifications that carry a bitmask, a small level or a screen-weak value.
  bool Parse(const CommonHeader& header);
  // Without the padding.
  size_t RawLength() const;
  size_t BlockLength() const override;

  uint8_t msg_type = 0;  // 4 bits.
  uint16_t msgid = 0;
  std::optional<uint8_t> bitmask;
  std::optional<uint8_t> small_level;  // Only read.
  std::optional<uint8_t> screen_weak;  // Only read.
  std::optional<uint32_t> value;       // Only written.
  std::string text;                    // Only written.

 private:
  Kind GetKind() const override { return {kType, kFormat, RawLength() != BlockLength()}; }
  void WriteFci(rtc::FixedByteWriter& out) const override;
};

// The video back-channel message of RFC 5104, for octet strings of up to four bytes.
class Vbcm : public Psfb<7> {
 public:
  // From the top: sequence number (8 bits), payload type (8), length (16), octet string (32).
  void SetVbcmString(uint64_t packed) { vbcm_string_ = packed; }

  bool Parse(const CommonHeader& header);
  size_t BlockLength() const override;

  // What Parse() found.
  uint8_t vbcm_pt = 0;
  uint16_t vbcm_len = 0;
  uint32_t vbcm_octstr = 0;  // The last four bytes of a longer string.

 private:
  void WriteFci(rtc::FixedByteWriter& out) const override;

  uint64_t vbcm_string_ = 0;
};

}  // namespace rtqos::rtcp
