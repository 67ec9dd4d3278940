#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/gain/activity_estimator.h"
#include "audio/processing/gain/gain_table.h"

namespace corvyn_apm {

// The fixed-point compressor, noise gate and limiter of one channel. It measures band 0, finds a
// gain for every millisecond and applies it to all bands.
class DigitalAgc {
 public:
  // Unity gain until a table is set.
  DigitalAgc() { gain_table_.fill(kUnityGain); }

  const GainTable& gain_table() const { return gain_table_; }
  void set_gain_table(const GainTable& table) { gain_table_ = table; }

  // Returns false, and leaves the frame alone, unless `rate` is a processing rate.
  bool Process(Int16Bands& frame, int rate);

 private:
  static constexpr size_t kSubFrames = 10;
  static constexpr int32_t kUnityGain = 1 << 16;

  using Envelope = std::array<int32_t, kSubFrames>;   // The largest squared sample of each.
  using Gains = std::array<int64_t, kSubFrames + 1>;  // At their boundaries, in Q16.

  Gains Compress(const Envelope& envelope, int activity);
  void Gate(Gains& gains);
  static void Limit(const Envelope& envelope, Gains& gains);
  static void Apply(const Gains& gains, std::span<int16_t> band);

  // Two trackers of the squared level. Speech pauses hold the slow one, so gain does not pump.
  int32_t slow_capacitor_ = 1 << 27;
  int32_t fast_capacitor_ = 0;
  int64_t gain_ = kUnityGain;  // At the end of the last frame.
  int32_t previous_gate_ = 0;
  GainTable gain_table_;
  ActivityEstimator activity_;
};

}  // namespace corvyn_apm
