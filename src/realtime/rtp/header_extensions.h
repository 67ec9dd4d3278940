// The RTP header extensions that the stack writes, all in the one-byte form of RFC 8285. Each
// Encode function returns the bytes of one extension's value.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_order.h"
#include "realtime/rtp/rtp_extension_types.h"
#include "realtime/rtp/rtp_rtcp_types.h"

namespace rtqos {

// Which id stands for which extension in one stream.
class RtpHeaderExtensionMap {
 public:
  static constexpr int kMaxId = 15;

  struct ExtensionSize {
    RtpExtensionType type;
    size_t value_size;
  };

  // False for an unknown type, an id outside 1 to 15, or an id that another type holds.
  bool RegisterByType(int id, RtpExtensionType type);
  void Deregister(RtpExtensionType type);

  bool IsRegistered(RtpExtensionType type) const;
  RtpExtensionType TypeOfId(int id) const { return type_by_id_[id]; }
  // What those of `extensions` that are registered add to a packet's header.
  size_t ExtensionBlockSize(std::span<const ExtensionSize> extensions) const;

 private:
  std::array<RtpExtensionType, kMaxId + 1> type_by_id_{};
  std::array<uint8_t, kRtpExtensionUris.size()> id_by_type_{};
};

template <size_t kBytes>
using ExtensionValue = std::array<uint8_t, kBytes>;

template <size_t kBytes>
constexpr ExtensionValue<kBytes> EncodeNumber(uint64_t number) {
  ExtensionValue<kBytes> value{};
  rtc::StoreBigEndian<kBytes>(value.data(), number);
  return value;
}

inline constexpr int kVideoTicksPerMs = 90;

constexpr ExtensionValue<3> EncodeTransmissionTimeOffset(int64_t delay_ms) {
  return EncodeNumber<3>(static_cast<uint32_t>(delay_ms) * kVideoTicksPerMs);
}

// Seconds in 6.18 fixed point, rounded.
inline constexpr int kAbsoluteSendTimeFractionBits = 18;
constexpr ExtensionValue<3> EncodeAbsoluteSendTime(int64_t now_ms) {
  return EncodeNumber<3>(((now_ms << kAbsoluteSendTimeFractionBits) + 500) / 1000);
}

// For the audio level, and for the audio ranking level.
inline constexpr uint8_t kMaxAudioLevel = 0x7f;
inline constexpr uint8_t kAudioLevelFlagBit = 0x80;
constexpr ExtensionValue<1> EncodeFlagAndLevel(bool flag, uint8_t level) {
  return EncodeNumber<1>((flag ? kAudioLevelFlagBit : 0) | (level & kMaxAudioLevel));
}

// In quarter turns; any other angle is sent as none.
constexpr ExtensionValue<1> EncodeVideoOrientation(int degrees) {
  constexpr int kQuarterTurn = 90;
  const bool quarter_turned =
      degrees == kQuarterTurn || degrees == 2 * kQuarterTurn || degrees == 3 * kQuarterTurn;
  return EncodeNumber<1>(quarter_turned ? degrees / kQuarterTurn : 0);
}

// Two 12-bit counts of 10 ms, so both bounds are below 40960 ms.
inline constexpr int kPlayoutDelayUnitMs = 10;
inline constexpr int kPlayoutDelayBoundBits = 12;
constexpr ExtensionValue<3> EncodePlayoutDelay(PlayoutDelay delay) {
  return EncodeNumber<3>(delay.min_ms / kPlayoutDelayUnitMs << kPlayoutDelayBoundBits |
                         delay.max_ms / kPlayoutDelayUnitMs);
}

// The deltas of the video timing that are filled in on the way out.
enum class VideoTimingDelta { kPacketizationFinish = 2, kPacerExit = 3 };

ExtensionValue<12> EncodeVideoTiming(const VideoTiming& timing);
void WriteVideoTimingDelta(std::span<uint8_t> value, VideoTimingDelta which, int64_t delta_ms);

struct PictureIdInfo {
  bool operator==(const PictureIdInfo&) const = default;

  uint16_t picid = 0xffff;  // 15 bits on the wire.
  bool has_tid = false;
  uint8_t tid = 0xff;  // 2 bits.
  bool has_refpicid_delta = false;
  uint8_t refpicid_delta = 0xff;  // 4 bits.
  bool has_real_sn = false;
  uint16_t real_sn = 0;  // Counts media packets only.
  bool is_hardware_encoder = false;
  bool non_stand_scc = false;
  bool non_stand_rcc = false;
  bool ltr_flag = false;
  uint8_t extra_bits = 0;  // 2 bits.
  // The packet's place in its frame; only in the extended protocol.
  bool has_packet_index = false;
  uint8_t packet_index = 0;
  uint8_t remaining_packets = 0;
};

// The picture-id extension, whose layout depends on the protocol mode.
class PictureIdForFecH264 {
 public:
  static size_t ValueSize(int32_t protocol_mode);
  // `value` has ValueSize() bytes.
  static void Write(std::span<uint8_t> value, const PictureIdInfo& info, int32_t protocol_mode);
  // A value of another size is refused.
  static bool Parse(std::span<const uint8_t> value, PictureIdInfo& info, int32_t protocol_mode);
};

}  // namespace rtqos
