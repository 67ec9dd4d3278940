/*
 * Turns stream descriptions into log text, copies new video settings between them, and checks the
 * server's answer on RTP header extensions. ToString() builds its text from the stream's own
 * fields, then one numbered block for each audio track and each video track, with TrackText()
 * supplying the part common to both. The functions keep no state and take no lock, so the caller
 * must see that a description does not change while it is read.
 */
#include "realtime/common/sdk/stream_param.h"

#include <algorithm>

#include "base/string_format.h"
#include "base/url_mask.h"
#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

using rtc::StringPrintf;

// Writes the bytes without separators, so the text is for comparing by eye and cannot be parsed
// back: 0, 0, 1, 103 gives "001103".
std::string DecimalBytes(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) text += std::to_string(byte);
  return text;
}

std::string TrackText(const TrackParam& track) {
  // Only the first source is shown. A track without sources is logged with ssrc 0 and no payloads.
  const TrackSsrcInfo source = track.ssrc_infos.empty() ? TrackSsrcInfo{} : track.ssrc_infos[0];
  std::string payloads;
  for (const auto& [kind, payload_type] : source.payload) {
    payloads += StringPrintf("%d=%d,", static_cast<int>(kind), payload_type);
  }
  return StringPrintf(
      "track_label=%s, active=%d, ssrc=%u, payload_size=%zu, payload={%s}, codec=%d, type=%d, "
      "bitrate_bps=%u",
      track.track_label.c_str(), track.active, source.ssrc, source.payload.size(), payloads.c_str(),
      static_cast<int>(track.codec), static_cast<int>(track.type), track.bitrate_bps);
}

}  // namespace

const char* CodecName(Codec codec) {
  switch (codec) {
    case Codec::kH264:
      return "H264";
    case Codec::kH265:
      return "HEVC";
    case Codec::kOpus:
      return "opus";
    case Codec::kG722:
      return "G722";
    case Codec::kAac:
      return "AAC";
    case Codec::kPcm:
      return "PCM";
    // Also reached by kPcma and kPcmu, so the result can be empty but is never null.
    default:
      return "";
  }
}

std::string StreamParam::ToString() const {
  std::string text = StringPrintf(
      "trace_id=%s, stream_id=%d, url=%s, stream_mode=%d, audio_track_count=%zu, "
      "video_track_count=%zu",
      trace_id.c_str(), stream_id, url.empty() ? "" : rtc::MaskPushUrl(url).c_str(),
      static_cast<int>(stream_mode), audio_tracks.size(), video_tracks.size());
  for (int i = 0; const AudioTrackParam& track : audio_tracks) {
    text += StringPrintf(
        ", audio_track_%d={%s, sample_rate=%d, channels=%d, aac_config_len=%zu, aac_config=%s, "
        "opus_inband_fec=%d, opus_dtx=%d}",
        i++, TrackText(track).c_str(), track.sample_rate, track.channels, track.aac_config.size(),
        DecimalBytes(track.aac_config).c_str(), track.opus_inband_fec, track.opus_dtx);
  }
  for (int i = 0; const VideoTrackParam& track : video_tracks) {
    text += StringPrintf(
        ", video_track_%d={%s, width=%d, height=%d, fps=%d, ltr=%d, scc=%d, rcc=%d, sps_len=%zu, "
        "sps=%s, pps_len_=%zu, pps=%s, vps_len_=%zu, vps_=%s}",
        i++, TrackText(track).c_str(), track.width, track.height, track.fps, track.ltr, track.scc,
        track.rcc, track.sps.size(), DecimalBytes(track.sps).c_str(), track.pps.size(),
        DecimalBytes(track.pps).c_str(), track.vps.size(), DecimalBytes(track.vps).c_str());
  }
  return text;
}

void StreamParam::PrintWithTitle(const char* title, std::string_view tag) const {
  NETSDK_LOG_TAG(kInfo, tag, "%s, StreamParam={%s}", title, ToString().c_str());
}

// Tracks are paired by label, not by position, and the first match in `source` counts. A target
// track without a match keeps its values, and a track found only in `source` is not added. Audio
// tracks, codecs and SSRCs are left alone.
void UpdateTrackParam(StreamParam& target, const StreamParam& source) {
  for (size_t i = 0; i < target.video_tracks.size(); ++i) {
    VideoTrackParam& track = target.video_tracks[i];
    const auto match =
        std::ranges::find(source.video_tracks, track.track_label, &TrackParam::track_label);
    if (match == source.video_tracks.end()) continue;
    track.bitrate_bps = match->bitrate_bps;
    track.width = match->width;
    track.height = match->height;
    track.fps = match->fps;
    track.min_bitrate_bps = match->min_bitrate_bps;
    NETSDK_LOG(kInfo, "Update video track param, i=%zu, track=%s, w=%d, h=%d, fps=%d, bps=%u", i,
               track.track_label.c_str(), track.width, track.height, track.fps, track.bitrate_bps);
  }
}

bool VerifyRtpHeaderExtentionResponse(std::span<const RtpExtensionRequest> request,
                                      std::span<const RtpExtensionAnswer> response) {
  // Equal sizes rule out extra answers as long as the requested ids are distinct, since each of
  // them then takes up one answer. Order and URI play no part: a request for 1 and 3 is met by 3
  // and 1, but not by 1 and 4. Two empty lists match.
  if (request.size() != response.size()) {
    NETSDK_LOG(kError, "verify rtp header ext, size fail, request=%zu, response=%zu",
               request.size(), response.size());
    return false;
  }
  for (size_t i = 0; i < request.size(); ++i) {
    if (std::ranges::find(response, request[i].id, &RtpExtensionAnswer::id) == response.end()) {
      NETSDK_LOG(kError, "verify rtp header ext, request[%zu] fail, type=%d, id=%u", i,
                 request[i].type, request[i].id);
      return false;
    }
  }
  return true;
}

}  // namespace zorvnet
