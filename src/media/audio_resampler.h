#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rtmedia {

namespace resampler {
class Stage;
}

// Converts one channel of 16-bit sound between two rates, in fixed point. Consecutive blocks join
// without clicks, and a block of a size seen before allocates nothing. One thread at a time.
class AudioResampler {
 public:
  static constexpr int kMinRate = 8000;
  static constexpr int kMaxRate = 192000;

  AudioResampler();
  AudioResampler(AudioResampler&&) noexcept;
  AudioResampler& operator=(AudioResampler&&) noexcept;
  ~AudioResampler();

  // Forgets all earlier sound. A rate out of range returns false and leaves the object unusable.
  bool Init(int input_rate, int output_rate);

  // Rounded down. A block that does not convert to a whole number of samples, such as 10 ms at
  // 22050 Hz, is stretched to fit.
  size_t OutputLength(size_t input_length) const;

  // Writes OutputLength() samples; `output` may overlap `input`. Returns false, writing nothing, if
  // they do not fit or Init() has not succeeded.
  bool Process(std::span<const int16_t> input, std::span<int16_t> output);

 private:
  int input_rate_ = 0;
  int output_rate_ = 0;
  int post_factor_ = 1;  // By how much the stages after the core multiply the rate.
  std::vector<std::unique_ptr<resampler::Stage>> stages_;
  std::vector<int16_t> block_;
  std::vector<int16_t> next_block_;
};

}  // namespace rtmedia
