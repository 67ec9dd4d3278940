#include "realtime/signaling/wire/skein_rtcp_app.h"

#include <limits>
#include <optional>
#include <string_view>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/random.h"
#include "os/clock.h"
#include "realtime/rtcp/packets/rtcp_packet.h"

namespace zorvnet::skein {
namespace {

constexpr size_t kWordSize = 4;
constexpr size_t kNameSize = 4;
constexpr size_t kMsgIdOffset = kAppHeaderSize + 2;
constexpr uint8_t kRtcpVersionBits = 0x80;
constexpr uint8_t kSubtypeMask = 0x1F;
constexpr uint8_t kPaddingByte = 0xFF;

struct AppPacket {
  uint32_t ssrc = 0;
  std::string_view name;
  ByteView data;
};

std::optional<AppPacket> ReadAppPacket(ByteView packet) {
  rtqos::rtcp::CommonHeader header;
  if (!header.Parse(packet) || header.packet_type != rtqos::rtcp::PacketType::kApp ||
      header.payload.size() % kWordSize != 0) {
    return std::nullopt;
  }
  rtc::ByteReader reader(header.payload);
  const AppPacket app{reader.ReadU32(), reader.ReadString(kNameSize), reader.ReadRest()};
  return reader.ok() ? std::optional(app) : std::nullopt;
}

std::string_view WireName(Subtype subtype) {
  if (subtype == Subtype::kReliableAck) return "ACK";
  if (subtype <= Subtype::kNotify || subtype == Subtype::kRefresh) return SubtypeLogName(subtype);
  return "UNKN";
}

}  // namespace

Bytes WriteAppPacket(Subtype subtype, uint32_t ssrc, ByteView data) {
  const size_t words = (kAppHeaderSize + data.size() + kWordSize - 1) / kWordSize;
  const std::string_view name = WireName(subtype);

  Bytes packet;
  packet.reserve(words * kWordSize);
  rtc::ByteWriter writer(packet);
  writer.WriteU8(kRtcpVersionBits | (static_cast<uint8_t>(subtype) & kSubtypeMask));
  writer.WriteU8(static_cast<uint8_t>(rtqos::rtcp::PacketType::kApp));
  writer.WriteU16(static_cast<uint16_t>(words - 1));
  writer.WriteU32(ssrc);
  writer.WriteString(name);
  writer.WriteZeros(kNameSize - name.size());
  writer.WriteBytes(data);
  packet.resize(words * kWordSize, kPaddingByte);
  return packet;
}

Subtype SubtypeOf(ByteView packet) {
  return static_cast<Subtype>(rtc::ByteReader(packet).PeekU8() & kSubtypeMask);
}

SkeinRtcpApp::SkeinRtcpApp()
    : ssrc_(rtc::Random(static_cast<uint64_t>(os::MonotonicNanos()))
                .Rand(1, std::numeric_limits<uint32_t>::max())) {}

void SkeinRtcpApp::SetHandler(SkeinRtcpAppHandlerInterface* handler) {
  const std::lock_guard lock(mutex_);
  handler_ = handler;
}

bool SkeinRtcpApp::OnReceivePacket(ByteView packet) {
  const Subtype subtype = SubtypeOf(packet);
  if (subtype == Subtype::kIpSwitch && packet.size() < kAppHeaderSize) {
    DispatchMobility("");
    return true;
  }

  const std::optional<AppPacket> app = ReadAppPacket(packet);
  if (!app) return false;
  if (subtype == Subtype::kIpSwitch) {
    DispatchMobility(std::string(app->name));
    return true;
  }

  const TLVReader reader = TLVReader::WithHeader(app->data);
  const std::optional<MessageBody> body = ReadBody(subtype, reader);
  if (!body) return false;
  Dispatch({.msgid = reader.header().msgid,
            .ssrc = app->ssrc,
            .subtype = subtype,
            .msgtype = reader.header().msgtype,
            .body = &*body});
  return true;
}

Bytes SkeinRtcpApp::PackMessage(const Message& message, uint8_t version) const {
  TLVWriter writer(message.msgtype, message.msgid, version);
  WriteBody(message, writer);
  if (!writer.ok() || kAppHeaderSize + writer.Data().size() > kMaxPacketSize) return {};
  return WriteAppPacket(message.subtype, ssrc_, writer.Data());
}

bool SkeinRtcpApp::RewriteMsgId(std::span<uint8_t> packet, uint16_t msgid) {
  if (packet.size() < kMsgIdOffset + sizeof(msgid)) return false;
  rtc::StoreBigEndian<sizeof(msgid)>(&packet[kMsgIdOffset], msgid);
  return true;
}

void SkeinRtcpApp::Dispatch(const Message& message) {
  const std::lock_guard lock(mutex_);
  if (handler_ == nullptr) return;
  switch (message.msgtype) {
    case MsgType::kRequest:
      return handler_->OnRequest(message);
    case MsgType::kFinalResponse:
      return handler_->OnFinalResponse(message);
    case MsgType::kTempResponse:
      return handler_->OnTempResponse(message);
    case MsgType::kFinalResponseAck:
      return;
  }
}

void SkeinRtcpApp::DispatchMobility(const std::string& nonce) {
  const std::lock_guard lock(mutex_);
  if (handler_ != nullptr) handler_->OnMobility(nonce);
}

}  // namespace zorvnet::skein
