/*
 * Adapts the QoS engine and a receive side to the host's calls, with the tracks keyed by SSRC as
 * shared state. Encoded frames are matched to a track, counted, converted to the engine's units
 * and passed to the engine. Received RTP goes to the receive side, and is also cached while its
 * source has no track; RTCP and server notifications go to the engine. `Process()` has to be
 * called regularly, as it ages the cache, reads received frames and reports the statistics
 * gathered since the last report.
 */
#include "realtime/net/qos/zorvrtc_qos.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/byte_reader.h"
#include "base/clock.h"
#include "base/string_format.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/qos_translation.h"

namespace zorvnet {
namespace {

// 0 stays unknown.
int64_t NtpMsOfWallTime(int64_t wall_time_us) {
  // Negative times count as unknown too. Otherwise microseconds become milliseconds and the epoch
  // moves from 1970 to 1900: 5000000 gives 5000 plus the offset between the two epochs in
  // milliseconds.
  if (wall_time_us <= 0) return 0;
  return wall_time_us / 1000 + int64_t{rtmedia::kNtpUnixEpochSeconds} * 1000;
}

}  // namespace

// The receive side's callbacks are bound to this object's address, so the adapter must not be
// moved while they can still run. The switches are applied in the body, once the engine and the
// tracks have been constructed.
ZorvrtcQos::ZorvrtcQos(const ConfigMap& config, QosCallback& callback,
                       const ReceiveEngineFactory& receive)
    : callback_(callback),
      receive_(receive({
          .decode_audio = std::bind_front(&ZorvrtcQos::AudioDecodeCallback, this),
          .first_sub = std::bind_front(&ZorvrtcQos::QosEventCallback, this),
      })),
      engine_(EngineCallbacks()) {
  NETSDK_LOG(kInfo, "create zorvrtcQos");
  UpdateRqse(config);
}

ZorvrtcQos::~ZorvrtcQos() {
  NETSDK_LOG(kInfo, "start destroy zorvrtcQos=%p, track size=%zu", static_cast<void*>(this),
             tracks_.size());
}

// Unless both are true, `Process()` calls `ReadFrames()` on each run while there are tracks.
void ZorvrtcQos::SetMediaReadMode(bool audio_read, bool video_read) {
  NETSDK_LOG(kInfo, "audio_read=%d video_read=%d", audio_read, video_read);
  audio_read_ = audio_read;
  video_read_ = video_read;
}

void ZorvrtcQos::SetQosConfig(const QosConfig& config) {
  NETSDK_LOG(kInfo, "qos config, rtp size=%d", config.rtp_packet_buffer_size);
  // Both limits must be positive, or the whole configuration is replaced by the defaults: a size
  // of 100 with a time of 0 discards the 100 and the statistics interval as well.
  const bool usable = config.rtp_packet_buffer_size > 0 && config.rtp_packet_buffer_time > 0;
  const std::lock_guard lock(mutex_);
  qos_config_ = usable ? config : QosConfig{};
}

// `type` selects which member of the record is read; the others are ignored, so one call changes
// one setting.
void ZorvrtcQos::SetUserConfig(const UserConfig& config) {
  using Type = UserConfig::Type;
  switch (config.type) {
    case Type::kRole:
      engine_.SetClientRole(config.profile, config.client_role);
      break;
    case Type::kAudio:
      engine_.SetAudioConfig(config.audio);
      break;
    case Type::kWendMode:
      engine_.SetWendMode(config.wend_mode);
      break;
    case Type::kH5Compatible:
      engine_.SetH5Compatible(config.h5_compatible);
      break;
  }
}

// Both results are built from this map alone. A key that an earlier map had and this one lacks
// therefore goes back to its fallback instead of keeping its earlier value, so callers should pass
// the full configuration.
void ZorvrtcQos::UpdateRqse(const ConfigMap& config) {
  NETSDK_LOG(kInfo, "update rqse begin, handler=%p, ssrc size=%zu", static_cast<void*>(&engine_),
             tracks_.size());
  engine_.UpdateGrayConfig(GrayFlagsOf(config), GrayConfigOf(config));
  NETSDK_LOG(kInfo, "update rqse finish, handler=%p", static_cast<void*>(&engine_));
}

void ZorvrtcQos::SetPerfConfig(int64_t value) {
  // The value is a packed record: the low 32 bits hold the type and the bytes above them its
  // arguments. Byte 4 is bits 32 to 39, so 1 << 32 added to the type passes 1 as the quality
  // argument. The shifts are done unsigned to keep the sign bit out of them. An unknown type does
  // nothing.
  const auto bits = static_cast<uint64_t>(value);
  const auto byte = [bits](int index) { return static_cast<uint8_t>(bits >> (8 * index)); };
  switch (static_cast<QosPerfConfigType>(static_cast<uint32_t>(bits))) {
    case QosPerfConfigType::kVideoQualityFirst:
      engine_.SetVideoQualityFirst(byte(4));
      break;
    case QosPerfConfigType::kBitrateControl:
      engine_.SetBitrateControlBypass(byte(5) != 0, byte(6));
      break;
  }
}

// Unknown events are ignored; the data goes when the last reference does.
void ZorvrtcQos::OnUserEvent(int32_t type, std::shared_ptr<void> data) {
  switch (static_cast<QosUserEvent>(type)) {
    case QosUserEvent::kGopShortDuration:
    case QosUserEvent::kGopShortInterval:
      engine_.RequestShortGop();
      break;
    case QosUserEvent::kParticipantNumber:
      // The data must point to a `uint32_t`, of which the low 16 bits are used. Missing data sets
      // the number to 0, whereas missing device delays below leave the engine as it was.
      engine_.SetParticipantNumber(
          data ? static_cast<uint16_t>(*static_cast<const uint32_t*>(data.get())) : 0);
      break;
    case QosUserEvent::kAudioDeviceInfo:
      if (!data) return;
      const auto& delay = *static_cast<const AudioDeviceDelay*>(data.get());
      engine_.SetAudioDeviceDelays(delay.playout_delay_ms, delay.record_delay_ms);
      break;
  }
}

// Takes ownership, and the result is freed when the call is over, so the receive side can't rely
// on the reference afterwards.
void ZorvrtcQos::AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) {
  if (!result) return;
  const VideoDecodedResult& r = *result;
  NETSDK_LOG(kDebug,
             "video decoded rsult=%d. idr_nr =%d. cur_fn=%d.rpsi nat str=%lld. send_rpsi=%d. "
             "hardware_decoding=%d. decode_cost_ms=%d. picture id=%d.rend time ms=%lld."
             "complete=%d. qp=%d.non_stand_scc=%d.non_stand_rcc=%d. ",
             r.rsult, r.idr_nr, r.cur_fn, static_cast<long long>(r.rpsi_time), r.send_rpsi,
             r.hardware_decoding, r.decode_cost_ms, r.picture_id,
             static_cast<long long>(r.render_time_ms), r.complete, r.qp, r.non_stand_scc,
             r.non_stand_rcc);
  receive_->AddVideoDecodedResult(ssrc, r);
}

