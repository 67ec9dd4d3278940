#pragma once

#include <cstddef>

namespace platform {

// The shape of a stream of interleaved 16-bit samples. A frame is one sample of every channel.
struct PcmFormat {
  static constexpr int kMinSampleRate = 1000;
  static constexpr int kMaxSampleRate = 384000;
  static constexpr size_t kMaxChannels = 8;

  bool IsValid() const {
    return sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate && channels >= 1 &&
           channels <= kMaxChannels;
  }

  bool operator==(const PcmFormat&) const = default;

  int sample_rate = 0;  // Hz
  size_t channels = 0;
};

}  // namespace platform
