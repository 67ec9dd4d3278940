/*
 * Changes the channel count and the level of interleaved sound, between two spans or inside one
 * fixed frame. The downmixes share one averaging loop. The frame versions check the channel count
 * first, convert the samples unless the frame is muted, and then store the new count.
 */
#include "media/audio_frame_tools.h"

#include <algorithm>

#include "media/audio_kernels.h"

namespace rtmedia::AudioFrameTools {
namespace {

// Averages each run of 2^kShift values into one.
template <int kShift>
void AverageRuns(std::span<const int16_t> input, std::span<int16_t> output) {
  constexpr size_t kRun = size_t{1} << kShift;
  const size_t count = std::min(input.size() / kRun, output.size());
  for (size_t i = 0; i < count; ++i) {
    int sum = 0;
    for (size_t j = 0; j < kRun; ++j) sum += input[i * kRun + j];
    // Output i never lies beyond the run just read, so going forwards works in place. The shift
    // rounds down: -1 and -2 sum to -3 and give -2.
    output[i] = static_cast<int16_t>(sum >> kShift);
  }
}

}  // namespace

void MonoToStereo(std::span<const int16_t> mono, std::span<int16_t> stereo) {
  // Backwards, so that it works in place.
  for (size_t i = std::min(mono.size(), stereo.size() / 2); i-- > 0;) {
    stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  }
}

void QuadToStereo(std::span<const int16_t> quad, std::span<int16_t> stereo) {
  // Pairs of the flat list are averaged, so the frame {10, 20, 30, 50} becomes {15, 40}.
  AverageRuns<1>(quad, stereo);
}

bool DownmixChannels(std::span<const int16_t> input, size_t input_channels, size_t output_channels,
                     std::span<int16_t> output) {
  if (input_channels == 2 && output_channels == 1) {
    AverageRuns<1>(input, output);
  } else if (input_channels == 4 && output_channels == 2) {
    QuadToStereo(input, output);
  } else if (input_channels == 4 && output_channels == 1) {
    AverageRuns<2>(input, output);
  } else {
    return false;
  }
  return true;
}

bool MonoToStereoInPlace(FixedAudioFrame& frame) {
  if (frame.channels != 1 || 2 * frame.size() >= FixedAudioFrame::kMaxSamples) return false;
  // A muted frame has no sound to convert, so just its channel count changes.
  if (!frame.muted()) MonoToStereo(frame.samples(), frame.mutable_data());
  frame.channels = 2;
  return true;
}

bool StereoToMonoInPlace(FixedAudioFrame& frame) {
  if (frame.channels != 2) return false;
  if (!frame.muted()) AverageRuns<1>(frame.samples(), frame.mutable_data());
  frame.channels = 1;
  return true;
}

// A refused conversion shows only in the returned count: a frame of 4 channels asked for 1 stays
// at 4.
size_t RemixChannels(size_t target_channels, FixedAudioFrame& frame) {
  if (target_channels == 2) MonoToStereoInPlace(frame);
  if (target_channels == 1) StereoToMonoInPlace(frame);
  return frame.channels;
}

int PeakAbsSample(const FixedAudioFrame& frame) {
  const size_t count = std::min(frame.samples_per_channel, FixedAudioFrame::kMaxSamples);
  // The kernel caps the magnitude, so a sample of -32768 counts as 32767.
  return audio_spl_max_abs_value_w16(frame.data().first(count));
}

uint32_t RampGain(FixedAudioFrame& frame, bool want_energy, float start_gain, float target_gain) {
  // These cases return 0 even when the energy is wanted.
  if (start_gain == target_gain || frame.muted() || frame.size() == 0) return 0;
  const std::span<int16_t> samples = frame.mutable_samples();
  // Dividing by the full length leaves the target to the next frame: from 0 to 1 over 4 samples
  // the gains are 0, 0.25, 0.5 and 0.75.
  const float step = (target_gain - start_gain) / static_cast<float>(frame.samples_per_channel);
  float gain = start_gain;
  uint32_t energy = 0;
  for (size_t i = 0; i + frame.channels <= samples.size(); i += frame.channels) {
    for (int16_t& sample : samples.subspan(i, frame.channels)) {
      sample = SaturateToInt16(gain * sample);
    }
    // The energy is measured after the gain has been applied.
    energy += samples[i] * samples[i];
    gain += step;
  }
  return want_energy ? energy : 0;
}

}  // namespace rtmedia::AudioFrameTools
