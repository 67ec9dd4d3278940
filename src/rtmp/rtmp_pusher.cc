/*
 * Runs one publishing connection at a time and turns encoded packets into RTMP messages on it.
 * Connecting drops the old session, opens a new one and waits for the publish; on failure the
 * cause is read from the session before it is dropped. Video, audio and metadata all go out
 * through SendTag, which deals with the server's messages before it sends. While the session
 * waits, it asks InterruptCallback whether to give up, and the answer depends on the stop flag,
 * the drain deadline and the time the connect began.
 */
#include "rtmp/rtmp_pusher.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/string_format.h"
#include "base/url_mask.h"
#include "os/clock.h"
#include "rtmp/client/session.h"
#include "rtmp/client/trace.h"

namespace avcore {
namespace {

using rtmp::MessageType;
using rtmp::TraceLevel;

constexpr char kTag[] = "RTMPPusher";

constexpr size_t kMaxFlashVerLength = 127;
constexpr int kReceiveTimeoutSeconds = 2;
// Smaller pictures are skipped and reported as sent, so the caller does not offer them again.
constexpr size_t kMinPictureSize = 11;
constexpr size_t kMaxAudioConfigSize = 512;
constexpr int64_t kTimestampMask = 0x7FFFFFFF;  // FLV's time stamps are signed.

[[gnu::format(printf, 2, 0)]] void OnRtmpLog(TraceLevel level, const char* format,
                                             va_list arguments) {
  // Indexed by the level's value, so the order must follow TraceLevel from kCritical (0) to kDebug
  // (4).
  constexpr int kSeverities[] = {rtc::LS_ERROR, rtc::LS_ERROR, rtc::LS_WARNING, rtc::LS_INFO,
                                 rtc::LS_DEBUG};
  // The sink gets messages of whatever level. This test must come before the lookup: kDebug2 is 5,
  // past the end of the five severities.
  if (level > TraceLevel::kDebug) return;
  NEXO_LOGF_AT(kSeverities[static_cast<int>(level)], kTag, "%s",
               rtc::StringPrintfV(format, arguments).c_str());
}

}  // namespace

RtmpPusher::RtmpPusher() {
  // Anything finer is a dump of every chunk, which the library's log does not take.
  rtmp::RTMP_SetLogLevel(TraceLevel::kDebug);
  // The sink is process-wide, so it stays in place after this object is gone; it uses no member
  // for that reason.
  rtmp::RTMP_SetLogSink(OnRtmpLog);
}

RtmpPusher::~RtmpPusher() { Disconnect(); }

RtmpConnectResult RtmpPusher::Connect(std::string url, std::function<void()> on_timeout,
                                      std::string flash_ver) {
  // Cleared before the arguments are checked, so a stop requested before this call has no effect
  // on it.
  stopped_ = false;
  failure_.clear();
  on_timeout_ = std::move(on_timeout);
  // A bad argument returns before the current session and the stored URL are touched, though the
  // callback and the failure text have already been replaced.
  if (url.size() < RtmpPusher::kMinUrlLength || url.size() > RtmpPusher::kMaxUrlLength ||
      flash_ver.size() > kMaxFlashVerLength) {
    return RtmpConnectResult::kBadArgument;
  }
  NEXO_LOGF(LS_DEBUG, kTag, "connect %s start", rtc::MaskPushUrl(url).c_str());
  url_ = std::move(url);
  flash_ver_ = std::move(flash_ver);

  // This stores the old session's byte counts, so the zeros must come after it or the new
  // connection would start with the old figures.
  DropSession();
  last_bytes_written_ = 0;
  last_bytes_received_ = 0;
  // InterruptCallback measures the connect limit from here, so it must be set before OpenSession
  // starts to wait.
  connect_start_ms_ = os::MonotonicMillis();
  timed_out_ = false;
  server_answered_ = false;
  refusal_.reset();
  const RtmpConnectResult result = OpenSession();
  if (result != RtmpConnectResult::kConnected) {
    // The refusal, the signs of an answer and the failure text all come from the session, so they
    // must be taken before DropSession destroys it.
    if (session_) refusal_ = session_->refusal();
    server_answered_ =
        session_ && (session_->commands_heard() > 0 || session_->bytes_after_handshake() > 0 ||
                     session_->unfinished_handshake_bytes() > 0);
    if (!refusal_) failure_ = DescribeFailure();
    DropSession();
    return result;
  }
  // Sequence headers belong to a connection: a new one has to get them again before its first
  // frames.
  video_header_sent_ = false;
  audio_header_sent_ = false;
  socket_buffer_size_ = rtmp::kSendBufferSize;
  NEXO_LOGF(LS_DEBUG, kTag, "connect done %d", 0);
  return result;
}

// On kOpenFailed and kNotPublished the session is left in place for Connect to examine. On
// kBadLink there is none.
RtmpConnectResult RtmpPusher::OpenSession() {
  using enum RtmpConnectResult;
  std::optional<rtmp::RTMPLink> link = rtmp::RTMP_ParseLink(url_);
  if (!link) {
    NEXO_LOGF(LS_ERROR, kTag, "set up url error %d", static_cast<int>(kBadLink));
    return kBadLink;
  }
  NEXO_LOGF(LS_DEBUG, kTag, "after set up url %d", 0);
  link->receive_timeout_s = kReceiveTimeoutSeconds;
  link->flash_ver = flash_ver_;
  // The callback captures `this`, so the session must not outlive the pusher.
  session_ = std::make_unique<rtmp::RTMPSession>(
      std::move(*link), [this] { return InterruptCallback(); }, statistics_);

  NEXO_LOGF(LS_DEBUG, kTag, "before connect %d", 0);
  if (!session_->Open(send_timeout_ms_)) {
    NEXO_LOGF(LS_ERROR, kTag, "connect error %d", static_cast<int>(kOpenFailed));
    return kOpenFailed;
  }
  NEXO_LOGF(LS_DEBUG, kTag, "before connect stream %d", 0);
  if (!session_->AwaitPublish()) {
    NEXO_LOGF(LS_ERROR, kTag, "connect stream error %d", static_cast<int>(kNotPublished));
    return kNotPublished;
  }
  // A server that does not take the request goes on without acknowledging.
  session_->RequestAcknowledgements(kAcknowledgementWindow);
  return kConnected;
}

// Nothing to add where no address was reached: the result says what was wrong with the URL.
std::string RtmpPusher::DescribeFailure() const {
  if (!session_) return {};
  const rtmp::RTMPLink& link = session_->link();
  // The URL's own host, shown as outside text is.
  const std::string address = rtc::ShownText(link.Address());
  // A stop that comes after the time-out does not hide it: the texts below then still apply.
  if (stopped_ && !timed_out_) return "the connect to " + address + " was stopped";
  // The tests run from the strongest sign of life to the weakest, and the first match wins. Moving
  // the plain time-out up would report silence from a server that had sent something.
  if (timed_out_ && session_->unreadable_commands() > 0) {
    return rtc::StringPrintf(
        "%s answered with a command that could not be read, and did not confirm the publish "
        "within %d s",
        address.c_str(), kConnectLimitMs / 1000);
  }
  if (timed_out_ && session_->commands_heard() > 0) {
    return rtc::StringPrintf("%s answered but did not confirm the publish within %d s",
                             address.c_str(), kConnectLimitMs / 1000);
  }
  // Bytes that made no command (a damaged stream, say) are an answer too.
  if (timed_out_ && session_->bytes_after_handshake() > 0) {
    return rtc::StringPrintf(
        "%s answered with no command and did not confirm the publish within %d s", address.c_str(),
        kConnectLimitMs / 1000);
  }
  if (timed_out_ && session_->unfinished_handshake_bytes() > 0) {
    return rtc::StringPrintf("%s began the handshake but did not finish it within %d s",
                             address.c_str(), kConnectLimitMs / 1000);
  }
  if (timed_out_) {
    return rtc::StringPrintf("%s took the connection but did not answer within %d s",
                             address.c_str(), kConnectLimitMs / 1000);
  }
  // Without a stop or a time-out, the socket's error decides. Zero means that the connection was
  // made but ended before the publish.
  switch (const int error = session_->connect_error()) {
    case 0:
      return address + " closed the connection before the publish";
    case rtmp::RTMPSockBuf::kNotTried:
      return {};
    case rtmp::RTMPSockBuf::kNameNotResolved:
      return "the name " + rtc::ShownText(link.host) + " did not resolve";
    case ECONNREFUSED:
      return "the connection to " + address + " was refused";
    case ETIMEDOUT:
      return "nothing answered at " + address;
    default:
      return address + ": " + std::generic_category().message(error);
  }
}

RtmpConnectResult RtmpPusher::Reconnect() {
  // Connect takes its arguments by value, so it works on copies and can overwrite these members.
  // Going through it also clears an earlier stop.
  return IsConnected() ? RtmpConnectResult::kConnected : Connect(url_, on_timeout_, flash_ver_);
}

void RtmpPusher::Disconnect() {
  NEXO_LOGF(LS_INFO, kTag, "RtmpPusher Disconnect");
  // Set before the close, so that a wait during it is ended by InterruptCallback.
  stopped_ = true;
  timed_out_ = false;
  if (!session_) return;
  session_->Close();
  NEXO_LOGF(LS_INFO, kTag, "RtmpPusher RTMP_Close");
  DropSession();
  NEXO_LOGF(LS_INFO, kTag, "RtmpPusher RTMP_Free");
}

void RtmpPusher::DropSession() {
  closed_by_stop_ = false;
  // With no session both calls return the stored values, so dropping twice keeps the counts. They
  // must run before the reset below.
  last_bytes_written_ = BytesWritten();
  last_bytes_received_ = BytesReceived();
  session_.reset();
  statistics_.Reset();
  socket_buffer_size_ = 0;
}

bool RtmpPusher::IsConnected() const { return session_ && session_->IsOpen(); }

bool RtmpPusher::HasLostConnection() const {
  return session_ && !session_->IsOpen() && session_->socket_readable();
}

void RtmpPusher::ListenToLostConnection(int limit_ms) {
  if (!HasLostConnection()) return;
  NEXO_LOGF(LS_DEBUG, kTag, "listening to the lost connection for %d ms", limit_ms);
  // Without a deadline InterruptCallback would measure from the start of the connect, and on an
  // older connection it would report a connect time-out and call `on_timeout_`.
  drain_deadline_ms_ = os::MonotonicMillis() + limit_ms;
  session_->ListenUntilClosed();
  drain_deadline_ms_.reset();
  NEXO_LOGF(LS_INFO, kTag, "the lost connection had %" PRIu64 " of %" PRIu64 " bytes received",
            BytesReceived(), BytesWritten());
}

uint64_t RtmpPusher::BytesWritten() const {
  return session_ ? session_->bytes_written() : last_bytes_written_;
}

// Prefers the server's own acknowledgements. Without them the count stays 0 up to 64 * 8192 =
// 524288 bytes written; at 600000 it becomes what TCP delivered. What the peer is known to have
// read can raise either figure.
uint64_t RtmpPusher::BytesReceived() {
  if (!session_) return last_bytes_received_;
  uint64_t received = 0;
  if (session_->server_acknowledges()) {
    received = session_->bytes_acknowledged();
  } else if (session_->bytes_written() > kUnacknowledgedLimit) {
    // Until a server shows that it does not acknowledge, its silence says nothing was received.
    received = session_->bytes_delivered();
  }
  return std::max(received, session_->bytes_read_by_peer().value_or(0));
}

uint64_t RtmpPusher::BytesReached() {
  const uint64_t received = BytesReceived();
  // With 300000 bytes delivered and none acknowledged yet this gives 300000, where BytesReceived
  // gives 0. Once the session is dropped, the two agree.
  return session_ ? std::max(received, session_->bytes_delivered()) : received;
}

// While connecting, the whole exchange up to the publish has `kConnectLimitMs`; between sends, the
// rest of a chunk has the send time-out. The socket's own time-out bounds sends.
bool RtmpPusher::InterruptCallback() {
  if (stopped_) {
    NEXO_LOGF(LS_DEBUG, kTag, "RtmpPusher rtmp stop");
    // Tells HandleServerMessages that the stop cut a wait short, as opposed to the server ending
    // the connection.
    drain_stopped_ = drain_deadline_ms_.has_value();
    return true;
  }
  // A drain has its own deadline and returns here, so the connect limit below applies only when
  // none is set.
  if (drain_deadline_ms_) {
    drain_timed_out_ = os::MonotonicMillis() > *drain_deadline_ms_;
    return drain_timed_out_;
  }
  if (os::MonotonicMillis() - connect_start_ms_ <= kConnectLimitMs) return false;
  // Set before the callback, which can therefore already see IsTimeout give true.
  timed_out_ = true;
  if (on_timeout_) on_timeout_();
  NEXO_LOGF(LS_DEBUG, kTag, "RtmpPusher rtmp timeout");
  return true;
}

bool RtmpPusher::SendVideo(VideoPacketCodec codec, const Packet& picture) {
  const bool key_frame = picture.kind == FrameKind::kVideoKey;
  if (picture.data.size() < kMinPictureSize) {
    NEXO_LOGF(LS_ERROR, kTag, "send h264 error, data is null or data len is less than 11");
    return true;
  }
  // Configuration packets are not sent: each key frame carries its own parameter sets.
  if (!key_frame && picture.kind != FrameKind::kVideo) return true;
  // Offered again on the next connection: a picture that did not go takes no message with it.
  if (!IsConnected()) return false;
  // An H.264 picture that depends on others cannot be decoded before the sequence header, so it is
  // skipped until a key frame brings one.
  if (!key_frame && !video_header_sent_ && codec == VideoPacketCodec::kH264) {
    NEXO_LOGF(LS_ERROR, kTag, "without send m_ppsSpsSend, ignore current video packet");
    return true;
  }

  // The header goes before the picture, built from the parameter sets at the start of the key
  // frame. If they cannot be read, the picture is skipped, since offering the same bytes again
  // would fail the same way.
  if (key_frame && (picture.parameter_sets_changed || !video_header_sent_)) {
    const auto header = rtmp::VideoSequenceHeader(codec, picture.data);
    if (!header) return true;
    if (!SendTag(MessageType::kVideo, 0, {*header})) return false;
    video_header_sent_ = true;
  }

  const PendingSei::Insertion sei = sei_.Take(key_frame, codec);
  // The tag head comes first, then any SEI, then the picture, so the SEI precedes the NAL units it
  // goes with.
  const auto head = rtmp::VideoFrameHead(codec, key_frame, picture.composition_offset_ms);
  const bool sent =
      SendTag(MessageType::kVideo, picture.timestamp, {head, sei.bytes, picture.data});
  // Told once it has gone with its picture; with one that did not go, it waits for the next.
  if (!sent) sei_.GiveBack(sei);
  if (sent && sei.first_use && sei.source == SeiSource::kApplication && on_sei_sent_) {
    on_sei_sent_();
  }
  return sent;
}

bool RtmpPusher::SendAudio(const Packet& packet) {
  if (packet.data.empty()) {
    NEXO_LOGF(LS_ERROR, kTag, "audio data send data len error");
    return true;
  }
  // Offered again on the next connection: a frame that did not go is not sent.
  if (!IsConnected()) return false;

  if (packet.kind == FrameKind::kAudioSpecificConfig) {
    // The first configuration is kept for later connections; a later one is sent but does not
    // replace it.
    if (audio_config_.empty()) CacheAudioConfig(packet.data);
    return SendAacSpec(packet.data, packet.timestamp);
  }
  // After a reconnect the encoder does not repeat its configuration, so the cached one goes ahead
  // of the first frame. If that fails, the flag stays false and the next frame tries again.
  if (!audio_header_sent_ && !audio_config_.empty()) SendAacSpec(audio_config_, packet.timestamp);
  return SendTag(MessageType::kAudio, packet.timestamp, {rtmp::kAacFrameHead, packet.data});
}

bool RtmpPusher::SendAacSpec(std::span<const uint8_t> config, int64_t timestamp_ms) {
  const bool sent =
      SendTag(MessageType::kAudio, timestamp_ms, {rtmp::kAacSequenceHeaderHead, config});
  // Or-ing keeps the flag set when a later configuration fails after an earlier one went out.
  audio_header_sent_ |= sent;
  return sent;
}

bool RtmpPusher::SendMetaData(const rtmp::StreamMetaData& stream) {
  return SendTag(MessageType::kNotify, 0, {rtmp::MetaDataBody(stream)});
}

// Pings, window and chunk-size changes, status messages and close requests are answered before
// each send, so that the server's writes never block and a refusal is seen at once.
bool RtmpPusher::SendTag(MessageType type, int64_t timestamp_ms, rtmp::BodyParts body) {
  // The session is tested first because HandleServerMessages dereferences it. The mask wraps long
  // time stamps: 2147483653 becomes 5.
  return session_ && HandleServerMessages() &&
         session_->SendMedia(type, static_cast<uint32_t>(timestamp_ms & kTimestampMask), body);
}

bool RtmpPusher::HandleServerMessages() {
  if (!session_->IsOpen()) return false;
  // Puts InterruptCallback under the send time-out for this wait. The two flags are cleared first
  // so that they describe this wait and not an earlier one.
  drain_deadline_ms_ = os::MonotonicMillis() + send_timeout_ms_;
  drain_timed_out_ = false;
  drain_stopped_ = false;
  const bool open = session_->HandleServerMessages();
  drain_deadline_ms_.reset();
  // Kept here because the session, which holds the reason, may be dropped before the caller asks
  // for it.
  if (!open) refusal_ = session_->refusal();
  // The session closed in order what it could no longer read, because it was told to stop.
  closed_by_stop_ = !open && drain_stopped_ && !refusal_;
  if (closed_by_stop_) {
    NEXO_LOGF(LS_INFO, kTag,
              "the push was stopped while a message of the server was still arriving: the "
              "connection was closed");
  } else if (!open && drain_timed_out_) {
    NEXO_LOGF(LS_ERROR, kTag,
              "the server sent part of a message and then nothing for %d ms: the connection was "
              "given up",
              send_timeout_ms_);
  } else if (!open) {
    NEXO_LOGF(LS_ERROR, kTag, "the server ended the connection%s%s", refusal_ ? ": " : "",
              refusal_ ? refusal_->code.c_str() : "");
  }
  return open;
}

void RtmpPusher::CacheAudioConfig(std::span<const uint8_t> config) {
  // A configuration of 600 bytes is cut to 512. An empty one leaves the cache empty, and SendAudio
  // then sends no header from it.
  config = config.first(std::min(config.size(), kMaxAudioConfigSize));
  audio_config_.assign(config.begin(), config.end());
}

bool RtmpPusher::AddSei(std::span<const uint8_t> data, const SeiRules& rules) {
  // The size check is made by `sei_`; its refusal is logged and passed on.
  if (sei_.Set(data, rules)) return true;
  NEXO_LOGF(LS_WARNING, kTag,
            "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[%zu] > 4000, so "
            "we drop this sei now.",
            data.size());
  return false;
}

}  // namespace avcore
