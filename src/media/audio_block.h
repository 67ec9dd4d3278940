// Sound moves between the devices, the processing, the mixer and the encoder in blocks of 10 ms.
#pragma once

namespace avbase {

inline constexpr int kAudioBlockMs = 10;
inline constexpr int kAudioBlocksPerSecond = 1000 / kAudioBlockMs;

// The samples of each channel in one block at `sample_rate` Hz.
constexpr int SamplesPerBlock(int sample_rate) { return sample_rate / kAudioBlocksPerSecond; }

}  // namespace avbase
