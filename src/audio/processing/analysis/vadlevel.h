#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/analysis/noiselevel.h"

namespace corvyn_apm {

// The noise level in dB above which speech-like frames no longer raise the noise floor.
enum class LevelVadPreset { kMinus56 = -56, kMinus36 = -36 };

// Decides for each frame whether it stands out of the noise floor, with a short hangover.
class LevelVad {
 public:
  LevelVad(size_t channels, int rate, LevelVadPreset preset);

  void Reset();
  // Returns whether the frame counts as voice.
  bool Process(std::span<const int16_t> samples);

 private:
  static constexpr int kHangoverFrames = 11;

  float Threshold(const FrameLevels& levels) const;
  bool HangoverHolds(const FrameLevels& levels, float threshold) const;

  NoiseLevelEstimator noise_;
  bool active_ = true;  // Without the hangover.
  int hangover_ = kHangoverFrames;
};

}  // namespace corvyn_apm
