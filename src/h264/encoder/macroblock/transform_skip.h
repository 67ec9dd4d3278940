// The choice, for each 4x4 luma block of screen content, between coding its residual with and
// without transform. Only under intra block copy, which is not standard.
#pragma once

#include <cstdint>
#include <limits>

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// Keeps the cheapest of the ways in which one block has been coded.
class BlockTrials {
 public:
  // Weighs the block as it now stands in the macroblock, the cache and the picture.
  void Consider(SMbDecision& md, SMacroblock& mb, int block, int32_t distortion);
  // Puts the cheapest back.
  void Restore(SMbDecision& md, SMacroblock& mb, int block) const;
  // Counts it towards the slice's statistics.
  void Count(SMbDecision& md) const {
    ++(bypass_ ? md.iTransformSkipOnCount : md.iTransformSkipOffCount);
  }

  bool HasLevels() const { return count_ != 0; }

 private:
  int64_t cost_ = std::numeric_limits<int64_t>::max();
  int16_t levels_[16];
  uint8_t samples_[16];
  uint8_t count_ = 0;
  bool bypass_ = false;
};

}  // namespace h264
