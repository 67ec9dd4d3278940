/*
 * Turns the host's lists of stream profiles into changes of the call's send streams and keeps the
 * shared state in step. It holds no list of its own: the call is asked which streams exist, and
 * new configs, the publish list and the padding table follow from that. Apply() is the way in for
 * the host's lists; server requests and subscription changes come in separately. Changes to the
 * padding table go through one helper, which chooses the preferred padding stream again under the
 * table's lock.
 */
#include "realtime/qos/engine/stream_registry.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

using PaddingTracks = std::map<uint32_t, rqse_padding_track_s>;

constexpr size_t kMaxVideoStreams = 4;
constexpr uint32_t kLeastAudioBps = 16'000;
constexpr uint32_t kLeastVideoBps = 20'000;
constexpr uint8_t kVbcmNoScc = 1;
constexpr uint8_t kVbcmNoRcc = 2;

// Raises the minimum to the floor of its kind, but not above the default rate. A video with a
// default of 500,000 and a minimum of 5,000 gets 20,000; with a default of 15,000 it gets 15,000.
// The profile is taken by value, so the host's list stays as it was.
rqse_stream_profile_s WithSoundMinimum(rqse_stream_profile_s profile) {
  const uint32_t least_bps = profile.is_audio ? kLeastAudioBps : kLeastVideoBps;
  profile.min_bw = std::min(profile.def_bw, std::max(profile.min_bw, least_bps));
  return profile;
}

// The enumerator's value is the index, so the names must stand in the enumerators' order. A value
// beyond the table gives "NA".
const char* NameOf(StreamOperation operation) {
  constexpr std::array kNames{"all", "add", "del", "suspend", "resume", "upd"};
  const auto index = static_cast<size_t>(operation);
  return index < kNames.size() ? kNames[index] : "NA";
}

std::string Describe(StreamRegistry::Profiles profiles) {
  std::ostringstream text;
  for (const rqse_stream_profile_s& p : profiles) {
    text << " [ ssrc=" << p.ssrc << " msid=" << p.msid << " pt=" << p.pt << " codec=" << p.codec;
    if (p.is_audio) {
      text << " spl_rt=" << p.spl_rt << " chn_cnt=" << int{p.chn_cnt} << " red_pt=" << p.red_pt;
    } else {
      text << " red_pt=" << p.red_pt << " fec_type=" << p.fec_type << " fec_pt=" << p.fec_pt
           << " W=" << p.width << " H=" << p.height << " fps=" << p.fps << " scc=" << (p.scc != 0)
           << " rcc=" << (p.rcc != 0) << " ltr=" << (p.ltr != 0);
    }
    text << " def_bw=" << p.def_bw << " min_bw=" << p.min_bw << " cname=" << p.cname;
    for (const auto& [uri, id] : p.extensions) text << " | ext_id=" << id << " url=" << uri;
    text << "] ";
  }
  return text.str();
}

// The first screen, or else the last of the largest cameras. 0 if no track may be padded.
uint32_t ChoosePaddingSsrc(const PaddingTracks& tracks) {
  uint32_t chosen = 0;
  // The lowest type that may win; as the comparison below accepts an equal type, a small camera is
  // chosen when nothing larger is there.
  StreamType chosen_type = StreamType::kSmall;
  for (const auto& [ssrc, track] : tracks) {
    const auto type = static_cast<StreamType>(track.stream_type);
    if (track.excluded() || type == StreamType::kAudio) {
      RQSE_LOG(LS_ERROR) << "Wrong TrackId!";
    } else if (type == StreamType::kScreen) {
      return ssrc;
    } else if (type >= chosen_type) {
      // The map runs by rising SSRC and an equal type replaces the earlier choice, so of two large
      // cameras with SSRCs 100 and 200, 200 is chosen. A screen ends the search at once, so there
      // the lowest SSRC wins.
      chosen = ssrc;
      chosen_type = type;
    }
  }
  return chosen;
}

// The fields whose change calls for UpdateProfile. The tuple holds references into the profile, so
// it must not outlive it.
auto EncodingOf(const rqse_stream_profile_s& p) {
  return std::tie(p.width, p.height, p.fps, p.def_bw, p.min_bw);
}

