#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace rtmedia {

// A soft-knee peak limiter that holds a sum of sources inside 16 bits. It attacks at once, half a
// millisecond early, and releases over seconds. One thread at a time.
class Limiter {
 public:
  // Scales one interleaved 10 ms frame, whose length must divide into 20 sub-frames.
  void Process(std::span<float> samples, size_t channels);

 private:
  static constexpr size_t kSubFrames = 20;

  std::array<float, kSubFrames> MeasureLevels(std::span<const float> samples);

  float filtered_level_ = 0;
  float last_gain_ = 1;
};

}  // namespace rtmedia
