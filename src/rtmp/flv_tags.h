// The bodies of FLV tags, which are also the bodies of RTMP media messages.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/packet.h"

namespace rtmp {

inline constexpr std::array<uint8_t, 2> kAacSequenceHeaderHead = {0xAF, 0x00};
inline constexpr std::array<uint8_t, 2> kAacFrameHead = {0xAF, 0x01};

// What precedes a picture's NAL units.
std::array<uint8_t, 5> VideoFrameHead(avcore::VideoPacketCodec codec, bool key_frame,
                                      int64_t composition_offset_ms);

// The sequence header for a key frame that starts with its parameter sets, each behind a 4-byte
// length: SPS and PPS, after a VPS in H.265. Logs and gives nothing if a length is impossible.
std::optional<std::vector<uint8_t>> VideoSequenceHeader(avcore::VideoPacketCodec codec,
                                                        std::span<const uint8_t> key_frame);

struct StreamMetaData {
  int fps = 0;
  int width = 0;
  int height = 0;
  int video_data_rate = 0;
  int audio_data_rate = 0;
};

std::vector<uint8_t> MetaDataBody(const StreamMetaData& stream);

}  // namespace rtmp
