#pragma once

#include <cstdint>

#include "audio/processing/echo/aec_common.h"

namespace corvyn_apm {

// Learns the background noise of the near end from the minima of its power, and puts back as much
// of it as the suppressor takes away, so that the room does not fall silent with the echo.
class ComfortNoise {
 public:
  ComfortNoise();

  void TrackNearEnd(const Spectrum& near, int rate_factor);

  // Adds noise to a spectrum that was multiplied by `gain`. Returns a flat spectrum of noise for
  // the band above.
  Spectrum Add(const AecBins& gain, Spectrum& spectrum);

 private:
  AecBins near_power_{};
  AecBins minimum_power_;
  AecBins start_up_power_{};  // Rises slowly to the minimum, to avoid a burst of noise.
  bool starting_ = true;
  int blocks_ = 0;
  uint32_t seed_ = 777;
};

}  // namespace corvyn_apm
