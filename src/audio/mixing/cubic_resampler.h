#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio_process {

// Converts interleaved blocks between two rates, and between mono and stereo, with a four-tap cubic
// kernel. The output lags by four input samples. Each block is converted on its own grid, so one
// that does not come to a whole number of output samples loses the fraction.
//
// Blocks may have any length; it allocates only when their length changes. One thread at a time.
class CubicResampler {
 public:
  // The rates must be positive.
  CubicResampler(int input_rate, int output_rate, size_t channels);

  // Samples per channel that `input_frames` of them become.
  size_t OutputFrames(size_t input_frames) const;

  // Returns the number of samples written, which are as many as fit, or nothing unless both
  // channel counts are 1 or 2.
  std::optional<size_t> Process(std::span<const int16_t> input, std::span<int16_t> output,
                                size_t output_channels);

 private:
  static constexpr size_t kHistory = 8;
  static constexpr size_t kTaps = 4;

  struct Kernel {
    size_t first_tap;                    // In `lines_`.
    std::array<int16_t, kTaps> weights;  // Q13.
  };

  void BuildKernels(size_t input_frames);
  void LoadBlock(std::span<const int16_t> input, size_t input_frames);
  int16_t Interpolate(size_t channel, const Kernel& kernel) const;

  int input_rate_;
  int output_rate_;
  size_t channels_;
  std::array<std::vector<int16_t>, 2> lines_;  // For each channel the history, then the block.
  std::vector<Kernel> kernels_;                // One for each output frame of a block.
  size_t block_frames_ = 0;                    // What `kernels_` was built for.
};

}  // namespace audio_process