// Finds the publishing track a frame belongs to and counts the frame. A nonzero SSRC decides
// alone, with no second try by name if it is unknown; with 0 the stream id and the label must both
// match. The returned pointer leads into `tracks_` and is good only while that entry exists. Null
// means that the frame has to be dropped.
ZorvrtcQos::QosTrack* ZorvrtcQos::CountFrame(const PacketMsg& msg) {
  const char* const kind = msg.id == MsgId::kAudioPacket ? "audio" : "video";
  const auto found = std::ranges::find_if(tracks_, [&](const auto& entry) {
    const auto& [ssrc, track] = entry;
    if (msg.ssrc != 0) return ssrc == msg.ssrc;
    return track.stream_id == msg.stream_id && track.profile.msid == msg.track_label;
  });
  if (found == tracks_.end()) {
    NETSDK_LOG(kError, "%s packet error, stream=%d, track_label=%s, ssrc=%u", kind, msg.stream_id,
               msg.track_label.c_str(), msg.ssrc);
    return nullptr;
  }
  QosTrack& track = found->second;
  // `exchange` returns the old value, so only the first frame of a track is logged.
  if (!std::exchange(track.had_frame, true)) {
    NETSDK_LOG(kInfo, "[first_frame] first pub %s frame, ssrc=%u track=%s codec=%d", kind,
               found->first, track.profile.msid.c_str(), static_cast<int>(track.codec));
  }
  ++track.counters.frames;
  return &track;
}

