#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace rtqos {

enum class RtpExtensionType {
  kNone = 0,
  kTransmissionTimeOffset = 1,
  kAudioLevel = 2,
  kAbsoluteSendTime = 3,
  kVideoOrientation = 4,
  kTransportSequenceNumber = 5,
  kPlayoutDelay = 6,
  kVideoContentType = 7,
  kVideoTiming = 8,
  kRtpStreamId = 9,
  kRepairedRtpStreamId = 10,
  kAudioRankingLevel = 11,
  kPictureId = 12,
  kMediaExtensionData = 13,
};

// By type. The URIs never reach the wire: they are the keys by which the signalling and the send
// streams name an extension, and they appear in logs.
inline constexpr auto kRtpExtensionUris = std::to_array<std::string_view>({
    "",
    "urn:ietf:params:rtp-hdrext:toffset",
    "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "http://rtp.invalid/experiments/rtp-hdrext/abs-send-time",
    "urn:3gpp:video-orientation",
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
    "http://rtp.invalid/experiments/rtp-hdrext/playout-delay",
    "http://rtp.invalid/experiments/rtp-hdrext/video-content-type",
    "http://rtp.invalid/experiments/rtp-hdrext/video-timing",
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
    "http://rtp.invalid/experiments/rtp-hdrext/audio_ranking_level_id",
    "http://rtp.invalid/experiments/rtp-hdrext/picture_id",
    "http://rtp.invalid/experiments/rtp-hdrext/media_extension_data",
});

// Empty for kNone and for a number that is no type.
constexpr std::string_view RtpExtensionUri(RtpExtensionType type) {
  const auto index = static_cast<size_t>(type);
  return index < kRtpExtensionUris.size() ? kRtpExtensionUris[index] : "";
}

// kNone for an unknown URI, and for the three extensions that are never written.
constexpr RtpExtensionType StringToRtpExtensionType(std::string_view uri) {
  using enum RtpExtensionType;
  for (const RtpExtensionType type :
       {kTransmissionTimeOffset, kAudioLevel, kAbsoluteSendTime, kVideoOrientation,
        kTransportSequenceNumber, kPlayoutDelay, kVideoContentType, kVideoTiming,
        kAudioRankingLevel, kPictureId}) {
    if (RtpExtensionUri(type) == uri) return type;
  }
  return kNone;
}

}  // namespace rtqos