// The flag is a reference into the stream's live profile, so writing it is the whole update. The
// old value is logged before it is lost.
void UpdateCodecFlag(const char* name, uint8_t& flag, uint8_t wanted) {
  if (wanted == (flag != 0)) return;
  RQSE_LOG(LS_INFO) << "update old " << name << "=" << int{flag};
  flag = wanted;
}

}  // namespace

StreamRegistry::StreamRegistry(EngineSharedState& state, Call& call, ServerReports& reports,
                               HostAdapter& host)
    : state_(state), call_(call), reports_(reports), host_(host) {}

// The edit runs with the table's lock held, and the new choice is made before the lock is
// released, so whoever takes that lock finds a choice that fits the table. After an erase, for
// instance, the preferred SSRC no longer names the erased track.
template <typename Edit>
void StreamRegistry::EditPaddingTracks(Edit edit) {
  const std::scoped_lock lock(state_.padding_tracks_lock);
  edit(state_.padding_tracks);
  state_.padding_prefer_ssrc_v = ChoosePaddingSsrc(state_.padding_tracks);
  RQSE_LOG(LS_INFO) << "padding --------- padding_prefer_ssrc_v:" << state_.padding_prefer_ssrc_v;
}

// With kAll the list is the complete wanted set. If the call has streams 1 and 2 and the list
// holds 2 and 3, then 2 is updated, 1 is deleted and 3 is added; an empty list removes every
// stream.
void StreamRegistry::Apply(Profiles profiles, StreamOperation operation) {
  if (profiles.empty()) {
    RQSE_LOG(LS_WARNING) << "rqse_streams nothing to print.";
  } else {
    RQSE_LOG(LS_INFO) << "rqse_streams BGN [pub] cnt=" << profiles.size()
                      << " op=" << NameOf(operation) << Describe(profiles);
  }
  switch (operation) {
    case StreamOperation::kAll:
      // Touches only streams that exist already. Those added below take their profile at creation
      // and need no update.
      UpdateVideoProfiles(profiles);
      // Before adding, or a stream that replaces another would find no room.
      Delete(profiles, Listed::kStay);
      Add(profiles);
      break;
    case StreamOperation::kAdd:
      Add(profiles);
      break;
    case StreamOperation::kDelete:
      Delete(profiles, Listed::kGo);
      break;
    case StreamOperation::kSuspend:
    case StreamOperation::kResume:
      SetSuspended(profiles, operation == StreamOperation::kSuspend);
      break;
    case StreamOperation::kUpdate:
      UpdateVideoProfiles(profiles);
      break;
  }
  // Only the operations up to kDelete can change which streams exist, so this comparison relies on
  // the enumerators' order. The other operations leave the publish list as it is.
  if (operation <= StreamOperation::kDelete) UpdatePublishList();
  if (!call_.audio_stream() && call_.video_streams().empty()) call_.Reset();
}

// An SSRC that already has a stream is skipped, so adding it twice is harmless and does not update
// its profile.
void StreamRegistry::Add(Profiles profiles) {
  for (const rqse_stream_profile_s& profile : profiles) {
    if (profile.is_audio) {
      if (!call_.FindAudioStream(profile.ssrc)) AddAudio(profile);
    } else if (!call_.FindVideoStream(profile.ssrc)) {
      AddVideo(profile);
    }
  }
}

// The call has at most one audio stream. Another SSRC is refused until the present one is deleted.
void StreamRegistry::AddAudio(const rqse_stream_profile_s& profile) {
  if (call_.audio_stream()) {
    RQSE_LOG(LS_ERROR) << "pub too many audio stream: ssrc:" << profile.ssrc;
    return;
  }
  call_.CreateAudioSendStream(MakeConfig(profile));
  // Delete() recognises the audio stream by this SSRC, so it must be set whenever a stream is
  // created and cleared when it goes.
  state_.audio_labels[profile.ssrc] = profile.msid;
  state_.first_audio_ssrc = profile.ssrc;
  RQSE_LOG(LS_INFO) << "rqse_add_stream_audio::ssrc=" << profile.ssrc << " track_id "
                    << profile.msid;
  call_.SetMediaNetworkState(MediaKind::kAudio, Call::NetworkState::kUp);
}

