#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_order.h"
#include "base/copy_on_write_buffer.h"
#include "base/random.h"
#include "realtime/common/media_types.h"
#include "realtime/rtp/header_extensions.h"

namespace rtqos {
namespace rtp {

// An outgoing RTP packet, built in place in this order: CSRCs, extensions, payload, padding. The
// fixed header may be set at any time. Copies share their bytes until one is written, and may live
// on different threads. A refused operation changes nothing.
class Packet {
 public:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr size_t kMaxCsrcs = 15;
  static constexpr size_t kDefaultCapacity = 1500;
  // Where the fixed header's fields start.
  static constexpr size_t kSequenceNumberOffset = 2;
  static constexpr size_t kTimestampOffset = 4;
  static constexpr size_t kSsrcOffset = 8;

  // Later changes to `extensions`, which may be null, do not reach the packet.
  Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, int32_t protocol_mode);
  Packet(const RtpHeaderExtensionMap* extensions, int32_t protocol_mode)
      : Packet(extensions, kDefaultCapacity, protocol_mode) {}

  // Back to an empty header. The extension ids stay.
  void Clear();
  // Becomes the other packet's header, without payload or padding.
  void CopyHeaderFrom(const Packet& other);

  bool Marker() const { return buffer_.data()[1] & kMarkerBit; }
  uint8_t PayloadType() const { return buffer_.data()[1] & ~kMarkerBit; }
  uint16_t SequenceNumber() const {
    return rtc::LoadBigEndian<uint16_t>(buffer_.data() + kSequenceNumberOffset);
  }
  uint32_t Timestamp() const {
    return rtc::LoadBigEndian<uint32_t>(buffer_.data() + kTimestampOffset);
  }
  uint32_t Ssrc() const { return rtc::LoadBigEndian<uint32_t>(buffer_.data() + kSsrcOffset); }

  size_t HeadersSize() const { return payload_offset_; }
  size_t PayloadSize() const { return payload_size_; }
  uint8_t PaddingSize() const { return padding_size_; }
  size_t Size() const { return payload_offset_ + payload_size_ + padding_size_; }
  std::span<const uint8_t> Data() const { return buffer_.bytes(); }
  std::span<const uint8_t> Payload() const {
    return Data().subspan(payload_offset_, payload_size_);
  }

  void SetMarker(bool marker);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t number) {
    rtc::StoreBigEndian<2>(Bytes() + kSequenceNumberOffset, number);
  }
  void SetTimestamp(uint32_t timestamp) {
    rtc::StoreBigEndian<4>(Bytes() + kTimestampOffset, timestamp);
  }
  void SetSsrc(uint32_t ssrc) { rtc::StoreBigEndian<4>(Bytes() + kSsrcOffset, ssrc); }
  void SetCsrcs(std::span<const uint32_t> csrcs);

  // The room for a value of 1 to 16 bytes, zeroed when it is new. Empty if the extension is not
  // registered or cannot be added.
  std::span<uint8_t> ReserveExtension(RtpExtensionType type, size_t length);
  std::span<uint8_t> ReserveExtensionById(int id, size_t length);
  bool SetExtension(RtpExtensionType type, std::span<const uint8_t> value);
  // Empty if the packet does not carry it.
  std::span<const uint8_t> FindExtension(RtpExtensionType type) const;
  std::optional<PictureIdInfo> ReadPictureIdExtension() const;

  // Both return the payload, or null if it does not fit. AllocatePayload() keeps none of the old.
  uint8_t* SetPayloadSize(size_t size);
  uint8_t* AllocatePayload(size_t size);
  bool SetPadding(uint8_t size, rtc::Random& random);

 private:
  static constexpr uint8_t kMarkerBit = 0x80;

  struct ExtensionSlot {
    RtpExtensionType type = RtpExtensionType::kNone;
    uint16_t offset = 0;  // Of the value; 0 while it is not reserved.
    uint8_t length = 0;
  };

  uint8_t* Bytes() { return buffer_.MutableData(); }
  bool AppendExtension(int id, size_t length);

  rtc::CopyOnWriteBuffer buffer_;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t extensions_size_ = 0;  // Of the elements, without the block's header and alignment.
  int32_t protocol_mode_;
  std::array<ExtensionSlot, RtpHeaderExtensionMap::kMaxId> extension_slots_;  // By id - 1.
};

}  // namespace rtp

// Whether a stored packet may be sent again.
enum class Storage { kDontRetransmit = 0, kAllowRetransmission = 1 };

// A packet, with what the pacer and the packet history need to know about its frame.
class RtpPacketToSend : public rtp::Packet {
 public:
  using Packet::Packet;

  // Does nothing unless the packet carries video timing.
  void StampVideoTiming(VideoTimingDelta which, int64_t now_ms);

  FrameType frame_type = FrameType::kEmpty;
  int32_t tid = -1;
  bool is_ltr_recovery = false;
  int64_t capture_time_ms = 0;
};

}  // namespace rtqos
