#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rtmedia {

// Interleaved 16-bit sound in storage of a fixed size, as the mixer and its sources exchange it.
// A muted frame reads as silence whatever its storage holds; frames start muted.
class FixedAudioFrame {
 public:
  static constexpr size_t kMaxSamples = 3840;

  bool muted() const { return muted_; }
  void Mute() { muted_ = true; }

  // The whole storage.
  std::span<const int16_t, kMaxSamples> data() const { return muted_ ? kSilence : data_; }
  // Ends the muting, with silence in the storage.
  std::span<int16_t, kMaxSamples> mutable_data() {
    if (muted_) data_ = kSilence;
    muted_ = false;
    return data_;
  }

  // The part of the storage that is in use.
  size_t size() const { return std::min(samples_per_channel * channels, kMaxSamples); }
  std::span<const int16_t> samples() const { return data().first(size()); }
  std::span<int16_t> mutable_samples() { return mutable_data().first(size()); }

  size_t samples_per_channel = 0;
  size_t channels = 0;
  int sample_rate = 0;
  uint32_t timestamp = 0;  // In samples.

 private:
  static constexpr std::array<int16_t, kMaxSamples> kSilence = {};

  std::array<int16_t, kMaxSamples> data_ = {};
  bool muted_ = true;
};

}  // namespace rtmedia