void ZorvrtcQos::AddVideoPacket(const PacketMsg& msg) {
  const QosTrack* const track = CountFrame(msg);
  if (track == nullptr) return;
  const auto& packet = static_cast<const VideoPacket&>(*msg.packet);
  // The SSRC comes from the track, as the message may carry 0. The packet's times are in
  // milliseconds: a timestamp of 40 becomes 40000 microseconds, while the encoding time, end minus
  // start, stays in milliseconds and is narrowed to 16 bits.
  engine_.AddVideoFrame(track->profile.ssrc,
                        {.width = static_cast<uint16_t>(packet.width),
                         .height = static_cast<uint16_t>(packet.height),
                         .payload = packet.payload->bytes(),
                         .capture_time_us = packet.timestamp * 1000,
                         .capture_ntp_ms = NtpMsOfWallTime(packet.wall_time_us),
                         .encode_duration_ms = static_cast<int16_t>(packet.encode_end_time -
                                                                    packet.encode_start_time),
                         .is_hevc = packet.codec == Codec::kH265,
                         .is_key_frame = packet.key_frame,
                         .picture = packet.picture,
                         .qp = packet.qp});
}

void ZorvrtcQos::AddAudioPacket(const PacketMsg& msg) {
  QosTrack* const track = CountFrame(msg);
  if (track == nullptr) return;
  const auto& packet = static_cast<const AudioPacket&>(*msg.packet);
  // The track's offset is added to the encoder's own sample clock: 960 with an offset of 48000
  // gives 48960. A step backwards is only logged; the frame is still sent and `last_timestamp`
  // follows it down, so the next frame is compared with the new value.
  const uint32_t timestamp = packet.sample_timestamp + track->sample_count;
  if (timestamp < track->last_timestamp) {
    NETSDK_LOG(kWarn,
               "revert on audio time, ssrc=%u, last_timestamp=%u, sample_count=%u, "
               "encoded_timestamp=%u",
               track->profile.ssrc, track->last_timestamp, track->sample_count,
               packet.sample_timestamp);
  }
  track->last_timestamp = timestamp;
  // Unlike video, the encoding time is given in microseconds here, so 5 ms becomes 5000.
  engine_.AddAudioFrame(
      track->profile.ssrc,
      {.rtp_timestamp = timestamp,
       .capture_time_us = packet.capture_time * 1000,
       .capture_ntp_ms = NtpMsOfWallTime(packet.wall_time_us),
       .encode_duration_us = (packet.encode_end_time - packet.encode_start_time) * 1000,
       .payload_type = static_cast<int8_t>(track->profile.pt),
       .payload = packet.payload->bytes(),
       .level_score = packet.level_score,
       .audio_level = packet.audio_level});
}

// Must run before `AddRtp()` sets `had_received_packet`, or the first packet would never be
// logged.
void ZorvrtcQos::LogFirstReceived(const QosTrack& track, const RtpHeader& header) {
  if (track.had_received_packet) return;
  NETSDK_LOG(kInfo, "[first_frame] first sub %s packet ssrc %u seq number %u payload type %d",
             track.profile.is_audio ? "audio" : "video", header.ssrc, header.sequence_number,
             header.payload_type);
}

void ZorvrtcQos::AddRtp(RtpPacket packet) {
  const RtpHeader& header = packet.header;
  const auto found = tracks_.find(header.ssrc);
  if (found == tracks_.end()) {
    // With no track the medium is unknown, hence `kAny`. The bytes are handed over first because
    // the next line moves the packet into the cache.
    receive_->AddRtp(packet.buffer->bytes(), rtqos::MediaKind::kAny, false);
    return cached_rtp_.Add(std::move(packet), qos_config_);
  }
  QosTrack& track = found->second;
  LogFirstReceived(track, header);
  {
    // Covers the counters, which the statistics swap out under the same lock, and is released
    // before the receive side is called.
    const std::lock_guard lock(mutex_);
    track.had_received_packet = true;
    ++track.counters.received_packets;
    track.counters.received_bytes += packet.buffer->size();
  }
  receive_->AddRtp(packet.buffer->bytes(), KindOf(track), false);
}

