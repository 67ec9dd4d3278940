// The QoS adapter's tracks: adding, updating and removing streams.

#include <algorithm>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/qos_translation.h"
#include "realtime/net/qos/zorvrtc_qos.h"

namespace zorvnet {
namespace {

using rtqos::StreamOperation;

bool IsSameStream(std::string_view a, std::string_view b) {
  return a.substr(0, a.find('?')) == b.substr(0, b.find('?'));
}

}  // namespace

std::vector<ZorvrtcQos::QosTrack> ZorvrtcQos::GenerateTracks(const StreamRequestMsg& stream,
                                                             bool is_pub) {
  const StreamParam& param = stream.param;
  std::vector<QosTrack> tracks;
  const auto add = [&](const auto& track, std::span<const RtpExtensionAnswer> extensions) {
    const char* const kind = track.type == TrackType::kAudio ? "audio" : "video";
    if (track.ssrc_infos.empty()) {
      NETSDK_LOG_TAG(kError, stream.invocation, "%s %s track, empty ssrc, msid=%s", kind,
                     is_pub ? "send" : "receive", track.track_label.c_str());
      return;
    }
    tracks.push_back({.url = param.url,
                      .stream_id = param.stream_id,
                      .codec = track.codec,
                      .is_pub = is_pub,
                      .profile = GetQosPubProfile(track, param.stream_id, extensions)});
    NETSDK_LOG_TAG(kInfo, stream.invocation,
                   "qos %s %s, ssrc=%u, msid=%s, codec_name=%s, bps=%u, ext size=%zu",
                   is_pub ? "pub" : "sub", kind, tracks.back().profile.ssrc,
                   track.track_label.c_str(), CodecName(track.codec), track.bitrate_bps,
                   extensions.size());
  };
  for (const AudioTrackParam& track : param.audio_tracks) add(track, stream.audio_extensions);
  for (const VideoTrackParam& track : param.video_tracks) add(track, stream.video_extensions);
  if (tracks.empty()) {
    NETSDK_LOG_TAG(kError, stream.invocation, "%s stream fail for null profile",
                   is_pub ? "send" : "receive");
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
  if (!profiles.empty()) engine_.UpdateStreams(profiles, StreamOperation::kAdd);
}

void ZorvrtcQos::UpdateSendStream(const StreamRequestMsg& stream) {
  stream.param.PrintWithTitle("Qos update send stream", stream.invocation);
  const std::vector<QosTrack> current = GenerateTracks(stream, true);
  if (current.empty()) return;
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
  cached_rtp_.RemoveAgeingRtpPackets(qos_config_);
  for (const QosTrack& track : GenerateTracks(stream, false)) {
    InsertTrack(track);
    for (RtpPacket& packet : cached_rtp_.Take(track.profile.ssrc)) AddRtp(std::move(packet));
  }
}

void ZorvrtcQos::UpdateReceiveStream(const StreamRequestMsg& stream) {
  const std::vector<QosTrack> current = GenerateTracks(stream, false);
  if (current.empty()) return;
  for (const uint32_t ssrc : TracksThatLeft(stream, current)) RemoveTrack(ssrc);
  AddReceiveStream(stream);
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

void ZorvrtcQos::RemoveStream(const UrlMsgBase& stream, bool is_pub) {
  NETSDK_LOG_TAG(kInfo, stream.invocation, "remove %s stream, url=%s", is_pub ? "send" : "recv",
                 stream.url.c_str());
  for (auto next = tracks_.begin(); next != tracks_.end();) {
    const auto& [ssrc, track] = *next++;
    if (track.is_pub == is_pub && IsSameStream(track.url, stream.url)) RemoveTrack(ssrc);
  }
}

void ZorvrtcQos::Reset() {
  NETSDK_LOG(kInfo, "reset zorvrtcQos, ssrc size=%zu", tracks_.size());
  cached_rtp_.Clear();
  while (!tracks_.empty()) RemoveTrack(tracks_.begin()->first);
  last_stats_time_ms_ = 0;
}

// A track that is already there stays as it is.
void ZorvrtcQos::InsertTrack(const QosTrack& track) {
  const std::lock_guard lock(mutex_);
  tracks_.emplace(track.profile.ssrc, track);
}

void ZorvrtcQos::RemoveTrack(uint32_t ssrc) {
  const QosTrack& track = tracks_.at(ssrc);
  NETSDK_LOG(kInfo, "remove ssrc=%u, stream id=%d, msid=%s, is pub=%d", ssrc, track.stream_id,
             track.profile.msid.c_str(), track.is_pub);
  if (track.is_pub) Apply(StreamOperation::kDelete, track);
  const std::lock_guard lock(mutex_);
  tracks_.erase(ssrc);
}

void ZorvrtcQos::Apply(StreamOperation operation, const QosTrack& track) {
  engine_.UpdateStreams({&track.profile, 1}, operation);
}

}  // namespace zorvnet
