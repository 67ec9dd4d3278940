#pragma once

#include <cstdint>
#include <span>

#include "audio/processing/filters/all_pass.h"

namespace corvyn_apm {

// The square root of |value|, by a polynomial good to about 0.1 %.
int32_t FixedPointSqrt(int32_t value);

// Judges from its energy below 2 kHz how far a frame stands out of the frames before it.
class ActivityEstimator {
 public:
  // Takes 10 ms at 8 or 16 kHz. Returns the activity ratio in Q10, from -2 to 2.
  int Process(std::span<const int16_t> frame);

  // How much the level has been varying, in Q10.
  int short_term_deviation() const { return short_term_.deviation; }

 private:
  // The two branches of a half-band decimator.
  static constexpr AllPassCascade::Coefficients kEvenBranch = {12199, 37471, 60255};
  static constexpr AllPassCascade::Coefficients kOddBranch = {3284, 24441, 49528};

  // Of a level that rises by 2 for each doubling of the energy.
  struct Statistics {
    int32_t mean = 15 << 10;         // Q10
    int32_t mean_square = 500 << 8;  // Q8
    int32_t deviation = 0;           // Q10

    void UpdateDeviation();
  };

  uint32_t LowBandEnergy(std::span<const int16_t> frame);
  void UpdateStatistics(int32_t level);

  AllPassCascade even_{kEvenBranch};
  AllPassCascade odd_{kOddBranch};
  int32_t high_pass_ = 0;
  int32_t updates_ = 3;
  int32_t ratio_ = 0;
  Statistics long_term_;
  Statistics short_term_;
};

}  // namespace corvyn_apm
