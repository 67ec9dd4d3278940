#include "rtmp/client/session.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "os/clock.h"
#include "rtmp/client/trace.h"

namespace rtmp {
namespace {

using enum TraceLevel;

constexpr char kConnect[] = "RTMP_Connect1";
constexpr char kClientPacket[] = "RTMP_ClientPacket";

constexpr uint8_t kProtocolVersion = 3;
constexpr size_t kSignatureSize = 1536;
// After the server's uptime in its signature.
constexpr size_t kServerVersionOffset = 4;
// The server hears how much has arrived this many times in each window it announced.
constexpr uint32_t kBytesReadReportsPerWindow = 10;
using Signature = std::array<uint8_t, kSignatureSize>;

constexpr size_t kEventTypeSize = 2;
enum UserControlEvent {
  kStreamBegin = 0,
  kStreamEof = 1,
  kStreamDry = 2,
  kStreamIsRecorded = 4,
  kPingRequest = 6,
  kPingResponse = 7,
  kSwfVerificationRequest = 26,
  kBufferEmpty = 31,
  kBufferReady = 32,
};

// The version byte, then the client's signature: its uptime, four zeros and random bytes.
std::vector<uint8_t> MakeGreeting() {
  std::vector<uint8_t> greeting;
  rtc::ByteWriter out(greeting);
  out.WriteU8(kProtocolVersion);
  out.WriteU32(static_cast<uint32_t>(os::MonotonicMillis()));
  out.WriteU32(0);
  std::minstd_rand random(std::random_device{}());
  while (greeting.size() < 1 + kSignatureSize) out.WriteU8(static_cast<uint8_t>(random()));
  return greeting;
}

}  // namespace

RTMPSession::RTMPSession(RTMPLink link, RTMPInterrupt interrupt, SendStatistics& statistics)
    : link_(std::move(link)),
      socket_(std::move(interrupt), statistics),
      writer_([this](std::span<const uint8_t> chunk) {
        RTMP_TraceHex(kDebug2, chunk);
        return socket_.WriteN(chunk);
      }),
      reader_([this](std::span<uint8_t> bytes) { return ReadN(bytes); }) {}

bool RTMPSession::Open(int send_timeout_ms) {
  if (link_.tls) {
    RTMP_Trace(kError, "%s, no SSL/TLS support", kConnect);
    return false;
  }
  if (link_.tunnelled) {
    RTMP_Trace(kError, "%s, Could not connect for handshake", kConnect);
    return false;
  }
  if (!socket_.Connect(link_, send_timeout_ms)) return false;

  RTMP_Trace(kDebug, "%s, ... connected, handshaking", kConnect);
  if (!HandShake()) {
    RTMP_Trace(kError, "%s, handshake failed.", kConnect);
    Close();
    return false;
  }
  RTMP_Trace(kDebug, "%s, handshaked", kConnect);
  handshake_bytes_ = bytes_in_;
  acknowledging_ = true;
  if (!SendConnect()) {
    RTMP_Trace(kError, "%s, RTMP connect failed.", kConnect);
    Close();
    return false;
  }
  return true;
}

bool RTMPSession::HandShake() {
  const std::vector<uint8_t> greeting = MakeGreeting();
  uint8_t version = 0;
  if (!socket_.WriteN(greeting) || !ReadN({&version, 1})) return false;
  RTMP_Trace(kDebug, "%s: Type Answer   : %02X", __func__, version);
  if (version != kProtocolVersion) {
    RTMP_Trace(kWarning, "%s: Type mismatch: client sent %d, server answered %d", __func__,
               kProtocolVersion, version);
  }

  Signature server;
  if (!ReadN(server)) return false;
  RTMP_Trace(kDebug, "%s: Server Uptime : %d", __func__, rtc::ByteReader(server).ReadU32());
  const auto server_version = std::span(server).subspan<kServerVersionOffset, 4>();
  RTMP_Trace(kDebug, "%s: FMS Version   : %d.%d.%d.%d", __func__, server_version[0],
             server_version[1], server_version[2], server_version[3]);

  Signature echo;
  if (!socket_.WriteN(server) || !ReadN(echo)) return false;
  if (!std::ranges::equal(echo, std::span(greeting).last(kSignatureSize))) {
    RTMP_Trace(kWarning, "%s, client signature does not match!", __func__);
  }
  return true;
}

bool RTMPSession::AwaitPublish() {
  RTMPMessage message;
  while (!publishing_ && IsOpen()) {
    RTMP_Trace(kDebug2, "%s: fd=%d", "RTMP_ReadPacket", socket_.fd());
    const ChunkReader::Result result = reader_.Read(message);
    if (result == ChunkReader::Result::kFailed) Close();
    if (result == ChunkReader::Result::kComplete && !message.body.empty()) ClientPacket(message);
  }
  return publishing_;
}

bool RTMPSession::HandleServerMessages() {
  RTMPMessage message;
  const uint32_t bytes_in_before = bytes_in_;
  // A stop that comes meanwhile does not cut short a message that has come whole: the connection
  // is sound, and is closed in order.
  socket_.TakeWhatHasCome(true);
  while (IsOpen() && bytes_in_ - bytes_in_before < kServerBytesPerCall && socket_.HasInput()) {
    const ChunkReader::Result result = reader_.Read(message);
    if (result == ChunkReader::Result::kFailed) Close();
    if (result == ChunkReader::Result::kComplete && !message.body.empty()) ClientPacket(message);
  }
  socket_.TakeWhatHasCome(false);
  return IsOpen();
}

bool RTMPSession::SendMedia(MessageType type, uint32_t timestamp_ms, BodyParts body) {
  return SendPacket({HeaderType::kLarge, type, kMediaChunkStream, timestamp_ms, stream_id_}, body);
}

bool RTMPSession::RequestAcknowledgements(uint32_t window) {
  std::vector<uint8_t> body;
  rtc::ByteWriter(body).WriteU32(window);
  if (!SendPacket({HeaderType::kLarge, MessageType::kWindowSize, kControlChunkStream}, {body})) {
    return false;
  }
  acknowledgement_window_ = window;
  return true;
}

// A server that acknowledges does so as it reads, and it may read the end of the stream long after
// it was sent. Were its acknowledgements still to come once the connection's end has passed a
// relay between the two, a relay that closes both ways at the first end would answer them with a
// reset, and the server would lose what it had yet to read. So the server is asked to acknowledge
// no more, and one that has acknowledged is heard until one more window would take its count past
// that request, were it to count from after the handshake: such a server has nothing more to say,
// and one that counts the handshake too has at most one acknowledgement more to send, with less
// than the handshake's size of the stream still to read.
void RTMPSession::QuietAcknowledgements() {
  if (acknowledgement_window_ == 0) return;
  socket_.HearOutUntil(os::MonotonicMillis() + kQuietingLimitMs);
  RTMPMessage message;
  const auto read_message = [&] {
    const ChunkReader::Result result = reader_.Read(message);
    if (result == ChunkReader::Result::kComplete && !message.body.empty()) ClientPacket(message);
    return result != ChunkReader::Result::kFailed;
  };
  // The acknowledgements that have come already.
  while (IsOpen() && socket_.HasInput() && read_message()) {
  }
  const uint32_t window = acknowledgement_window_;
  if (!RequestAcknowledgements(kQuietWindow) || acknowledgements_ == 0) return;
  const uint64_t quiet_at = bytes_written();
  while (IsOpen() && bytes_acknowledged_ + window + kHandshakeSlack <= quiet_at && read_message()) {
  }
}

void RTMPSession::ListenUntilClosed() {
  RTMPMessage message;
  while (socket_.IsReadable()) {
    const ChunkReader::Result result = reader_.Read(message);
    if (result == ChunkReader::Result::kFailed) socket_.Close();
    if (result == ChunkReader::Result::kComplete && !message.body.empty()) ClientPacket(message);
  }
  Close();
}

void RTMPSession::Close() {
  publishing_ = false;
  if (!socket_.IsReadable()) return;
  // The server's messages read while closing may close the connection as well.
  if (IsOpen() && !std::exchange(closing_, true)) {
    RTMP_Trace(kDebug, "RTMP_Close");
    RTMP_Trace(kDebug, "Close Internal, reconnect %d", 0);
    if (stream_id_ != 0) SendUnpublish(std::exchange(stream_id_, 0));
    QuietAcknowledgements();
  }
  socket_.Close();
}

bool RTMPSession::ReadN(std::span<uint8_t> bytes) {
  if (!socket_.Read(bytes)) return false;
  RTMP_TraceHex(kDebug2, bytes);
  bytes_in_ += static_cast<uint32_t>(bytes.size());
  const uint32_t report_step = client_bandwidth_ / kBytesReadReportsPerWindow;
  // A connection that can no longer send is only listened to.
  if (!acknowledging_ || !IsOpen() || bytes_in_ - bytes_in_reported_ <= report_step) return true;

  bytes_in_reported_ = bytes_in_;
  std::vector<uint8_t> report;
  rtc::ByteWriter(report).WriteU32(bytes_in_);
  return SendControl(MessageType::kBytesRead, {report});
}

bool RTMPSession::SendPacket(const MessageHeader& header, BodyParts body) {
  if (!IsOpen()) return false;
  RTMP_Trace(kDebug2, "%s: fd=%d, size=%zu", "RTMP_SendPacket", socket_.fd(), BodySize(body));
  return writer_.Write(header, body);
}

bool RTMPSession::SendControl(MessageType type, BodyParts body) {
  return SendPacket({HeaderType::kMedium, type, kControlChunkStream}, body);
}

void RTMPSession::ClientPacket(const RTMPMessage& message) {
  const std::span<const uint8_t> body = message.body;
  switch (message.header.type) {
    case MessageType::kChunkSize:
      return HandleChangeChunkSize(body);
    case MessageType::kBytesRead:
      RTMP_Trace(kDebug, "%s, received: bytes read report", kClientPacket);
      return HandleAcknowledgement(body);
    case MessageType::kUserControl:
      return HandleCtrl(body);
    case MessageType::kWindowSize:
      return HandleServerBW(body);
    case MessageType::kPeerBandwidth:
      return HandleClientBW(body);
    case MessageType::kAudio:
    case MessageType::kVideo:
    case MessageType::kNotify:
    case MessageType::kAggregate:
      if (publishing_) return;  // A server may echo the stream; it is not for a publisher.
      return RTMP_Trace(kWarning, "Received FLV packet before play()! Ignoring.");
    case MessageType::kFlexStream:
      return RTMP_Trace(kDebug, "%s, flex stream send, size %zu bytes, not supported, ignoring",
                        kClientPacket, body.size());
    case MessageType::kFlexSharedObject:
      return RTMP_Trace(kDebug, "%s, flex shared object, size %zu bytes, not supported, ignoring",
                        kClientPacket, body.size());
    case MessageType::kFlexMessage:
      RTMP_Trace(kDebug, "%s, flex message, size %zu bytes, not fully supported", kClientPacket,
                 body.size());
      return HandleInvoke(body.subspan(1));
    case MessageType::kSharedObject:
      return RTMP_Trace(kDebug, "%s, shared object, not supported, ignoring", kClientPacket);
    case MessageType::kCommand:
      RTMP_Trace(kDebug, "%s, received: invoke %zu bytes", kClientPacket, body.size());
      return HandleInvoke(body);
  }
  RTMP_Trace(kDebug, "%s, unknown packet type received: 0x%02x", kClientPacket,
             static_cast<int>(message.header.type));
}

void RTMPSession::HandleChangeChunkSize(std::span<const uint8_t> body) {
  rtc::ByteReader in(body);
  const auto size = in.ReadI32();
  if (!in.ok()) return;
  RTMP_Trace(kDebug, "%s, received: chunk size change to %d", __func__, size);
  if (size < 1) return Close();
  reader_.set_chunk_size(static_cast<size_t>(size));
}

void RTMPSession::HandleServerBW(std::span<const uint8_t> body) {
  rtc::ByteReader in(body);
  const uint32_t window = in.ReadU32();
  if (in.ok()) RTMP_Trace(kDebug, "%s: server BW = %d", __func__, window);
}

void RTMPSession::HandleClientBW(std::span<const uint8_t> body) {
  constexpr int kNoLimitType = 255;
  rtc::ByteReader in(body);
  const uint32_t bandwidth = in.ReadU32();
  if (!in.ok()) return;
  client_bandwidth_ = bandwidth;
  const int limit_type = in.remaining() > 0 ? in.ReadU8() : kNoLimitType;
  RTMP_Trace(kDebug, "%s: client BW = %d %d", __func__, bandwidth, limit_type);
}

// The count is of the bytes received since the connect; a server may leave the handshake out,
// which makes it less than what reached it, never more.
void RTMPSession::HandleAcknowledgement(std::span<const uint8_t> body) {
  rtc::ByteReader in(body);
  const uint32_t sequence = in.ReadU32();
  if (!in.ok()) return;
  const auto last = static_cast<uint32_t>(bytes_acknowledged_);
  const uint64_t acknowledged = bytes_acknowledged_ + static_cast<uint32_t>(sequence - last);
  // A count beyond what was written, or one that goes back, is no count of these bytes.
  if (acknowledged > bytes_written()) return;
  bytes_acknowledged_ = acknowledged;
  ++acknowledgements_;
}

void RTMPSession::HandleCtrl(std::span<const uint8_t> body) {
  rtc::ByteReader in(body);
  const int event = body.size() >= kEventTypeSize ? in.ReadU16() : -1;
  RTMP_Trace(kDebug, "%s, received ctrl. type: %d, len: %zu", __func__, event, body.size());
  if (event == kSwfVerificationRequest) return RefuseSwfVerification(body);
  const uint32_t value = in.ReadU32();
  if (!in.ok()) return;

  switch (event) {
    case kStreamBegin:
      return RTMP_Trace(kDebug, "%s, Stream Begin %d", __func__, value);
    case kStreamEof:
      return RTMP_Trace(kDebug, "%s, Stream EOF %d", __func__, value);
    case kStreamDry:
      return RTMP_Trace(kDebug, "%s, Stream Dry %d", __func__, value);
    case kStreamIsRecorded:
      return RTMP_Trace(kDebug, "%s, Stream IsRecorded %d", __func__, value);
    case kPingRequest: {
      RTMP_Trace(kDebug, "%s, Ping %d", __func__, value);
      RTMP_Trace(kDebug, "sending ctrl. type: 0x%04x", kPingResponse);
      constexpr uint8_t kResponse[] = {0, kPingResponse};
      SendControl(MessageType::kUserControl,
                  {kResponse, body.subspan(kEventTypeSize, sizeof value)});
      return;
    }
    case kBufferEmpty:
      return RTMP_Trace(kDebug, "%s, Stream BufferEmpty %d", __func__, value);
    case kBufferReady:
      return RTMP_Trace(kDebug, "%s, Stream BufferReady %d", __func__, value);
    default:
      return RTMP_Trace(kDebug, "%s, Stream xx %d", __func__, value);
  }
}

// Answering would take the player's SWF file, which a publisher does not have.
void RTMPSession::RefuseSwfVerification(std::span<const uint8_t> body) {
  constexpr char kHandleCtrl[] = "HandleCtrl";
  constexpr size_t kVersion = kEventTypeSize;
  constexpr uint8_t kSupportedVersion = 1;
  RTMP_Trace(kDebug, "%s, SWFVerification ping received: ", kHandleCtrl);
  if (body.size() > kVersion && body[kVersion] > kSupportedVersion) {
    RTMP_Trace(kError, "%s: SWFVerification Type %d request not supported! Patches welcome...",
               kHandleCtrl, body[kVersion]);
  }
  RTMP_Trace(kError, "%s: Ignoring SWFVerification request, no CRYPTO support!", kHandleCtrl);
}

}  // namespace rtmp
