#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace corvyn_apm {

// Overlapping triangular bands, evenly spaced on the ear's Bark scale.
class BarkFilterBank {
 public:
  static constexpr size_t kBands = 24;
  using Bands = std::array<float, kBands>;

  // The bins span 0 Hz to just below half of `rate`.
  BarkFilterBank(size_t bins, int rate);

  Bands BandPower(std::span<const float> bin_power) const;
  void Interpolate(const Bands& bands, std::span<float> bins) const;

 private:
  struct Position {
    size_t lower_band;
    float upper_weight;
  };

  std::vector<Position> positions_;
};

}  // namespace corvyn_apm
