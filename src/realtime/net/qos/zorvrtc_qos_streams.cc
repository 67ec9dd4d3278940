// The QoS adapter's tracks: adding, updating and removing streams.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/qos_translation.h"
#include "realtime/net/qos/zorvrtc_qos.h"

namespace zorvnet {
namespace {

using rtqos::StreamOperation;

// How long a stream that we end waits for the pacer to send what it holds of it.
constexpr std::chrono::milliseconds kFinishLimit(200);

bool IsSameStream(std::string_view a, std::string_view b) {
  return a.substr(0, a.find('?')) == b.substr(0, b.find('?'));
}

}  // namespace

std::vector<ZorvrtcQos::QosTrack> ZorvrtcQos::GenerateTracks(const StreamRequestMsg& stream,
                                                             bool is_pub) {
  const StreamParam& param = stream.param;
  param.PrintWithTitle(is_pub ? "Qos gen pub profile" : "Qos gen sub profile", stream.invocation);
  std::vector<QosTrack> tracks;
  const auto add = [&](const TrackParam& track, std::span<const RtpExtensionAnswer> extensions,
                       size_t index) {
    const bool audio = track.type == TrackType::kAudio;
    const char* const kind = audio ? "audio" : "video";
    if (track.ssrc_infos.empty()) {
      NETSDK_LOG_TAG(kError, stream.invocation, "%s %s track, empty ssrc, %s=%zu, msid=%s", kind,
                     is_pub ? "send" : "receive", audio ? "i" : "j", index,
                     track.track_label.c_str());
      return;
    }
    QosTrack& added = tracks.emplace_back(QosTrack{
        .url = param.url, .stream_id = param.stream_id, .codec = track.codec, .is_pub = is_pub});
    if (is_pub) {
      added.profile = audio ? GetQosPubProfile(static_cast<const AudioTrackParam&>(track),
                                               param.stream_id, extensions)
                            : GetQosPubProfile(static_cast<const VideoTrackParam&>(track),
                                               param.stream_id, extensions);
    } else {
      added.profile = GetQosSubProfile(track, param.stream_id, extensions);
    }
    if (audio) {
      const auto& audio_track = static_cast<const AudioTrackParam&>(track);
      added.audio = {.codec = track.codec,
                     .sample_rate = audio_track.sample_rate,
                     .channels = audio_track.channels,
                     .aac_profile = audio_track.aac_profile};
    }
    NETSDK_LOG_TAG(kInfo, stream.invocation,
                   "qos %s %s, ssrc=%u, msid=%s, codec_name=%s, bps=%u, ext size=%zu",
                   is_pub ? "pub" : "sub", kind, added.profile.ssrc, track.track_label.c_str(),
                   CodecName(track.codec), added.profile.def_bw, extensions.size());
  };
  for (size_t i = 0; i < param.audio_tracks.size(); ++i) {
    add(param.audio_tracks[i], stream.audio_extensions, i);
  }
  for (size_t j = 0; j < param.video_tracks.size(); ++j) {
    add(param.video_tracks[j], stream.video_extensions, j);
  }
  return tracks;
}

void ZorvrtcQos::AddSendStream(const StreamRequestMsg& stream) {
  stream.param.PrintWithTitle("Qos send stream", stream.invocation);
  std::vector<rtqos::rqse_stream_profile_s> profiles;
  for (const QosTrack& track : GenerateTracks(stream, true)) {
    InsertTrack(track);
    profiles.push_back(track.profile);
  }
  if (profiles.empty()) {
    NETSDK_LOG_TAG(kError, stream.invocation, "add send stream fail for null profile");
    return;
  }
  engine_.UpdateStreams(profiles, StreamOperation::kAdd);
}

void ZorvrtcQos::UpdateSendStream(const StreamRequestMsg& stream) {
  stream.param.PrintWithTitle("Qos update send stream", stream.invocation);
  const std::vector<QosTrack> current = GenerateTracks(stream, true);
  if (current.empty()) {
    NETSDK_LOG_TAG(kWarn, stream.invocation, "update send stream for null profile");
    return;
  }
  for (const uint32_t ssrc : TracksThatLeft(stream, current)) {
    QosTrack& track = tracks_.at(ssrc);
    if (!std::exchange(track.active, false)) continue;
    Apply(StreamOperation::kSuspend, track);
    track.sample_count = track.last_timestamp;
    NETSDK_LOG_TAG(kInfo, stream.invocation,
                   "repub unactive track, ssrc=%u msid=%s save_sample_count=%u url=%s", ssrc,
                   track.profile.msid.c_str(), track.sample_count, track.url.c_str());
  }
  for (const QosTrack& track : current) RepublishTrack(track, stream.invocation);
  NETSDK_LOG_TAG(kInfo, stream.invocation, "update send stream for good");
}

void ZorvrtcQos::RepublishTrack(const QosTrack& track, std::string_view tag) {
  const auto apply = [&](StreamOperation operation, const char* verb) {
    NETSDK_LOG_TAG(kInfo, tag, "repub %s track, ssrc=%u msid=%s url=%s", verb, track.profile.ssrc,
                   track.profile.msid.c_str(), track.url.c_str());
    Apply(operation, track);
  };
  const auto found = tracks_.find(track.profile.ssrc);
  if (found == tracks_.end()) {
    InsertTrack(track);
    return apply(StreamOperation::kAdd, "add");
  }
  QosTrack& stored = found->second;
  if (!std::exchange(stored.active, true)) return apply(StreamOperation::kResume, "resume");
  apply(StreamOperation::kUpdate, "update");
  const std::lock_guard lock(mutex_);
  stored.url = track.url;
  stored.stream_id = track.stream_id;
  stored.codec = track.codec;
  stored.profile = track.profile;
}

void ZorvrtcQos::AddReceiveStream(const StreamRequestMsg& stream) {
  stream.param.PrintWithTitle("Qos receive stream", stream.invocation);
  std::vector<QosTrack> tracks = GenerateTracks(stream, false);
  if (tracks.empty()) {
    NETSDK_LOG_TAG(kError, stream.invocation, "add receive stream fail for null profile");
    return;
  }
  std::vector<rtqos::rqse_stream_profile_s> profiles;
  for (QosTrack& track : tracks) {
    CreateDecoder(track);
    InsertTrack(track);
    profiles.push_back(track.profile);
  }
  receive_->UpdateReceiveStreams(profiles, ReceiveOperation::kAdd);
  ProcessCachedRtpPackets(stream.invocation);
}

void ZorvrtcQos::UpdateReceiveStream(const StreamRequestMsg& stream) {
  stream.param.PrintWithTitle("Qos update receive stream", stream.invocation);
  std::vector<QosTrack> current = GenerateTracks(stream, false);
  if (current.empty()) {
    NETSDK_LOG_TAG(kWarn, stream.invocation, "update receive stream for null profile");
    return;
  }
  for (const uint32_t ssrc : TracksThatLeft(stream, current)) {
    const QosTrack& track = tracks_.at(ssrc);
    NETSDK_LOG_TAG(kInfo, stream.invocation, "resub delete track, ssrc=%u msid=%s url=%s", ssrc,
                   track.profile.msid.c_str(), track.url.c_str());
    RemoveTrack(ssrc);
  }
  for (QosTrack& track : current) {
    const char* const label = track.profile.msid.c_str();
    if (tracks_.contains(track.Ssrc())) {
      NETSDK_LOG_TAG(kInfo, stream.invocation, "resub saved track, ssrc=%u msid=%s url=%s",
                     track.Ssrc(), label, track.url.c_str());
      continue;
    }
    NETSDK_LOG_TAG(kInfo, stream.invocation, "resub add track, ssrc=%u msid=%s url=%s",
                   track.Ssrc(), label, track.url.c_str());
    CreateDecoder(track);
    InsertTrack(track);
    ApplyReceive(ReceiveOperation::kAdd, track);
  }
  NETSDK_LOG_TAG(kInfo, stream.invocation, "update receive stream for good");
  ProcessCachedRtpPackets(stream.invocation);
}

void ZorvrtcQos::CreateDecoder(QosTrack& track) const {
  if (track.is_pub || !track.profile.is_audio) return;
  if (audio_decoder_factory_ == nullptr) {
    NETSDK_LOG(kError, "audio decoder factory is null");
    return;
  }
  track.audio_decoder = audio_decoder_factory_->Create(track.audio, track.url, track.Ssrc());
  if (!track.audio_decoder) NETSDK_LOG(kError, "audio decoder create failed");
}

void ZorvrtcQos::ProcessCachedRtpPackets(std::string_view tag) {
  NETSDK_LOG_TAG(kInfo, tag, "process cached rtp, map size=%zu", cached_rtp_.SourceCount());
  cached_rtp_.RemoveAgeingRtpPackets(qos_config_);
  for (const uint32_t ssrc : cached_rtp_.Sources()) {
    const auto found = tracks_.find(ssrc);
    if (found == tracks_.end()) {
      NETSDK_LOG_TAG(kInfo, tag, "stream not received resp");
      continue;
    }
    QosTrack& track = found->second;
    NETSDK_LOG_TAG(kInfo, tag, "track info, stream id=%d, type=%d, is pub=%d", track.stream_id,
                   track.profile.is_audio ? 1 : 2, track.is_pub);
    std::vector<RtpPacket> packets = cached_rtp_.Take(ssrc);
    NETSDK_LOG_TAG(kInfo, tag, "cached rtp pkt, ssrc=%u, size=%zu", ssrc, packets.size());
    if (track.is_pub || packets.empty()) continue;
    LogFirstReceived(track, packets.front().header);
    uint64_t bytes = 0;
    for (const RtpPacket& packet : packets) {
      receive_->AddRtp(packet.buffer->bytes(), KindOf(track), true);
      bytes += packet.buffer->size();
    }
    const std::lock_guard lock(mutex_);
    track.had_received_packet = true;
    track.counters.received_packets += packets.size();
    track.counters.received_bytes += bytes;
  }
}

std::vector<uint32_t> ZorvrtcQos::TracksThatLeft(const StreamRequestMsg& stream,
                                                 std::span<const QosTrack> current) const {
  const auto ssrc_of = [](const QosTrack& track) { return track.profile.ssrc; };
  std::vector<uint32_t> left;
  for (const auto& [ssrc, track] : tracks_) {
    if (track.is_pub == current.front().is_pub && IsSameStream(track.url, stream.param.url) &&
        std::ranges::find(current, ssrc, ssrc_of) == current.end()) {
      left.push_back(ssrc);
    }
  }
  return left;
}

bool ZorvrtcQos::RemoveSendStream(const UrlMsgBase& stream, bool finish) {
  std::vector<uint32_t> ssrcs;
  for (const auto& [ssrc, track] : tracks_) {
    if (track.is_pub && IsSameStream(track.url, stream.url)) ssrcs.push_back(ssrc);
  }
  if (finish && !ssrcs.empty()) {
    engine_.FinishSending(ssrcs, kFinishLimit);
    // A receiver that could not be heard within the limit is not judged.
    const std::optional<std::chrono::milliseconds> wait = engine_.AcknowledgementWait(kFinishLimit);
    if (wait && engine_.AwaitsAcknowledgement(ssrcs)) {
      NETSDK_LOG_TAG(kInfo, stream.invocation, "send stream waits %lld ms for acknowledgement",
                     static_cast<long long>(wait->count()));
      closing_.push_back({.stream = stream,
                          .ssrcs = std::move(ssrcs),
                          .deadline_ms = ZorvnetNowMillis() + wait->count()});
      return false;
    }
  }
  RemoveStream(stream, true);
  return true;
}

template <typename Ends>
std::vector<UrlMsgBase> ZorvrtcQos::TakeClosing(Ends ends) {
  std::vector<UrlMsgBase> closed;
  std::vector<ClosingStream> closing = std::exchange(closing_, {});
  for (ClosingStream& next : closing) {
    if (!ends(next)) {
      closing_.push_back(std::move(next));
      continue;
    }
    engine_.CountVideoFramesNeverAcknowledged(next.ssrcs);
    RemoveStream(next.stream, true);
    closed.push_back(std::move(next.stream));
  }
  return closed;
}

std::vector<UrlMsgBase> ZorvrtcQos::TakeClosedStreams(bool all) {
  if (closing_.empty()) return {};
  const int64_t now_ms = ZorvnetNowMillis();
  return TakeClosing([&](const ClosingStream& next) {
    return all || now_ms >= next.deadline_ms || !engine_.AwaitsAcknowledgement(next.ssrcs);
  });
}

std::vector<UrlMsgBase> ZorvrtcQos::TakeClosingStreamsMet(std::string_view url,
                                                          std::span<const uint32_t> ssrcs) {
  return TakeClosing([&](const ClosingStream& next) {
    return IsSameStream(next.stream.url, url) ||
           std::ranges::any_of(next.ssrcs, [&](uint32_t ssrc) {
             return std::ranges::find(ssrcs, ssrc) != ssrcs.end();
           });
  });
}

void ZorvrtcQos::RemoveStream(const UrlMsgBase& stream, bool is_pub) {
  const char* const direction = is_pub ? "send" : "recv";
  NETSDK_LOG_TAG(kInfo, stream.invocation, "remove %s stream, url=%s", direction,
                 stream.url.c_str());
  for (auto next = tracks_.begin(); next != tracks_.end();) {
    const auto& [ssrc, track] = *next++;
    cached_rtp_.Take(ssrc);
    if (track.is_pub != is_pub || !IsSameStream(track.url, stream.url)) continue;
    NETSDK_LOG_TAG(kInfo, stream.invocation, "remove %s track, msid=%s, type=%d, ssrc=%u, pt=%d",
                   direction, track.profile.msid.c_str(), track.profile.is_audio ? 1 : 2, ssrc,
                   track.profile.pt);
    RemoveTrack(ssrc);
  }
}

void ZorvrtcQos::Reset() {
  NETSDK_LOG(kInfo, "reset zorvrtcQos, handler=%p, ssrc size=%zu", static_cast<void*>(&engine_),
             tracks_.size());
  cached_rtp_.Clear();
  // The session has ended unasked: what its receiver never acknowledged never reached it.
  engine_.CountVideoFramesNeverAcknowledged();
  while (!tracks_.empty()) RemoveTrack(tracks_.begin()->first);
  closing_.clear();
  last_stats_time_ms_ = 0;
}

// A track that is already there stays as it is.
void ZorvrtcQos::InsertTrack(const QosTrack& track) {
  const std::lock_guard lock(mutex_);
  tracks_.emplace(track.profile.ssrc, track);
}

void ZorvrtcQos::RemoveTrack(uint32_t ssrc) {
  const QosTrack& track = tracks_.at(ssrc);
  NETSDK_LOG(kInfo, "remove ssrc=%u, stream id=%d, msid=%s, track type=%d, is pub=%d", ssrc,
             track.stream_id, track.profile.msid.c_str(), track.profile.is_audio ? 1 : 2,
             track.is_pub);
  if (track.is_pub) {
    Apply(StreamOperation::kDelete, track);
  } else {
    ApplyReceive(ReceiveOperation::kRemove, track);
  }
  cached_rtp_.Take(ssrc);
  const std::lock_guard lock(mutex_);
  tracks_.erase(ssrc);  // With its decoder, unless a decode still holds it.
}

void ZorvrtcQos::Apply(StreamOperation operation, const QosTrack& track) {
  engine_.UpdateStreams({&track.profile, 1}, operation);
}

void ZorvrtcQos::ApplyReceive(ReceiveOperation operation, const QosTrack& track) {
  receive_->UpdateReceiveStreams({&track.profile, 1}, operation);
}

}  // namespace zorvnet