void StreamRegistry::AddVideo(const rqse_stream_profile_s& profile) {
  if (const size_t count = call_.video_streams().size(); count >= kMaxVideoStreams) {
    RQSE_LOG(LS_ERROR) << "pub too many video stream: ssrc:" << profile.ssrc << ", size:" << count;
    return;
  }
  const StreamType type = TypeOfLabel(profile.msid);
  ltr_recovery_enabled = profile.ltr != 0;
  reports_.SetWantedBitrate(type, profile.def_bw);
  VideoSendStream& stream = call_.CreateVideoSendStream(MakeConfig(profile));
  stream.dynamic_control().RegistVideoDynamicObserver(&host_);
  // Entered once the stream exists, so the padding choice cannot name an SSRC that has no stream
  // yet. The entry is new, with the other fields at their defaults.
  EditPaddingTracks([&](PaddingTracks& tracks) {
    tracks[profile.ssrc] = {.track_label = profile.msid, .stream_type = static_cast<int>(type)};
  });
  RQSE_LOG(LS_INFO) << "rqse_add_stream_video::ssrc=" << profile.ssrc << " track_id "
                    << profile.msid;
  call_.SetMediaNetworkState(MediaKind::kVideo, Call::NetworkState::kUp);
}

// The same list serves two purposes. With streams 1 and 2 and only 2 listed, kGo deletes 2 and
// kStay deletes 1.
void StreamRegistry::Delete(Profiles profiles, Listed listed) {
  const auto goes = [&](uint32_t ssrc) {
    const bool is_listed = std::ranges::count(profiles, ssrc, &rqse_stream_profile_s::ssrc) > 0;
    return is_listed == (listed == Listed::kGo);
  };

  if (call_.audio_stream() && goes(state_.first_audio_ssrc)) {
    RQSE_LOG(LS_INFO) << "del audio pub ssrc == " << state_.first_audio_ssrc;
    call_.DestroyAudioSendStream();
    state_.audio_labels.clear();
    state_.first_audio_ssrc = 0;
  }

  // The SSRCs are collected first, because destroying a stream removes it from the map that this
  // loop is walking.
  std::vector<uint32_t> going;
  for (const auto& [ssrc, stream] : call_.video_streams()) {
    if (goes(ssrc)) going.push_back(ssrc);
  }
  for (const uint32_t ssrc : going) {
    RQSE_LOG(LS_INFO) << "del video pub ssrc == " << ssrc;
    call_.DestroyVideoSendStream(ssrc);
    EditPaddingTracks([ssrc](PaddingTracks& tracks) { tracks.erase(ssrc); });
  }
}

void StreamRegistry::SetSuspended(Profiles profiles, bool suspended) {
  for (const rqse_stream_profile_s& profile : profiles) {
    if (profile.is_audio) {
      if (AudioSendStream* audio = call_.FindAudioStream(profile.ssrc)) {
        audio->rtp().SetSuspended(suspended);
        return;
      }
    } else if (VideoSendStream* video = call_.FindVideoStream(profile.ssrc)) {
      video->rtp().SetSuspended(suspended);
      // The padding choice looks at the table and not at the streams, so the table has to be told
      // as well.
      EditPaddingTracks([&](PaddingTracks& tracks) { tracks[profile.ssrc].suspended = suspended; });
      return;
    }
  }
}

