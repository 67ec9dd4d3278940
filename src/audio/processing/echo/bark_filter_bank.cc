/*
 * Converts between evenly spaced spectrum bins and a few perceptual bands. The constructor stores,
 * for each bin, its lower band and the share of the band above; BandPower spreads power with that
 * table and Interpolate reads band values back through it. Both need spans of at least as many
 * bins as the constructor was given.
 */
#include "audio/processing/echo/bark_filter_bank.h"

#include <algorithm>
#include <cmath>

namespace corvyn_apm {
namespace {

double Bark(double hz) {
  return 13.1 * std::atan(0.00074 * hz) + 2.24 * std::atan(1.85e-8 * hz * hz) + 1e-4 * hz;
}

}  // namespace

BarkFilterBank::BarkFilterBank(size_t bins, int rate) {
  const double spacing = Bark(rate / 2.0) / (kBands - 1);
  for (size_t i = 0; i < bins; ++i) {
    const double band =
        Bark(static_cast<double>(i) * rate / static_cast<double>(2 * bins)) / spacing;
    // Stops at the last band but one, so that lower + 1 stays in the array; position 23 becomes
    // band 22 with weight 1.
    const size_t lower = std::min(static_cast<size_t>(band), kBands - 2);
    positions_.push_back(
        {lower, static_cast<float>(std::min(band - static_cast<double>(lower), 1.0))});
  }
}

BarkFilterBank::Bands BarkFilterBank::BandPower(std::span<const float> bin_power) const {
  Bands bands{};
  for (size_t i = 0; i < positions_.size(); ++i) {
    const auto [lower, weight] = positions_[i];
    // The two weights add up to 1, so the total power is kept.
    bands[lower] += (1 - weight) * bin_power[i];
    bands[lower + 1] += weight * bin_power[i];
  }
  return bands;
}

void BarkFilterBank::Interpolate(const Bands& bands, std::span<float> bins) const {
  for (size_t i = 0; i < positions_.size(); ++i) {
    const auto [lower, weight] = positions_[i];
    bins[i] = (1 - weight) * bands[lower] + weight * bands[lower + 1];
  }
}

}  // namespace corvyn_apm
