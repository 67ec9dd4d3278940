#include "realtime/rtcp/packets/rtcp_packet.h"

#include <algorithm>

#include "base/checks.h"
#include "realtime/common/rqse_log.h"

namespace rtqos::rtcp {
namespace {

constexpr int kVersion = 2;
constexpr int kVersionShift = 6;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kCountMask = 0x1f;

bool StripPadding(CommonHeader& header) {
  if (header.payload.empty()) {
    RQSE_LOG(LS_WARNING) << "Invalid RTCP header: Padding bit set but 0 payload size specified.";
    return false;
  }
  header.padding_bytes = header.payload.back();
  if (header.padding_bytes == 0) {
    RQSE_LOG(LS_WARNING) << "Invalid RTCP header: Padding bit set but 0 padding size specified.";
    return false;
  }
  if (header.padding_bytes > header.payload.size()) {
    RQSE_LOG(LS_WARNING) << "Invalid RTCP header: Too many padding bytes (" << +header.padding_bytes
                         << ") for a packet payload size of " << header.payload.size() << " bytes.";
    return false;
  }
  header.payload = header.payload.first(header.payload.size() - header.padding_bytes);
  return true;
}

}  // namespace

bool CommonHeader::Parse(std::span<const uint8_t> buffer) {
  rtc::ByteReader in(buffer);
  const uint8_t first = in.ReadU8();
  packet_type = PacketType{in.ReadU8()};
  const size_t payload_length = 4 * size_t{in.ReadU16()};
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Too little data (" << buffer.size() << " byte"
                         << (buffer.size() == 1 ? "" : "s")
                         << ") remaining in buffer to parse RTCP header (4 bytes).";
    return false;
  }
  if (const int version = first >> kVersionShift; version != kVersion) {
    RQSE_LOG(LS_WARNING) << "Invalid RTCP header: Version must be " << kVersion << " but was "
                         << version;
    return false;
  }
  count_or_fmt = first & kCountMask;
  padding_bytes = 0;
  payload = in.ReadBytes(payload_length);
  if (!in.ok()) {
    RQSE_LOG(LS_WARNING) << "Buffer too small (" << buffer.size()
                         << " bytes) to fit an RtcpPacket with a header and " << payload_length
                         << " bytes.";
    return false;
  }
  return !(first & kPaddingBit) || StripPadding(*this);
}

bool RtcpPacket::BuildInto(std::span<uint8_t> buffer, PacketReadyCallback& callback) const {
  size_t index = 0;
  return Create(buffer, index, callback) && FlushWhenFull(buffer, index, callback);
}

bool RtcpPacket::FlushWhenFull(std::span<uint8_t> buffer, size_t& index,
                               PacketReadyCallback& callback) {
  if (index == 0) return false;
  callback.DeliverPacket(buffer.first(index));
  index = 0;
  return true;
}

void RtcpPacket::WriteHeader(size_t count_or_fmt, PacketType type, size_t block_length, bool padded,
                             rtc::FixedByteWriter& out) {
  out.WriteU8(kVersion << kVersionShift | (padded ? kPaddingBit : 0) | count_or_fmt);
  out.WriteU8(static_cast<uint8_t>(type));
  out.WriteU16((block_length - kHeaderLength) / 4);
}

bool SinglePacket::Create(std::span<uint8_t> buffer, size_t& index,
                          PacketReadyCallback& callback) const {
  const size_t length = BlockLength();
  while (index + length > buffer.size()) {
    if (!FlushWhenFull(buffer, index, callback)) return false;
  }
  rtc::FixedByteWriter out(buffer.subspan(index, length));
  const Kind kind = GetKind();
  WriteHeader(kind.count_or_fmt, kind.type, length, kind.padded, out);
  WritePayload(out);
  NEXO_CHECK(out.ok() && out.remaining() == 0);
  index += length;
  return true;
}

rtc::ByteReader Feedback::ReadFeedbackSsrcs(const CommonHeader& header) {
  rtc::ByteReader in(header.payload);
  sender_ssrc = in.ReadU32();
  media_ssrc = in.ReadU32();
  return in;
}

void Feedback::WriteFeedbackSsrcs(rtc::FixedByteWriter& out) const {
  out.WriteU32(sender_ssrc);
  out.WriteU32(media_ssrc);
}

void Feedback::WritePayload(rtc::FixedByteWriter& out) const {
  WriteFeedbackSsrcs(out);
  WriteFci(out);
}

size_t CompoundPacket::BlockLength() const {
  size_t length = 0;
  for (const RtcpPacket* packet : packets_) length += packet->BlockLength();
  return length;
}

bool CompoundPacket::Create(std::span<uint8_t> buffer, size_t& index,
                            PacketReadyCallback& callback) const {
  return std::ranges::all_of(
      packets_, [&](const RtcpPacket* packet) { return packet->Create(buffer, index, callback); });
}

}  // namespace rtqos::rtcp
