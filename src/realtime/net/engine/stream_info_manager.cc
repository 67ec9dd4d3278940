/*
 * Creates the engine's stream records and finds them again. GenStreamInfoRef() strips the URL, has
 * CreateNewStreamId() pick an id or refuse, fills a fresh record, settles its tracks' sources
 * through GenNewTrack() and files it in streams_ under that id. The lookups by URL, SSRC and
 * status walk the map in ascending id order. Records are shared, so whoever still holds one keeps
 * it after a redo has put another in its place.
 */
#include "realtime/net/engine/stream_info_manager.h"

#include <algorithm>

#include "realtime/net/engine/engine_helper.h"

namespace zorvnet {
namespace {

// In the signalling's numbering, where type 1 is the transport-wide sequence number.
std::vector<RtpExtensionRequest> ExtensionsToRequest(StreamMode mode, Service service) {
  // Only publishing in kWend asks for this set; subscribing in kWend gets the same one as the
  // other modes.
  if (mode == StreamMode::kWend && service == Service::kPublish) {
    return {{1, 5}, {10, 14}, {2, 12}};
  }
  return {{1, 5}, {9, 12}, {7, 13}};
}

}  // namespace

StreamInfoRef StreamInfoManager::GenStreamInfoRef(StreamMode mode, Service service,
                                                  const StreamParam& param,
                                                  const std::string& invocation) {
  const std::string url(StripUrlAt(param.url));
  const int id = CreateNewStreamId(url, service);
  if (id < 0) return nullptr;
  // Once a URL that is not empty is stored, later streams, redos and Clear() leave both fields
  // alone.
  if (first_url_.empty()) {
    first_url_ = url;
    first_invocation_ = invocation;
  }

  const auto stream = std::make_shared<StreamInfo>();
  stream->service = service;
  stream->invocation = invocation;
  stream->full_url = param.url;
  stream->param = param;
  stream->param.url = url;
  stream->param.stream_id = id;
  stream->param.stream_mode = mode;
  stream->requested_extensions = ExtensionsToRequest(mode, service);
  // GenNewTrack() reads the service, id and mode from the record, so they must be filled in
  // before. It changes the record's tracks, not the caller's.
  for (TrackParam& track : stream->param.audio_tracks) GenNewTrack(*stream, track);
  for (TrackParam& track : stream->param.video_tracks) GenNewTrack(*stream, track);
  NETSDK_LOG_TAG(kInfo, invocation,
                 "[first_frame] Create new stream info, stream_mode=%d type=%d id=%d, "
                 "audio track count=%zu, video track count=%zu, url=%s",
                 static_cast<int>(mode), static_cast<int>(service), id, param.audio_tracks.size(),
                 param.video_tracks.size(), url.c_str());
  // On a redo this drops the old record from the map; the new one starts again at kCreated.
  return streams_[id] = stream;
}

// After ids 0 and 1, a failed stream 0 comes back as 0 and the next new URL gets 2. The service is
// not compared, so a URL that is in use for publishing cannot be subscribed to either.
int StreamInfoManager::CreateNewStreamId(std::string_view url, Service service) {
  const StreamInfoRef old = GetStreamInfoByUrl(url);
  if (!old) return next_stream_id_++;
  const int id = old->param.stream_id;
  const int status = static_cast<int>(old->status);
  using enum StreamStatus;
  // A record still at kCreated counts as in use.
  if (old->status == kAwaitingAddress || old->status == kFailed || old->status == kStopping) {
    NETSDK_LOG_TAG(kInfo, old->invocation, "redo %s stream, stream_id=%d status=%d url=%s",
                   ServiceName(service), id, status, old->param.url.c_str());
    return id;
  }
  NETSDK_LOG(kError, "Repeat operation %s stream, stream_id=%d status=%d url=%s",
             ServiceName(service), id, status, old->param.url.c_str());
  return -1;
}

// The payload types are the server's to choose.
void StreamInfoManager::GenNewTrack(const StreamInfo& stream, TrackParam& track) {
  // No source is made up for a subscribed track; while it has none, GetStreamInfoBySsrc() passes
  // over it.
  if (track.ssrc_infos.empty() && stream.service == Service::kSubscribe) return;
  const uint32_t ssrc =
      track.ssrc_infos.empty() ? ssrc_generator_.Next() : track.ssrc_infos[0].ssrc;
  // Leaves one entry with nothing but its SSRC set: sources 111 and 222 become 111 alone.
  track.ssrc_infos = {{.ssrc = ssrc}};
  NETSDK_LOG(kInfo, "id=%d mode=%d new %s ssrc=%u", stream.param.stream_id,
             static_cast<int>(stream.param.stream_mode),
             track.type == TrackType::kAudio ? "audio" : "video", ssrc);
}

StreamInfoRef StreamInfoManager::GetStreamInfoById(int id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

StreamInfoRef StreamInfoManager::GetStreamInfoByUrl(std::string_view url) const {
  for (const auto& [id, stream] : streams_) {
    if (StripUrlParams(stream->param.url) == StripUrlParams(url)) return stream;
  }
  return nullptr;
}

StreamInfoRef StreamInfoManager::GetStreamInfoBySsrc(uint32_t ssrc) const {
  const auto has_source = [ssrc](const TrackParam& track) {
    // Looking at the first entry is enough for tracks that went through GenNewTrack(), which
    // leaves at most one.
    return !track.ssrc_infos.empty() && track.ssrc_infos[0].ssrc == ssrc;
  };
  for (const auto& [id, stream] : streams_) {
    if (std::ranges::any_of(stream->param.audio_tracks, has_source) ||
        std::ranges::any_of(stream->param.video_tracks, has_source)) {
      return stream;
    }
  }
  // Unlike the other lookups, a miss here is logged as an error.
  NETSDK_LOG(kError, "ssrc info is wrong, cannot find stream correct, ssrc=%u", ssrc);
  return nullptr;
}

std::vector<StreamInfoRef> StreamInfoManager::GetStreamInfosByStatus(
    std::initializer_list<StreamStatus> list) const {
  std::vector<StreamInfoRef> found;
  for (const auto& [id, stream] : streams_) {
    // Testing the count adds a stream once even if its status is listed twice; an empty list finds
    // nothing.
    if (std::ranges::count(list, stream->status) > 0) found.push_back(stream);
  }
  return found;
}

}  // namespace zorvnet
