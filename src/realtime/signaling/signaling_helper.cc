#include "realtime/signaling/signaling_helper.h"

#include <algorithm>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/rtp/rtp_extension_types.h"
#include "realtime/signaling/track_translation.h"

namespace zorvnet {
namespace {

constexpr uint8_t kSdpVersion = 1;
// What a request's mini-SDP header carries for the server; the client only sends these.
constexpr const char* kRequestHeaderAttributes = "20";
constexpr uint8_t kRequestHeaderField4 = 0x80;
constexpr uint32_t kLastUpdateCommand = 2;
constexpr uint8_t kMinExtensionId = 1;
constexpr uint8_t kMaxExtensionId = 14;

struct ExtensionKind {
  int type;
  rtqos::RtpExtensionType rtp_type;
  bool audio;
  bool video;
};
constexpr ExtensionKind kExtensionKinds[] = {
    {1, rtqos::RtpExtensionType::kTransportSequenceNumber, true, true},
    {4, rtqos::RtpExtensionType::kAudioLevel, true, false},
    {5, rtqos::RtpExtensionType::kAbsoluteSendTime, false, true},
    {7, rtqos::RtpExtensionType::kPictureId, false, true},
    {9, rtqos::RtpExtensionType::kAudioRankingLevel, true, false},
    {10, rtqos::RtpExtensionType::kNone, false, true},
};

ExtensionKind FindExtensionKind(int type) {
  const auto* kind = std::ranges::find(kExtensionKinds, type, &ExtensionKind::type);
  return kind != std::end(kExtensionKinds) ? *kind : ExtensionKind{};
}

void AcceptExtension(const char* media, uint8_t id, const std::string& uri,
                     std::vector<RtpExtensionAnswer>& list) {
  if (id < kMinExtensionId || id > kMaxExtensionId ||
      std::ranges::count(list, id, &RtpExtensionAnswer::id) > 0) {
    NETSDK_LOG(kWarn, "skip %s ext, id=%d, url=%s", media, id, uri.c_str());
    return;
  }
  NETSDK_LOG(kInfo, "%s ext, url=%s", media, uri.c_str());
  list.push_back({id, uri});
}

skein::MiniSdpHeader RequestHeader() {
  return {.present = true,
          .sdp_version = kSdpVersion,
          .attributes = {.text = kRequestHeaderAttributes},
          .field4 = {kRequestHeaderField4}};
}

bool HasSource(const TrackParam& track) { return !track.ssrc_infos.empty(); }
bool AnyTrack(const TrackParam&) { return true; }

void AddTracks(StreamParam& param, bool (*wanted)(const TrackParam&), skein::MiniSdp& sdp) {
  for (AudioTrackParam& track : param.audio_tracks) {
    if (wanted(track)) RtcpAppAddAudioConfig(param.stream_mode, track, sdp);
  }
  for (VideoTrackParam& track : param.video_tracks) {
    if (wanted(track)) RtcpAppAddVideoConfig(param.stream_mode, track, sdp);
  }
}

// What publish and subscribe requests share, once the tracks are in.
void FillRequest(const char* verb, const StreamParam& param, const std::string& cookie,
                 std::span<const RtpExtensionRequest> extensions, std::string_view tag,
                 skein::PubParam& body) {
  body.url = param.url;
  body.stream_mode = static_cast<uint8_t>(param.stream_mode);
  body.common.cookie = cookie;
  body.common.sdp_header = body.sdp.header;
  NETSDK_LOG_TAG(kInfo, tag, "build rtp-ext for %s, size=%zu", verb, extensions.size());
  for (const auto& [type, id] : extensions) {
    NETSDK_LOG_TAG(kInfo, tag, "build rtp-ext for %s, type=%d, id=%u", verb, type, id);
    body.common.sdp_header.AddExtension(static_cast<uint8_t>(type), id);
  }
}

skein::UpdParam StartUpdate(const StreamParam& param, std::span<const TrackUpdate> updates,
                            std::string_view tag) {
  skein::UpdParam body{.url = param.url};
  for (const auto& [command, label] : updates) {
    NETSDK_LOG_TAG(kInfo, tag, "cmd_type=%u, msid=%s", std::min(command, kLastUpdateCommand + 1),
                   label.c_str());
    if (command <= kLastUpdateCommand)
      body.entries.push_back({static_cast<uint8_t>(command), label});
  }
  return body;
}

}  // namespace

skein::PubParam BuildPubParam(StreamParam& param, const std::string& cookie,
                              std::span<const RtpExtensionRequest> extensions,
                              std::string_view tag) {
  skein::PubParam body;
  body.sdp.header = RequestHeader();
  AddTracks(param, HasSource, body.sdp);
  body.common.publishing = 1;
  param.PrintWithTitle("Siganling build pub param", tag);
  FillRequest("pub", param, cookie, extensions, tag, body);
  return body;
}

skein::SubParam BuildSubParam(StreamParam& param, const std::string& cookie,
                              std::span<const RtpExtensionRequest> extensions,
                              std::string_view tag) {
  skein::SubParam body;
  for (const TrackParam& track : param.audio_tracks) body.msids.push_back(track.track_label);
  for (const TrackParam& track : param.video_tracks) body.msids.push_back(track.track_label);
  if (std::ranges::any_of(param.audio_tracks, HasSource) ||
      std::ranges::any_of(param.video_tracks, HasSource)) {
    body.sdp.header = RequestHeader();
    AddTracks(param, HasSource, body.sdp);
  }
  param.PrintWithTitle("Siganling build sub param", tag);
  FillRequest("sub", param, cookie, extensions, tag, body);
  return body;
}

skein::UpdParam BuildPubUpdParam(StreamParam& param, std::span<const TrackUpdate> updates,
                                 std::string_view tag) {
  skein::UpdParam body = StartUpdate(param, updates, tag);
  NETSDK_LOG_TAG(kInfo, tag, "sub upd msid size=%zu", body.entries.size());
  body.sdp.header = RequestHeader();
  AddTracks(param, HasSource, body.sdp);
  param.PrintWithTitle("Siganling build pub update param", tag);
  return body;
}

skein::UpdParam BuildSubUpdParam(StreamParam& param, std::span<const TrackUpdate> updates,
                                 std::string_view tag) {
  skein::UpdParam body = StartUpdate(param, updates, tag);
  NETSDK_LOG_TAG(kInfo, tag, "sub upd msid size=%zu, audio num=%zu, video num=%zu",
                 body.entries.size(), param.audio_tracks.size(), param.video_tracks.size());
  AddTracks(param, AnyTrack, body.sdp);
  param.PrintWithTitle("Siganling build sub update param", tag);
  return body;
}

bool RtpHeaderExtensionIsAudio(int type) { return FindExtensionKind(type).audio; }
bool RtpHeaderExtensionIsVideo(int type) { return FindExtensionKind(type).video; }

AcceptedExtensions BuildRtpHeaderExtentionParam(
    std::span<const skein::MiniSdpHeader::Extension> accepted) {
  AcceptedExtensions lists;
  NETSDK_LOG(kInfo, "rtp header extension count=%zu", accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    const auto [type, id] = accepted[i];
    NETSDK_LOG(kInfo, "rtp header ext, i=%zu, type=%d, id=%d", i, type, id);
    const std::string uri(rtqos::RtpExtensionUri(FindExtensionKind(type).rtp_type));
    if (uri.empty()) continue;
    if (RtpHeaderExtensionIsAudio(type)) AcceptExtension("audio", id, uri, lists.audio);
    if (RtpHeaderExtensionIsVideo(type)) AcceptExtension("video", id, uri, lists.video);
  }
  NETSDK_LOG(kInfo, "audio ext size=%zu, video ext size=%zu", lists.audio.size(),
             lists.video.size());
  return lists;
}

SignalResult SkeinCodeToSignalingCode(uint16_t code, std::string_view tag, const std::string& url) {
  static constexpr std::pair<uint16_t, SignalResult> kResults[] = {
      {skein::kCodeOk, SignalResult::kOk},
      {skein::kCodeNotFound, SignalResult::kNotFound},
      {skein::kCodeForbidden, SignalResult::kForbidden},
      {611, SignalResult::kUseFallback},
      {511, SignalResult::kServerError511},
      {501, SignalResult::kServerError501},
  };
  SignalResult result = SignalResult::kFailed;
  for (const auto& [known_code, known_result] : kResults) {
    if (code == known_code) result = known_result;
  }
  NETSDK_LOG_TAG(kInfo, tag, "skein code=%u, sig result=%d, url=%s", code, static_cast<int>(result),
                 url.c_str());
  return result;
}

SignalResult CheckSignalSuccessWithoutStreams(const StreamParam& param, std::string_view tag,
                                              SignalResult result) {
  if (result != SignalResult::kOk || param.stream_mode != StreamMode::kWend ||
      !param.audio_tracks.empty() || !param.video_tracks.empty()) {
    return result;
  }
  NETSDK_LOG_TAG(kError, tag, "signal ok without stream, traceid=%s url=%s", param.trace_id.c_str(),
                 param.url.c_str());
  return SignalResult::kNoTracks;
}

}  // namespace zorvnet
