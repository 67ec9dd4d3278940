#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "audio/processing/filters/all_pass.h"

namespace corvyn_apm {

// Compares the bands 0-1, 1-2, 2-4 and 4-8 kHz of a 16 kHz signal with their noise levels.
class BandActivityDetector {
 public:
  static constexpr size_t kFrameLength = 160;

  struct Result {
    float speech_activity = 0;  // 0 to 1.
    float tilt = 0;             // -1 to 1; positive when the low bands stand out more.
  };

  BandActivityDetector();

  Result Process(std::span<const float, kFrameLength> frame);

 private:
  static constexpr size_t kBands = 4;
  using BandValues = std::array<float, kBands>;

  BandValues MeasureEnergies(std::span<const float, kFrameLength> frame);
  void TrackNoise(const BandValues& energies);

  std::array<HalfBandSplitter, kBands - 1> splitters_;
  float last_low_sample_ = 0;
  BandValues last_subframe_energy_{};
  BandValues noise_;
  int frames_ = 15;
};

}  // namespace corvyn_apm
