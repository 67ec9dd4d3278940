/*
 * Turns encoded audio and video into the network SDK's frames and writes them to one published
 * stream, and turns the SDK's answers and events into calls on the callback. Init() must come
 * first, as it creates the engine and describes the tracks; Publish() adds the URL and obtains the
 * stream id. A sender takes the connection number when it times a packet, and Write() compares it
 * with the current one under write_mutex_. Capture delays gather as video is sent and are emptied
 * by each statistics event.
 */
#include "realtime/plugin/network_proxy.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/byte_reader.h"
#include "base/logging.h"
#include "core/biz_event.h"

namespace avcore {
namespace {

using zorvnet::Codec;
using zorvnet::LogLevel;
using zorvnet::NetEvent;

constexpr char kTag[] = "NetworkProxy";
// The QoS engine tells the kind of a stream by its label.
constexpr char kVideoLabel[] = "wend video";
constexpr char kAudioLabel[] = "wend audio";
constexpr int kAacLowComplexityProfile = 1;
constexpr uint32_t kPusherWendMode = 2;
constexpr int kVideoTicksPerMs = 90;

// Read once, when Init() runs, so a later change of the minimum severity does not reach the SDK.
// LS_INFO has no case of its own and takes the default.
LogLevel SdkLogLevel() {
  switch (rtc::LogLine::MinSeverity()) {
    case rtc::LS_SENSITIVE:
    case rtc::LS_VERBOSE:
      return LogLevel::kDebug;
    case rtc::LS_WARNING:
      return LogLevel::kWarn;
    case rtc::LS_ERROR:
      return LogLevel::kError;
    default:
      return LogLevel::kInfo;
  }
}

void BridgeLog(void*, LogLevel level, const char* text) {
  switch (level) {
    case LogLevel::kDebug:
      NEXO_LOG(LS_VERBOSE) << text;
      break;
    case LogLevel::kInfo:
      NEXO_LOG(LS_INFO) << text;
      break;
    case LogLevel::kWarn:
      NEXO_LOG(LS_WARNING) << text;
      break;
    case LogLevel::kError:
      NEXO_LOG(LS_ERROR) << text;
      break;
    default:
      break;
  }
}

void Report(NetEvent event, std::string text) {
  ReportBizEvent(BizGroup::kUsage, zorvnet::GetNetEventTag(event), {{"netsdk", std::move(text)}});
}

// Leaves the URL empty; Publish() fills it in, so the same description serves every later
// connection.
zorvnet::StreamParam StreamOf(const PusherInitReq& media) {
  zorvnet::StreamParam stream;
  stream.stream_mode = zorvnet::StreamMode::kWend;

  zorvnet::VideoTrackParam& video = stream.video_tracks.emplace_back();
  video.track_label = kVideoLabel;
  video.codec = media.h265 ? Codec::kH265 : Codec::kH264;
  video.bitrate_bps = static_cast<uint32_t>(media.max_bitrate_bps);
  video.fps = media.fps;
  video.width = media.width;
  video.height = media.height;

  zorvnet::AudioTrackParam& audio = stream.audio_tracks.emplace_back();
  audio.track_label = kAudioLabel;
  audio.codec = Codec::kAac;
  audio.sample_rate = media.audio_sample_rate;
  audio.channels = media.audio_channels;
  audio.aac_profile = kAacLowComplexityProfile;
  return stream;
}

// Puts a start code in the place of each length, up to the first that makes no sense.
void LengthsToStartCodes(std::span<uint8_t> frame) {
  constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  // A start code is as long as the length it replaces, four bytes, so the frame keeps its size and
  // nothing moves. With units of 10 and 20 bytes, the codes go to positions 0 and 14, and the
  // frame ends at 38.
  for (rtc::ByteReader reader(frame); !reader.empty();) {
    const size_t position = reader.position();
    const uint32_t length = reader.ReadU32();
    // Checked before anything is written, so a bad length stays as it was. The units before it are
    // already converted, and the rest of the frame is left alone.
    if (length == 0 || !reader.Skip(length)) {
      NEXO_LOGF(LS_DEBUG, kTag, "read size %zu size %zu sliceLength %u", position, frame.size(),
                length);
      return;
    }
    std::ranges::copy(kStartCode, &frame[position]);
  }
}

}  // namespace

NetworkProxy::NetworkProxy(Callback& callback) : callback_(callback) {}

int NetworkProxy::Init(const std::string& client_name, const PusherInitReq& media) {
  // Comes before Create(), so that the lines logged while the engine is created are bridged too.
  zorvnet::ZorvNet::SetLogCallback(nullptr, BridgeLog, SdkLogLevel());
  client_name_ = client_name;
  stream_ = StreamOf(media);
  const int result = net_.Create({.callback = this,
                                  .config_map = {{"heartbeat_response_timeout", "10000"},
                                                 {"heartbeat_retransmission_interval", "2000"},
                                                 {"trans_stats_interval", "4000"},
                                                 {"qos_stats_interval", "4000"}}});
  net_.SetUserConfig({.type = zorvnet::UserConfig::Type::kWendMode, .wend_mode = kPusherWendMode});
  ReportEngine(NetEvent::kEngineOpen);
  return result;
}

int NetworkProxy::Uninit() {
  const int result = net_.Destory();
  // The connection number does not change here. It is the missing stream id that makes Write()
  // refuse packets from now on.
  stream_id_ = kNoStream;
  ReportEngine(NetEvent::kEngineClose);
  return result;
}

void NetworkProxy::ReportEngine(NetEvent event) const {
  // The object's address stands in both the open and the close event, so the two can be matched.
  Report(event, std::to_string(reinterpret_cast<uintptr_t>(this)));
}

// Waits for a write in progress. Once this returns, a packet with the old number cannot reach the
// SDK: one timed in connection 4 is refused when the number is 5. The lock is free again before
// the callers go on to the SDK.
void NetworkProxy::BeginConnection() {
  const std::lock_guard lock(write_mutex_);
  ++connection_;
}

void NetworkProxy::Reset() {
  BeginConnection();
  stream_id_ = kNoStream;
  net_.Reset();
}

int NetworkProxy::Publish(const std::string& url) {
  BeginConnection();
  stream_.url = url;
  // A negative result is stored as well, and Write() then refuses packets until a valid id
  // arrives.
  return stream_id_ = net_.Publish(stream_, client_name_);
}

int NetworkProxy::UnPublish() {
  BeginConnection();
  return net_.UnPublish(stream_id_, "");
}

int NetworkProxy::SendAudio(uint64_t connection, const AudioPacket& packet, int64_t time_ms,
                            int64_t wall_time_us) {
  auto frame = std::make_shared<zorvnet::AudioPacket>();
  frame->payload = avbase::Buffer::Copy(packet.data);
  frame->codec = packet.codec == AudioPacketCodec::kAac ? Codec::kAac : Codec::kNone;
  frame->timestamp = frame->capture_time = time_ms;
  frame->wall_time_us = wall_time_us;
  // Worked out from the time and not summed packet by packet, so rounding does not build up: 23 ms
  // at 44100 Hz gives 1014. The product is in 64 bits; the cast then wraps modulo 2^32, at 48000
  // Hz after about 24.8 hours.
  frame->sample_timestamp = static_cast<uint32_t>(packet.sample_rate * time_ms / 1000);
  return Write(connection, kAudioLabel, std::move(frame));
}

int NetworkProxy::SendVideo(uint64_t connection, const VideoPacket& packet, int64_t time_ms,
                            int64_t wall_time_us, std::span<const uint8_t> prefix) {
  auto frame = std::make_shared<zorvnet::VideoPacket>();
  frame->payload = avbase::Buffer::Allocate(prefix.size() + packet.data.size());
  // The inner copy returns the end of the prefix, where the packet's data then begins. Both parts
  // are length-prefixed, so one pass over the joined buffer converts them.
  std::ranges::copy(packet.data, std::ranges::copy(prefix, frame->payload->data()).out);
  LengthsToStartCodes(frame->payload->bytes());
  if (packet.kind == FrameKind::kVideo) CopyTimes(packet, *frame);
  // Video time runs at 90 kHz, so 40 ms becomes 3600. Audio keeps milliseconds here and has its
  // sample clock in a separate field.
  frame->timestamp = time_ms * kVideoTicksPerMs;
  frame->wall_time_us = wall_time_us;
  frame->width = packet.width;
  frame->height = packet.height;
  frame->codec = packet.codec == VideoPacketCodec::kH264 ? Codec::kH264 : Codec::kH265;
  frame->key_frame = packet.kind == FrameKind::kVideoKey;
  return Write(connection, kVideoLabel, std::move(frame));
}

int NetworkProxy::Write(uint64_t connection, const std::string& track_label,
                        zorvnet::PacketRef packet) {
  const std::lock_guard lock(write_mutex_);
  if (connection != connection_) {
    NEXO_LOGF(LS_INFO, kTag, "Drop a %s packet of an ended connection", track_label.c_str());
    return -1;
  }
  // Read once, because OnPublish() can store another id from the SDK's thread without taking
  // write_mutex_. The id that is checked is thus the one that is used.
  const int stream_id = stream_id_;
  if (stream_id >= 0) return net_.WriteFrame(stream_id, track_label, std::move(packet));
  NEXO_LOGF(LS_ERROR, kTag, "Stream id is error, stream_id=%d", stream_id);
  return -1;
}

void NetworkProxy::CopyTimes(const VideoPacket& from, zorvnet::VideoPacket& to) {
  to.capture_time = from.CaptureTimeMs();
  to.encode_start_time = from.encode_begin_ms;
  to.encode_end_time = from.encode_end_ms;
  // A frame that lacks either time keeps what was copied but stays out of the mean, which a zero
  // would distort.
  if (to.capture_time <= 0 || to.encode_start_time <= 0) return;
  const std::lock_guard lock(delay_mutex_);
  capture_delay_sum_ms_ += to.encode_start_time - to.capture_time;
  ++capture_delay_count_;
}

int NetworkProxy::TakeCaptureDelay() {
  const std::lock_guard lock(delay_mutex_);
  // With no frames the divisor becomes 1 and the result 0. Delays of 10, 20 and 33 ms give 63 / 3
  // = 21. Sum and count are emptied under one lock, so each mean covers just the frames since the
  // last call.
  const int64_t count = std::max<int64_t>(std::exchange(capture_delay_count_, 0), 1);
  return static_cast<int>(std::exchange(capture_delay_sum_ms_, 0) / count);
}

void NetworkProxy::OnPublish(const zorvnet::PublishResult& result, zorvnet::NetResult code) {
  if (code == zorvnet::NetResult::kOk) {
    // The answer can be here before Publish() has returned.
    stream_id_ = result.param.stream_id;
    callback_.OnConnectSuccess(result.param.trace_id);
  } else {
    callback_.OnPublishFailed(code, result.server_code);
  }
  Report(NetEvent::kPublish, zorvnet::PublishResultToString(result, code));
}

void NetworkProxy::OnUnPublish(const zorvnet::UnpublishResult& result, zorvnet::NetResult code) {
  Report(NetEvent::kUnPublish, zorvnet::UnpublishResultToString(result, code));
}

// The event's evt decides which type it is cast to, so a new case must cast to the type that
// belongs to its value.
void NetworkProxy::OnMediaEvents(const zorvnet::NetEventBase& event) {
  const int code = static_cast<int>(event.evt);
  switch (event.evt) {
    case NetEvent::kVideoEncodingStatusStrategy: {
      const uint32_t bitrate =
          static_cast<const zorvnet::VideoEncodingStatusStrategy&>(event).bitrate;
      NEXO_LOGF(LS_INFO, kTag, "OnMediaEvents, event type VideoEncodingStatusStrategy, bitrate=%u",
                bitrate);
      callback_.OnQosBitrateUpdate(bitrate);
      break;
    }
    case NetEvent::kVideoEncodingEventStrategy: {
      const auto& request = static_cast<const zorvnet::VideoEncodingEventStrategy&>(event);
      NEXO_LOG_TAG(LS_INFO, kTag) << "OnMediaEvents, event type VideoEncodingEventStrategy, ssrc="
                                  << request.ssrc << ", drop_frame=" << request.drop_frame
                                  << ", key_frame=" << request.key_frame << ", ltr=" << request.ltr;
      // Of the three requests only this one is acted on; drop_frame and ltr are just logged.
      if (request.key_frame) callback_.OnRequestKeyFrame();
      break;
    }
    case NetEvent::kIpSwitch:
    case NetEvent::kConnectionLost:
    case NetEvent::kConnectBroken:
      // The three kinds of loss share one callback, and the code tells them apart.
      callback_.LostConnection(code);
      break;
    case NetEvent::kStats:
      callback_.OnGetNetworkStats(static_cast<const zorvnet::NetStats&>(event), TakeCaptureDelay());
      break;
    case NetEvent::kConnectionRecovered:
      callback_.OnRecoveredConnection();
      break;
    case NetEvent::kDnsFailed:
      callback_.OnDnsFailed();
      break;
    case NetEvent::kFirstAudioRtpPub:
    case NetEvent::kFirstVideoRtpPub:
    case NetEvent::kFirstVideoFramePub:
    case NetEvent::kFirstAudioFramePub:
      NEXO_LOG_TAG(LS_INFO, kTag) << "OnMediaEvents, event type " << GetNetEventTag(event.evt);
      break;
    default:
      NEXO_LOGF(LS_ERROR, kTag, "OnMediaEvents, ssrc=%u, event is error event=%d", event.ssrc,
                code);
  }
  // Runs after the callback for handled and unknown events alike. An event with an empty tag is
  // not reported.
  if (!GetNetEventTag(event.evt).empty()) Report(event.evt, event.ToString());
}

}  // namespace avcore
