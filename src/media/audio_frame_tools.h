#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/fixed_audio_frame.h"

// Channel conversions and gain for interleaved 16-bit sound. Averages round towards minus infinity.
namespace rtmedia::AudioFrameTools {

// These convert as much of the input as the output has room for. Both may start at one address.
void MonoToStereo(std::span<const int16_t> mono, std::span<int16_t> stereo);
// Channels 0 and 1 become the left, 2 and 3 the right.
void QuadToStereo(std::span<const int16_t> quad, std::span<int16_t> stereo);
// Serves 2 to 1, 4 to 2 and 4 to 1; otherwise returns false and writes nothing.
bool DownmixChannels(std::span<const int16_t> input, size_t input_channels, size_t output_channels,
                     std::span<int16_t> output);

// These return false, changing nothing, for another channel count or a result that would not fit.
bool MonoToStereoInPlace(FixedAudioFrame& frame);
bool StereoToMonoInPlace(FixedAudioFrame& frame);
// Converts between mono and stereo and returns the frame's channel count.
size_t RemixChannels(size_t target_channels, FixedAudioFrame& frame);

// The largest magnitude among the first `samples_per_channel` values: of a stereo frame, that is
// its first half.
int PeakAbsSample(const FixedAudioFrame& frame);

// Applies a gain that moves evenly from `start_gain` and would reach `target_gain` with the next
// frame's first sample. Does nothing if the two are equal. Returns the energy of the first channel
// if that is wanted, else 0.
uint32_t RampGain(FixedAudioFrame& frame, bool want_energy, float start_gain, float target_gain);

}  // namespace rtmedia::AudioFrameTools
