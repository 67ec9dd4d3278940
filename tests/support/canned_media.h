// Valid H.264 and AAC made without an encoder, for tests of what carries them.

#pragma once

#include <cstdint>
#include <vector>

namespace nexo::test {

// Each NAL unit stands behind a 4-byte length. The size is a multiple of 16.

// SPS, PPS and an IDR picture of raw samples, all of them `level` (not 0).
std::vector<uint8_t> CannedKeyFrame(int width, int height, uint8_t level);
// Repeats the picture before it. `index` counts from 1 after each key frame.
std::vector<uint8_t> CannedRepeatFrame(int width, int height, int index);

// AAC-LC, 48000 Hz, mono.
inline std::vector<uint8_t> CannedAudioConfig() { return {0x11, 0x88}; }
// 1024 silent samples.
inline std::vector<uint8_t> CannedAudioFrame() { return {0x01, 0x18, 0x00, 0x07}; }

}  // namespace nexo::test
