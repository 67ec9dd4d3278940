#pragma once

#include <cstdint>
#include <span>

#include "audio/processing/analysis/vadlevel.h"
#include "audio/processing/delay/ec_delay.h"

namespace corvyn_apm {

// Measures for how long the far end can still be recognised in the output of an echo canceller.
// Both signals come in frames of at most 10 ms. One thread at a time.
class LeakDetector {
 public:
  void Init(int rate);

  void ProcessFar(std::span<const int16_t> far);
  // Returns whether this frame leaks.
  bool CheckOutput(std::span<const int16_t> output);

  float leak_ms() const { return static_cast<float>(leak_ms_); }
  // The leak time over the time for which the far end has been active.
  float leak_rate() const { return static_cast<float>(leak_ms_ / (far_active_ms_ + 0.0001)); }
  // Of the last far frame.
  const Fingerprints& far_fingerprints() const { return estimator_.far_fingerprints(); }

 private:
  double DurationMs(std::span<const int16_t> samples) const;

  ECDelay estimator_;
  LevelVad far_vad_{1, kBandRate, LevelVadPreset::kMinus56};
  double leak_ms_ = 0;
  double far_active_ms_ = 0;
};

}  // namespace corvyn_apm
