// Two of the observations that the howling detector rests on. Both advance by blocks of 20 ms.

#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/analysis/envelope.h"
#include "audio/processing/delay/afp.h"

namespace corvyn_apm {

// Follows the lowest level of the recent blocks. Speech has pauses, which keep it down; feedback
// has none.
class LevelFloor {
 public:
  explicit LevelFloor(int rate) : meter_(1, rate) {}

  // Returns the level of this block in dBFS.
  float Update(std::span<const int16_t> block);
  // Counts the block toward the time for which the floor has been high or low.
  void UpdateLoudness();

  float floor_db() const { return floor_db_; }
  bool long_loud() const { return long_loud_; }
  bool very_long_loud() const { return very_long_loud_; }

 private:
  EnvelopeMeter meter_;
  float floor_db_ = 0;
  float lowest_since_db_ = 0;  // Since the floor was last set.
  int blocks_since_ = 0;
  int loud_ms_ = 0;
  int quiet_ms_ = 0;
  bool long_loud_ = false;
  bool very_long_loud_ = false;
};

// Notices when one narrow band has dominated the spectrum for most of the last three seconds.
class PeakHistory {
 public:
  // Returns whether that was so before this block.
  bool Update(std::span<const float, FingerprintExtractor::kFrameLength> power_spectrum);

 private:
  static constexpr size_t kBands = 16;

  std::array<std::bitset<149>, kBands> marks_;
};

}  // namespace corvyn_apm
