// The buffers and delay lines of the voice effects. They allocate only when constructed.

#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/processing/dsp/fifo.h"

namespace audio {

using SampleQueue = corvyn_apm::Fifo<int16_t>;

// Appends samples that are scaled to ±1, saturating.
void PutNormalized(std::span<const float> samples, SampleQueue& queue);

// The latest values of a signal, silence at first.
template <typename T>
class DelayLine {
 public:
  explicit DelayLine(size_t max_delay) : values_(std::bit_ceil(max_delay)) {}

  // The value pushed `delay` pushes ago; 1 is the latest.
  T Tap(size_t delay) const { return values_[(next_ - delay) & (values_.size() - 1)]; }
  void Push(T value) { values_[next_++ & (values_.size() - 1)] = value; }
  void Clear() { std::ranges::fill(values_, T{}); }

 private:
  std::vector<T> values_;
  size_t next_ = 0;
};

// Delays interleaved sound by a whole number of frames.
class SampleDelay {
 public:
  static constexpr size_t kMaxDelay = 105'600 - 1;  // Samples of all channels.

  // Both return the delay in samples of all channels, which is cut to `kMaxDelay`.
  size_t SetFrames(size_t frames, size_t channels);
  size_t SetMilliseconds(float ms, int sample_rate, size_t channels);

  void Process(std::span<int16_t> samples);
  void Clear() { line_.Clear(); }

 private:
  DelayLine<int16_t> line_{kMaxDelay + 1};
  size_t delay_ = 0;
};

}  // namespace audio
