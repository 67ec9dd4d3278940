/*
 * Builds a packet inside one buffer and keeps the offsets of its parts. CSRCs and extensions both
 * move the start of the payload, so they come first, then the payload, then the padding.
 * ReserveExtension() finds the id, AppendExtension() grows the block, and the value is written
 * straight into the returned room. The first header byte holds the CSRC count and the extension
 * and padding bits, which change along with those parts.
 */
#include "realtime/rtp/rtp_packet.h"

#include <algorithm>

#include "base/checks.h"
#include "realtime/common/rqse_log.h"
#include "realtime/common/transport.h"

namespace rtqos {
namespace rtp {
namespace {

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0f;
constexpr uint16_t kOneByteProfile = 0xbede;
constexpr size_t kBlockHeaderSize = 4;

}  // namespace

Packet::Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, int32_t protocol_mode)
    : buffer_(kFixedHeaderSize, capacity), protocol_mode_(protocol_mode) {
  for (size_t i = 0; extensions && i < extension_slots_.size(); ++i) {
    extension_slots_[i].type = extensions->TypeOfId(i + 1);
  }
  Clear();
}

void Packet::Clear() {
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  for (ExtensionSlot& slot : extension_slots_) slot = {slot.type};
  buffer_.SetData(std::array<uint8_t, kFixedHeaderSize>{kVersion2});
}

void Packet::CopyHeaderFrom(const Packet& other) {
  payload_offset_ = other.payload_offset_;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = other.extensions_size_;
  extension_slots_ = other.extension_slots_;
  buffer_.SetData(other.Data().first(payload_offset_));
  // The source may have padding, which is not copied; left set, the bit would make a receiver read
  // the last byte as a padding count.
  Bytes()[0] &= ~kPaddingBit;
}

void Packet::SetMarker(bool marker) { Bytes()[1] = (marker ? kMarkerBit : 0) | PayloadType(); }

// Marker and payload type share a byte, so each setter writes back the other's part. A type above
// 127 would also set the marker.
void Packet::SetPayloadType(uint8_t payload_type) {
  Bytes()[1] = (Marker() ? kMarkerBit : 0) | payload_type;
}

// Cuts the buffer right after the list, so this comes before extensions and payload. Two CSRCs put
// the payload at 12 + 4 * 2 = 20.
void Packet::SetCsrcs(std::span<const uint32_t> csrcs) {
  NEXO_CHECK_LE(csrcs.size(), kMaxCsrcs);
  payload_offset_ = kFixedHeaderSize + 4 * csrcs.size();
  buffer_.SetSize(payload_offset_);
  uint8_t* bytes = Bytes();
  bytes[0] = (bytes[0] & ~kCsrcCountMask) | csrcs.size();
  for (size_t i = 0; i < csrcs.size(); ++i) {
    rtc::StoreBigEndian<4>(bytes + kFixedHeaderSize + 4 * i, csrcs[i]);
  }
}

std::span<uint8_t> Packet::ReserveExtension(RtpExtensionType type, size_t length) {
  const auto slot = std::ranges::find(extension_slots_, type, &ExtensionSlot::type);
  if (slot == extension_slots_.end()) return {};
  return ReserveExtensionById(slot - extension_slots_.begin() + 1, length);
}

std::span<uint8_t> Packet::ReserveExtensionById(int id, size_t length) {
  if (id == 0) return {};
  // A reference, so that it shows the offset and length that AppendExtension() fills in.
  const ExtensionSlot& slot = extension_slots_[id - 1];
  if (slot.offset == 0 && !AppendExtension(id, length)) return {};
  if (slot.length != length) {
    RQSE_LOG(LS_ERROR) << "Length mismatch for extension id " << id << " type "
                       << static_cast<int>(slot.type) << ": expected " << +slot.length
                       << ". received " << length;
    return {};
  }
  return {Bytes() + slot.offset, length};
}

// Writes the element over the old alignment zeros and aligns the block anew. Without CSRCs, a
// 3-byte value takes bytes 16 to 19 with its id byte, and the payload starts at 20; a 1-byte value
// then takes 20 and 21, and zeros push the payload to 24.
bool Packet::AppendExtension(int id, size_t length) {
  if (payload_size_ != 0 || padding_size_ != 0) {
    RQSE_LOG(LS_ERROR) << "Can't add new extension id " << id << " after "
                       << (payload_size_ != 0 ? "payload" : "padding") << " was set.";
    return false;
  }
  const size_t block = kFixedHeaderSize + 4 * (buffer_.data()[0] & kCsrcCountMask);
  const size_t element = block + kBlockHeaderSize + extensions_size_;
  if (element + 1 + length > buffer_.capacity()) {
    RQSE_LOG(LS_ERROR) << "Extension cannot be registered: Not enough space left in buffer.";
    return false;
  }

  extension_slots_[id - 1].offset = element + 1;
  extension_slots_[id - 1].length = length;
  extensions_size_ += 1 + length;
  const size_t aligned_size = RoundUpToMultipleOf4(extensions_size_);
  payload_offset_ = block + kBlockHeaderSize + aligned_size;
  buffer_.SetSize(payload_offset_);

  uint8_t* bytes = Bytes();
  bytes[0] |= kExtensionBit;
  rtc::StoreBigEndian<2>(bytes + block, kOneByteProfile);
  rtc::StoreBigEndian<2>(bytes + block + 2, aligned_size / 4);
  // The low four bits hold the length minus one, which is why 1 to 16 bytes fit: id 3 with 3 bytes
  // gives 0x32.
  bytes[element] = id << 4 | (length - 1);
  std::fill(bytes + element + 1, bytes + payload_offset_, 0);
  return true;
}

bool Packet::SetExtension(RtpExtensionType type, std::span<const uint8_t> value) {
  const std::span<uint8_t> room = ReserveExtension(type, value.size());
  if (room.empty()) return false;
  std::ranges::copy(value, room.begin());
  return true;
}

std::span<const uint8_t> Packet::FindExtension(RtpExtensionType type) const {
  for (const ExtensionSlot& slot : extension_slots_) {
    // A slot of length 0 may have a type, but the packet does not carry it.
    if (slot.type == type && slot.length != 0) return Data().subspan(slot.offset, slot.length);
  }
  return {};
}

std::optional<PictureIdInfo> Packet::ReadPictureIdExtension() const {
  PictureIdInfo info;
  // An absent extension yields an empty value, which Parse() turns down by its size.
  const std::span<const uint8_t> value = FindExtension(RtpExtensionType::kPictureId);
  if (!PictureIdForFecH264::Parse(value, info, protocol_mode_)) return std::nullopt;
  return info;
}

uint8_t* Packet::SetPayloadSize(size_t size) {
  if (payload_offset_ + size > buffer_.capacity()) {
    RQSE_LOG(LS_WARNING) << "Cannot set payload, not enough space in buffer.";
    return nullptr;
  }
  payload_size_ = size;
  buffer_.SetSize(payload_offset_ + size);
  return Bytes() + payload_offset_;
}

uint8_t* Packet::AllocatePayload(size_t size) {
  SetPayloadSize(0);  // Shared bytes are now copied without the old payload.
  return SetPayloadSize(size);
}

bool Packet::SetPadding(uint8_t size, rtc::Random& random) {
  const size_t start = payload_offset_ + payload_size_;
  if (start + size > buffer_.capacity()) {
    RQSE_LOG(LS_WARNING) << "Cannot set padding size " << +size << ", only "
                         << buffer_.capacity() - start << " bytes left in buffer.";
    return false;
  }
  padding_size_ = size;
  buffer_.SetSize(start + size);
  uint8_t* bytes = Bytes();
  // Without padding there is no count byte; going on would overwrite the byte before it.
  if (size == 0) {
    bytes[0] &= ~kPaddingBit;
    return true;
  }
  bytes[0] |= kPaddingBit;
  std::generate_n(bytes + start, size - 1, [&] { return random.Rand(); });
  // The count includes this byte: size 4 means three random bytes and then a 4.
  bytes[start + size - 1] = size;
  return true;
}

}  // namespace rtp

void RtpPacketToSend::StampVideoTiming(VideoTimingDelta which, int64_t now_ms) {
  // Looked up first because ReserveExtension() would try to add a missing extension. For one
  // already present, the same length gets back its existing bytes, now writable.
  const size_t length = FindExtension(RtpExtensionType::kVideoTiming).size();
  if (length == 0) return;
  WriteVideoTimingDelta(ReserveExtension(RtpExtensionType::kVideoTiming, length), which,
                        now_ms - capture_time_ms);
}

}  // namespace rtqos
