#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "realtime/common/sdk/messages.h"
#include "realtime/signaling/signaling_callback.h"
#include "realtime/signaling/wire/messages.h"

// Between the SDK's description of a stream and the bodies of signalling messages. `tag` is the
// tag of the log lines.
namespace zorvnet {

// The builders choose the tracks' payload types, and enter them into `param` as well.
skein::PubParam BuildPubParam(StreamParam& param, const std::string& cookie,
                              std::span<const RtpExtensionRequest> extensions,
                              std::string_view tag);
skein::SubParam BuildSubParam(StreamParam& param, const std::string& cookie,
                              std::span<const RtpExtensionRequest> extensions,
                              std::string_view tag);
skein::UpdParam BuildPubUpdParam(StreamParam& param, std::span<const TrackUpdate> updates,
                                 std::string_view tag);
skein::UpdParam BuildSubUpdParam(StreamParam& param, std::span<const TrackUpdate> updates,
                                 std::string_view tag);

// By the signalling's numbers for header extensions, which are not the RTP stack's.
bool RtpHeaderExtensionIsAudio(int type);
bool RtpHeaderExtensionIsVideo(int type);

// Skips unknown types, and ids that a one-byte extension header cannot carry or that are taken.
AcceptedExtensions BuildRtpHeaderExtentionParam(
    std::span<const skein::MiniSdpHeader::Extension> accepted);

SignalResult SkeinCodeToSignalingCode(uint16_t code, std::string_view tag, const std::string& url);

// `result`, unless it is the success of a live publish in which no track was accepted.
SignalResult CheckSignalSuccessWithoutStreams(const StreamParam& param, std::string_view tag,
                                              SignalResult result);

}  // namespace zorvnet
