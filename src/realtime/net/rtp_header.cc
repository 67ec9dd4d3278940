/*
 * Turns the bytes of one datagram into an RtpHeader: the fixed fields, then the CSRC list, then
 * the extension block if its flag bit is set. ParseHeader gives nothing for fewer than 12 bytes, a
 * version other than 2 or a CSRC list that is cut short, while damage inside the extension block
 * does not fail the parse. RtpPacket keeps the datagram beside its header and works out from the
 * two header lengths whether payload is left.
 */
#include "realtime/net/rtp_header.h"

#include <algorithm>
#include <utility>

#include "base/byte_reader.h"
#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr size_t kFixedHeaderSize = 12;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kPrivateProfile = 0xABCD;

void ParseOneByteElements(rtc::ByteReader block, RtpHeader& header) {
  while (!block.empty()) {
    const uint8_t head = block.ReadU8();
    // A zero byte is padding and has no length, so it is passed over before its low bits are taken
    // for one.
    if (head == 0) continue;
    // The low four bits hold the length less one: 0x51 is element 5 with two bytes.
    const std::span<const uint8_t> bytes = block.ReadBytes((head & 0x0F) + 1);
    if (!block.ok()) return;
    uint32_t value = 0;
    // A longer element is still consumed, so that the next head is found, but its value stays 0.
    if (bytes.size() <= sizeof(value)) {
      for (const uint8_t byte : bytes) value = value << 8 | byte;
    }
    switch (head >> 4) {
      case 5:
        header.element_5 = static_cast<uint16_t>(value);
        break;
      case 10:
        header.element_10 = static_cast<uint8_t>(value);
        break;
      case 12:
        // The cast keeps the sign of a four-byte value: FF FF FF FF becomes -1 in the 64-bit
        // field.
        header.element_12 = static_cast<int32_t>(value);
        break;
      case 14:
        header.element_14 = value;
        break;
      default:
        break;
    }
  }
}

void ParseExtension(rtc::ByteReader& reader, RtpHeader& header) {
  const uint16_t profile = reader.ReadU16();
  // The length field counts 32-bit words after the four-byte head: 3 means 12 bytes, and an
  // extension_length of 16.
  const size_t length = size_t{4} * reader.ReadU16();
  header.extension_length = length + 4;
  if (profile == kOneByteProfile) {
    header.extension_profile = RtpHeader::Profile::kOneByte;
    // The block is clamped to what the packet holds, while extension_length keeps the declared
    // size.
    ParseOneByteElements(reader.ReadBlock(std::min(length, reader.remaining())), header);
  } else if (profile == kPrivateProfile) {
    header.extension_profile = RtpHeader::Profile::kPrivate;
    rtc::ByteReader words(reader.ReadBlock(std::min(length, reader.remaining())));
    words.Skip(2);
    const uint16_t first = words.ReadU16();
    const uint16_t second = words.ReadU16();
    // Short blocks keep zeros. The third word is the high half of the packet's timestamp.
    if (words.ok()) header.private_words = {first, second, uint16_t(header.timestamp >> 16)};
  } else {
    header.extension_profile = RtpHeader::Profile::kOther;
  }
}

}  // namespace

std::optional<RtpHeader> ParseHeader(std::span<const uint8_t> packet) {
  if (packet.size() < kFixedHeaderSize) {
    NETSDK_LOG(kDebug, "ParseHeader failed because of error data size: size %zu", packet.size());
    return std::nullopt;
  }
  rtc::ByteReader reader(packet);
  const uint8_t first = reader.ReadU8();
  if (first >> 6 != 2) {
    NETSDK_LOG(kDebug, "ParseHeader failed: version %d", first >> 6);
    return std::nullopt;
  }
  RtpHeader header;
  header.csrc_count = first & 0x0F;
  const uint8_t second = reader.ReadU8();
  header.marker = (second & 0x80) != 0;
  header.payload_type = second & 0x7F;
  header.sequence_number = reader.ReadU16();
  header.timestamp = reader.ReadU32();
  header.ssrc = reader.ReadU32();
  // A four-bit count is at most 15, which is the size of csrcs.
  for (size_t i = 0; i < header.csrc_count; ++i) header.csrcs[i] = reader.ReadU32();
  if (!reader.ok()) {
    NETSDK_LOG(kDebug, "ParseHeader failed because of error data size : size %zu numCSRCS %d",
               packet.size(), header.csrc_count);
    return std::nullopt;
  }
  // Taken before the extension is read: two CSRCs give 12 + 8 = 20.
  header.header_size = reader.position();
  if ((first & 0x10) != 0) ParseExtension(reader, header);
  return header;
}

RtpPacket::RtpPacket(avbase::BufferRef datagram) : buffer(std::move(datagram)) {
  const std::optional<RtpHeader> parsed = ParseHeader(buffer->bytes());
  if (!parsed) return;
  header = *parsed;
  const size_t headers = header.header_size + header.extension_length;
  // Headers that fill the packet exactly, or claim more than it has, leave no payload.
  has_payload = headers < buffer->size();
  if (!has_payload) {
    NETSDK_LOG(kDebug, "payload is empty headerSize %zu length %zu", headers, buffer->size());
  }
}

}  // namespace zorvnet
