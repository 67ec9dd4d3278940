/*
 * Computes each output frame as a weighted sum of four neighbouring input samples. `Process`
 * rebuilds the kernels only when the block length changes, appends the block to the last samples
 * of the one before, then applies one kernel per output frame. Since that history links the
 * blocks, an instance must receive the blocks of a single stream in order.
 */
#include "audio/mixing/cubic_resampler.h"

#include <algorithm>
#include <cmath>

#include "media/audio_kernels.h"

namespace audio_process {
namespace {

// 8192 stands for 1. The magnitudes of four weights add up to at most 1.375, so a sum over
// full-scale samples stays near 369 million and fits in 32 bits.
constexpr int kWeightBits = 13;
// The kernel for a position between block samples k and k + 1 starts at sample k - 5.
constexpr int kFirstTapLag = 5;

// Keys' cubic with a = -0.75, at a distance below 1 and between 1 and 2.
float InnerWeight(float distance) { return (1.25f * distance - 2.25f) * distance * distance + 1; }
float OuterWeight(float distance) {
  return ((-0.75f * distance + 3.75f) * distance - 6) * distance + 3;
}

int16_t ToFixed(float weight) {
  return static_cast<int16_t>(std::lround(weight * (1 << kWeightBits)));
}

bool IsMonoOrStereo(size_t channels) { return channels == 1 || channels == 2; }

}  // namespace

CubicResampler::CubicResampler(int input_rate, int output_rate, size_t channels)
    : input_rate_(input_rate), output_rate_(output_rate), channels_(channels) {
  // Silence as the first history, which also guarantees the eight samples that `LoadBlock` keeps.
  for (auto& line : lines_) line.resize(kHistory);
}

// Widened before multiplying, and rounded down: from 44100 to 48000 Hz, 441 frames give 480, but
// 100 give 108.
size_t CubicResampler::OutputFrames(size_t input_frames) const {
  return uint64_t{input_frames} * output_rate_ / input_rate_;
}

std::optional<size_t> CubicResampler::Process(std::span<const int16_t> input,
                                              std::span<int16_t> output, size_t output_channels) {
  if (!IsMonoOrStereo(channels_) || !IsMonoOrStereo(output_channels)) return std::nullopt;

  const size_t input_frames = input.size() / channels_;
  if (input_frames != block_frames_) BuildKernels(input_frames);
  LoadBlock(input, input_frames);

  const size_t frames = std::min(kernels_.size(), output.size() / output_channels);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t left = Interpolate(0, kernels_[i]);
    const int16_t right = channels_ == 2 ? Interpolate(1, kernels_[i]) : left;
    if (output_channels == 1) {
      // A mono input has both sides equal, so the mean returns it unchanged.
      output[i] = static_cast<int16_t>((left + right) >> 1);
    } else {
      output[2 * i] = left;
      output[2 * i + 1] = right;
    }
  }
  return frames * output_channels;
}

void CubicResampler::BuildKernels(size_t input_frames) {
  block_frames_ = input_frames;
  kernels_.resize(OutputFrames(input_frames));
  const double step = static_cast<double>(input_rate_) / output_rate_;
  for (size_t i = 0; i < kernels_.size(); ++i) {
    // Aligns the centres of the samples. From 16000 to 48000 Hz the first position is -1/3, so
    // `whole` is -1, the fraction 2/3 and the first tap -1 + 8 - 5 = 2, inside the history.
    const double position = (i + 0.5) * step - 0.5;
    const double whole = std::floor(position);
    const auto fraction = static_cast<float>(position - whole);
    const float w0 = OuterWeight(fraction + 1);
    const float w1 = InnerWeight(fraction);
    const float w2 = InnerWeight(1 - fraction);
    kernels_[i] = {static_cast<size_t>(whole + kHistory - kFirstTapLag),
                   {ToFixed(w0), ToFixed(w1), ToFixed(w2), ToFixed(1 - w0 - w1 - w2)}};
  }
}

void CubicResampler::LoadBlock(std::span<const int16_t> input, size_t input_frames) {
  for (size_t channel = 0; channel < channels_; ++channel) {
    std::vector<int16_t>& line = lines_[channel];
    // Keeps the newest eight samples; after a block shorter than that, some come from earlier
    // blocks.
    line.erase(line.begin(), line.end() - kHistory);
    line.resize(kHistory + input_frames);
    for (size_t i = 0; i < input_frames; ++i) line[kHistory + i] = input[i * channels_ + channel];
  }
}

int16_t CubicResampler::Interpolate(size_t channel, const Kernel& kernel) const {
  // Starts at one half, so that the shift rounds to nearest.
  int32_t sum = 1 << (kWeightBits - 1);
  for (size_t tap = 0; tap < kTaps; ++tap) {
    sum += lines_[channel][kernel.first_tap + tap] * kernel.weights[tap];
  }
  return rtmedia::SaturateToInt16(sum >> kWeightBits);
}

}  // namespace audio_process
