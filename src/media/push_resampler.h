#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio_resampler.h"

namespace rtmedia {

// Converts the rate of interleaved mono or stereo blocks, usually of 10 ms. `T` is int16_t. One
// thread at a time.
template <typename T>
class PushResampler {
 public:
  static constexpr int kOk = 0;
  static constexpr int kBadArgument = -1;
  static constexpr int kRatesRefused = -2;

  PushResampler();

  // Costs nothing and keeps the filters' memory when nothing changes, so it may precede every
  // block. After a failure the object is unusable until a call succeeds.
  int Configure(int src_rate, int dst_rate, size_t channels);

  // Returns the samples written, over all channels, or -1 without writing if the object is not
  // configured or they do not fit.
  int Resample(std::span<const T> input, std::span<T> output);

 private:
  void ResampleChannel(size_t channel, std::span<const T> input, std::span<T> output);

  int src_rate_ = 0;
  int dst_rate_ = 0;
  size_t channels_ = 0;  // 0 while not configured.
  std::array<AudioResampler, 2> resamplers_;
  std::vector<T> channel_input_;
  std::vector<T> channel_output_;
};

extern template class PushResampler<int16_t>;

}  // namespace rtmedia
