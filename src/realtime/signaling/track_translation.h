#pragma once

#include <string_view>

#include "realtime/common/sdk/stream_param.h"
#include "realtime/signaling/wire/mini_sdp.h"

// The SDK's tracks as mini-SDP tracks, and back.
namespace zorvnet {

// These give the track's first source the payload types of the stream mode, then append the track
// to `sdp`.
void RtcpAppAddAudioConfig(StreamMode mode, AudioTrackParam& track, skein::MiniSdp& sdp);
void RtcpAppAddVideoConfig(StreamMode mode, VideoTrackParam& track, skein::MiniSdp& sdp);

// Appends to `param` the active ones among the first kMaxTracks tracks of each type.
void ParseSdpToStreamParam(const skein::MiniSdp& sdp, StreamParam& param, std::string_view tag);

}  // namespace zorvnet
