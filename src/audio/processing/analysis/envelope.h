#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvyn_apm {

// What the envelope did during one frame, in dB relative to full scale.
struct FrameLevels {
  float mean = 0;
  float first_half = 0;  // Means of the two halves.
  float second_half = 0;
  float peak = 0;  // At least -140.
};

// Follows sample magnitudes upward at once, and falls by 80 dB in one release time.
class EnvelopeMeter {
 public:
  static constexpr float kDefaultReleaseMs = 300;

  // Stereo is interleaved, and the louder channel counts.
  EnvelopeMeter(size_t channels, int rate, float release_ms = kDefaultReleaseMs);

  void Reset() { level_db_ = kResetLevelDb; }
  // `samples` must not be empty.
  FrameLevels Process(std::span<const int16_t> samples);
  // After the last sample.
  float level_db() const { return level_db_; }

 private:
  static constexpr float kResetLevelDb = -150;

  size_t channels_;
  float decay_db_;  // Per sample.
  float level_db_ = kResetLevelDb;
};

}  // namespace corvyn_apm
