#include "realtime/rtcp/packets/stream_control.h"

#include "realtime/common/rqse_log.h"
#include "realtime/common/transport.h"

namespace rtqos::rtcp {
namespace {

constexpr uint8_t kTlvVersion = 2;
constexpr uint8_t kMessageTypeMask = 0x0f;
constexpr size_t kTlvHeaderLength = 4;
constexpr size_t kItemHeaderLength = 3;
constexpr size_t kMinSnfsPayloadLength = 16;

enum Tag : uint8_t { kText = 1, kBitmask = 2, kSmallLevel = 3, kScreenWeak = 4, kValue = 5 };

constexpr bool IsNotification(uint8_t message_type) {
  return message_type == 0 || message_type == 4;
}

// The first byte of the first item with this tag. An empty item counts as absent.
std::optional<uint8_t> FindU8(rtc::ByteReader items, Tag wanted) {
  while (items.remaining() > kItemHeaderLength) {
    const uint8_t tag = items.ReadU8();
    const size_t length = items.ReadU16();
    if (tag == wanted && length > 0) return items.ReadU8();
    items.Skip(length);
  }
  return std::nullopt;
}

void PutItemHeader(Tag tag, size_t length, rtc::FixedByteWriter& out) {
  out.WriteU8(tag);
  out.WriteU16(length);
}

}  // namespace

bool Snfs::Parse(const CommonHeader& header) {
  if (header.payload.size() < kMinSnfsPayloadLength) {
    RQSE_LOG(LS_WARNING) << "Payload length " << header.payload.size()
                         << " is too small for Snfs packet.";
    return false;
  }
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  in.Skip(1);  // The version.
  msg_type = in.ReadU8() & kMessageTypeMask;
  msgid = in.ReadU16();
  if (!IsNotification(msg_type)) return false;

  bitmask = FindU8(in, kBitmask);
  small_level = FindU8(in, kSmallLevel);
  screen_weak = FindU8(in, kScreenWeak);
  if (bitmask) RQSE_LOG(LS_INFO) << " SNFS packet,  bitmask, msgid:" << msgid;
  if (small_level) {
    RQSE_LOG(LS_INFO) << " SNFS packet, small level, msgid:" << msgid
                      << " small_level_:" << +*small_level;
  }
  if (screen_weak) {
    RQSE_LOG(LS_INFO) << " SNFS packet, screen weak, msgid:" << msgid
                      << " screen_weak_:" << +*screen_weak;
  }
  if (bitmask || small_level || screen_weak) return true;
  RQSE_LOG(LS_WARNING) << "Invalid SNFS packet, no small level no bitmask, no screen weak msgid:"
                       << msgid;
  return false;
}

size_t Snfs::RawLength() const {
  return kFciOffset + kTlvHeaderLength + (value ? kItemHeaderLength + sizeof(*value) : 0) +
         (text.empty() ? 0 : kItemHeaderLength + text.size()) +
         (bitmask ? kItemHeaderLength + sizeof(*bitmask) : 0);
}

size_t Snfs::BlockLength() const { return RoundUpToMultipleOf4(RawLength()); }

void Snfs::WriteFci(rtc::FixedByteWriter& out) const {
  out.WriteU8(kTlvVersion);
  out.WriteU8(msg_type & kMessageTypeMask);
  out.WriteU16(msgid);
  if (value) {
    PutItemHeader(kValue, sizeof(*value), out);
    out.WriteU32(*value);
  }
  if (!text.empty()) {
    PutItemHeader(kText, text.size(), out);
    out.WriteString(text);
  }
  if (bitmask) {
    PutItemHeader(kBitmask, sizeof(*bitmask), out);
    out.WriteU8(*bitmask);
  }
  if (const size_t padding = out.remaining(); padding > 0) {
    out.WriteZeros(padding - 1);
    out.WriteU8(padding);
  }
}

bool Vbcm::Parse(const CommonHeader& header) {
  rtc::ByteReader in = ReadFeedbackSsrcs(header);
  in.Skip(5);  // An SSRC and the sequence number.
  vbcm_pt = in.ReadU8();
  vbcm_len = in.ReadU16();
  vbcm_octstr = 0;
  for (const uint8_t byte : in.ReadBytes(vbcm_len)) vbcm_octstr = vbcm_octstr << 8 | byte;
  if (!in.ok()) RQSE_LOG(LS_WARNING) << "Packet is too small to be a valid VBCM packet.";
  return in.ok();
}

size_t Vbcm::BlockLength() const {
  return kFciOffset + 8 + RoundUpToMultipleOf4(vbcm_string_ >> 32 & 0xff);
}

void Vbcm::WriteFci(rtc::FixedByteWriter& out) const {
  RQSE_LOG(LS_VERBOSE) << "Vbcm::Create() vbcm_string= " << vbcm_string_
                       << ", BlockLength()= " << BlockLength();
  out.WriteU32(0);
  // The packed value ends with the packet. For a length of 1 to 4 it fills the room exactly.
  while (out.remaining() > 0) out.WriteU8(vbcm_string_ >> (8 * (out.remaining() - 1) % 64));
}

}  // namespace rtqos::rtcp