void StreamRegistry::UpdateVideoProfiles(Profiles profiles) {
  for (const rqse_stream_profile_s& listed : profiles) {
    VideoSendStream* const stream = listed.is_audio ? nullptr : call_.FindVideoStream(listed.ssrc);
    if (!stream) continue;
    // The stored profile had its minimum adjusted when the stream was created, so the listed one
    // must be adjusted before they are compared. Otherwise a listed minimum of 5,000 would differ
    // from the stored 20,000 and the same list would update the stream every time.
    const rqse_stream_profile_s wanted = WithSoundMinimum(listed);
    rqse_stream_profile_s& current = stream->mutable_profile();
    if (EncodingOf(wanted) != EncodingOf(current)) {
      RQSE_LOG(LS_VERBOSE) << "update video profie  new default_width=" << wanted.width
                           << " new default_height=" << wanted.height
                           << " new default_fps=" << wanted.fps
                           << " new default_bitrate=" << wanted.def_bw
                           << " new min_bitrate=" << wanted.min_bw
                           << " old default_width=" << current.width
                           << " old default_height=" << current.height
                           << " old default_fps=" << current.fps
                           << " old min_bitrate=" << current.min_bw;
      stream->UpdateProfile(wanted);
      reports_.SetWantedBitrate(stream->config().type, wanted.def_bw);
    }
    // The flags are compared apart from the encoding, so a change of a flag alone does not call
    // UpdateProfile.
    UpdateCodecFlag("ltr", current.ltr, wanted.ltr);
    UpdateCodecFlag("scc", current.scc, wanted.scc);
    UpdateCodecFlag("rcc", current.rcc, wanted.rcc);
  }
}

void StreamRegistry::ProcessModifyCodec(const ModifyCodecRequest& request) {
  if (request.msid.empty()) {
    RQSE_LOG(LS_ERROR) << "ProcessModifyCodec: Invalid empty msid! ";
    return;
  }
  // A value of 1 asks for the feature to be turned off. If both are 1, only scc is cleared. A
  // later profile update that lists the feature turns it on again.
  const bool without_scc = request.scc == 1;
  if (!without_scc && request.rcc != 1) return;
  for (const auto& [ssrc, stream] : call_.video_streams()) {
    rqse_stream_profile_s& profile = stream->mutable_profile();
    if (profile.msid != request.msid) continue;
    (without_scc ? profile.scc : profile.rcc) = 0;
    stream->dynamic_control().OnReceivedVBCM(ssrc, without_scc ? kVbcmNoScc : kVbcmNoRcc);
    return;
  }
}

// Must run after the subscription list has changed, since each track's mark is read from it anew.
// All marks are set in one edit, so the padding stream is chosen once.
void StreamRegistry::OnSubscriptionsChanged() {
  EditPaddingTracks([this](PaddingTracks& tracks) {
    for (auto& [ssrc, track] : tracks) {
      track.unsubscribed = state_.subscription_list.IsUnsubscribed(track.track_label);
    }
  });
}

// The first two labels are variable, because SetWendMode replaces them; an unknown label counts as
// a large camera. The type goes into the config when a stream is created, so new labels bear on
// streams added afterwards.
StreamType StreamRegistry::TypeOfLabel(std::string_view label) const {
  if (label == state_.audio_track_label) return StreamType::kAudio;
  if (label == state_.large_video_track_label) return StreamType::kLarge;
  if (label == "cygnet_video_camera_small") return StreamType::kSmall;
  if (label == "cygnet_video_camera_super") return StreamType::kSuper;
  if (label == "cygnet_video_screen_share") return StreamType::kScreen;
  return StreamType::kLarge;
}

// Each new stream passes through here, which is how its stored profile gets the adjusted minimum
// that UpdateVideoProfiles counts on.
SendStreamConfig StreamRegistry::MakeConfig(const rqse_stream_profile_s& profile) const {
  return {.profile = WithSoundMinimum(profile),
          .type = TypeOfLabel(profile.msid),
          .state = state_,
          .transport_controller = call_.transport_controller(),
          .transport = host_,
          .stat_sink = host_};
}

// Rebuilt in full from the streams that exist, so a profile refused for want of room is not
// announced as published. The second field is true for video.
void StreamRegistry::UpdatePublishList() {
  std::vector<SkeinSubscriptionList::PublishedStream> list;
  const auto add = [&list](const SendStreamConfig& config) {
    list.push_back({config.profile.msid, config.type != StreamType::kAudio});
  };
  if (const AudioSendStream* audio = call_.audio_stream()) add(audio->config());
  for (const auto& [ssrc, video] : call_.video_streams()) add(video->config());
  state_.subscription_list.OnPublishUpdate(list);
}

}  // namespace rtqos