void ZorvrtcQos::AddRtcp(std::span<const uint8_t> packet) {
  rtc::ByteReader reader(packet);
  // The common RTCP header takes the first 4 bytes and the sender's SSRC the next 4. In a compound
  // packet only the first sender is looked at, and the whole packet is counted for its track.
  reader.Skip(4);
  const uint32_t sender = reader.ReadU32();
  if (!reader.ok()) NETSDK_LOG(kWarn, "rtcp length < 8 byte.");

  // A sender without a track leaves this at `kAny`, and the packet still reaches the engine.
  auto kind = rtqos::MediaKind::kAny;
  if (const auto found = tracks_.find(sender); found != tracks_.end()) {
    QosTrack& track = found->second;
    kind = track.profile.is_audio ? rtqos::MediaKind::kAudio : rtqos::MediaKind::kVideo;
    ++track.counters.rtcp_packets;
    track.counters.rtcp_bytes += packet.size();
  }
  engine_.AddRtcp(packet, kind);
}

void ZorvrtcQos::OnReceivedNotify(const QosMsgParamBase& param) {
  // A notification that doesn't translate, such as a codec request without a track label, ends
  // here.
  if (const auto info = ToEngineNotification(param)) engine_.OnReceivedNotify(*info);
}

void ZorvrtcQos::Process() {
  // Before the early return: without a track the cache would never age.
  cached_rtp_.RemoveAgeingRtpPackets(qos_config_);
  if (tracks_.empty()) return;
  if (!audio_read_ || !video_read_) ReadFrames();
  const int64_t now_ms = ZorvnetNowMillis();
  // The comparison is strict: with an interval of 2000, a call after exactly 2000 ms does not
  // report and one after 2001 does. The next interval counts from the actual report, so a late
  // call shifts those that follow.
  if (now_ms - last_stats_time_ms_ <= qos_config_.qos_stats_interval) return;
  last_stats_time_ms_ = now_ms;

  auto stats = std::make_unique<NetStats>();
  stats->qos = engine_.GetStatus();
  GetTrackRunningStats(*stats);
  // The lock taken for the track figures has been released by now, so the callback runs without
  // it.
  callback_.OnMediaStats(std::move(stats));
}

void ZorvrtcQos::GetTrackRunningStats(NetStats& stats) {
  std::string text = "netsdk_stats:";
  const std::lock_guard lock(mutex_);
  for (auto& [ssrc, track] : tracks_) {
    // Takes the counts and zeroes them in one step, so a report covers only the time since the
    // last one: 100 packets and then 40 more are reported as 100 and 40, not 140.
    const Counters c = std::exchange(track.counters, {});
    const char* const label = track.profile.msid.c_str();
    text += track.is_pub
                ? rtc::StringPrintf("{pub=%s ssrc=%u sp=%" PRIu64 " sb=%" PRIu64 " infrm=%" PRIu64,
                                    label, ssrc, c.sent_packets, c.sent_bytes, c.frames)
                : rtc::StringPrintf("{sub=%s ssrc=%u rp=%" PRIu64 " rb=%" PRIu64 " okFrm=%" PRIu64
                                    " nullFrm=%" PRIu64,
                                    label, ssrc, c.received_packets, c.received_bytes, c.frames_out,
                                    c.frames_none);
    text += rtc::StringPrintf(" rp1=%" PRIu64 " rb1=%" PRIu64 "},", c.rtcp_packets, c.rtcp_bytes);
    // `packets` and `bytes` mean sent for a published track and received for a subscribed one, so
    // readers must look at `is_pub` first. RTCP is counted apart from both.
    stats.tracks.push_back(
        {.ssrc = ssrc,
         .is_pub = track.is_pub,
         .frames_in = static_cast<int>(c.frames),
         .frames_out = static_cast<int>(c.frames_out),
         .frames_none = static_cast<int>(c.frames_none),
         .packets = static_cast<int>(track.is_pub ? c.sent_packets : c.received_packets),
         .bytes = static_cast<int>(track.is_pub ? c.sent_bytes : c.received_bytes),
         .rtcp_packets = static_cast<int>(c.rtcp_packets)});
  }
  NETSDK_LOG(kInfo, "%s", text.c_str());
}

}  // namespace zorvnet
