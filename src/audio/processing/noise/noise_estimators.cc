/*
 * Supplies a noise magnitude for each bin from the magnitudes alone. The quantile estimator nudges
 * three staggered tracks toward the lower quartile and publishes whichever completes its period; a
 * second copy, taken in pauses, serves music. The parametric model averages a fitted curve over
 * the start-up blocks and mixes it into the quantile result, so it has to run after Estimate on
 * the same block.
 */
#include "audio/processing/noise/noise_estimators.h"

#include <algorithm>
#include <cmath>

namespace corvyn_apm {
namespace {

constexpr float kQuantile = 0.25f;
constexpr float kQuantileStep = 40;
// The density at the quantile is counted over this distance on either side of it.
constexpr float kDensityWidth = 0.01f;

constexpr size_t kFirstValleyBin = 3;
constexpr size_t kLastValleyBin = 99;
// Lower bins hold too much hum and rumble to be fitted.
constexpr size_t kFirstFittedBin = 5;

}  // namespace

void QuantileNoiseEstimator::Track::Follow(std::span<const float> log_magnitude) {
  const float weight = 1 / static_cast<float>(counter + 1);
  for (size_t k = 0; k < log_magnitude.size(); ++k) {
    // Steps up weigh 0.25 and steps down 0.75, which balance when a quarter of the values lie
    // below. Steps shrink as the counter grows and where values crowd around the quantile; the
    // bound of 1 covers bins whose density is still 0.
    const float step = weight * kQuantileStep / std::max(density[k], 1.f);
    log_quantile[k] += step * (log_magnitude[k] > log_quantile[k] ? kQuantile : kQuantile - 1);
    if (std::abs(log_magnitude[k] - log_quantile[k]) < kDensityWidth) {
      density[k] = (density[k] * static_cast<float>(counter) + 1 / (2 * kDensityWidth)) * weight;
    }
  }
}

void QuantileNoiseEstimator::Track::Publish(size_t bins, NsBins& quantile) const {
  for (size_t k = 0; k < bins; ++k) quantile[k] = std::exp(log_quantile[k]);
}

void QuantileNoiseEstimator::Update(std::span<const float> log_magnitude, bool hold_result) {
  for (Track& track : tracks_) {
    track.Follow(log_magnitude);
    if (track.counter >= kNsLongStartUp) {
      // Only the counter restarts. The quantile is kept, but its steps become large again, so it
      // can follow noise that has changed.
      track.counter = 0;
      if (updates_ == kNsLongStartUp) {
        track.Publish(log_magnitude.size(), quantile_);
        if (hold_result) held_quantile_ = quantile_;
      }
    }
    ++track.counter;
  }
}

void QuantileNoiseEstimator::Estimate(std::span<const float> log_magnitude, bool voice_active,
                                      std::span<float> noise) {
  updates_ = std::min(updates_ + 1, kNsLongStartUp);
  Update(log_magnitude, /*hold_result=*/!voice_active);
  // Before the 50th update no track publishes by itself. The last one stands in, as it restarts on
  // the very first block.
  if (updates_ < kNsLongStartUp) tracks_.back().Publish(log_magnitude.size(), quantile_);
  std::copy_n(quantile_.begin(), noise.size(), noise.begin());
}

void QuantileNoiseEstimator::EstimateForMusic(std::span<const float> log_magnitude, bool in_pause,
                                              std::span<float> noise) {
  updates_ = std::min(updates_ + 1, kNsLongStartUp);
  if (in_pause) Update(log_magnitude, /*hold_result=*/true);
  std::copy_n(held_quantile_.begin(), noise.size(), noise.begin());
  for (size_t k = kFirstValleyBin; k <= kLastValleyBin; ++k) {
    // Reads the held values and not `noise`, where a minimum would spread upward from bin to bin.
    noise[k] = std::min({held_quantile_[k - 1], held_quantile_[k], held_quantile_[k + 1]});
  }
}

void ParametricNoiseModel::Update(int block, float mean_magnitude,
                                  std::span<const float> log_magnitude, float overdrive,
                                  std::span<float> noise) {
  white_level_ += mean_magnitude * overdrive;
  FitPinkNoise(log_magnitude);

  const auto blocks = static_cast<float>(block + 1);
  // Falls from 1 at block 0 to 0.04 at block 24. Past kNsShortStartUp it would turn negative, so
  // the caller must stop before.
  const float trust = static_cast<float>(kNsShortStartUp - block) / kNsShortStartUp;
  const float pink_level = blocks * std::exp(pink_numerator_ / blocks);
  for (size_t k = 0; k < noise.size(); ++k) {
    const auto bin = static_cast<float>(std::max(k, kFirstFittedBin));
    summed_noise_[k] =
        pink_exponent_ == 0 ? white_level_ : pink_level / std::pow(bin, pink_exponent_ / blocks);
    noise[k] = std::lerp(noise[k], summed_noise_[k] / blocks, trust);
  }
}

// The least-squares line through log magnitude over log frequency.
void ParametricNoiseModel::FitPinkNoise(std::span<const float> log_magnitude) {
  double sx = 0, sxx = 0, sy = 0, sxy = 0;
  for (size_t k = kFirstFittedBin; k < log_magnitude.size(); ++k) {
    const double x = std::log(static_cast<double>(k));
    sx += x;
    sxx += x * x;
    sy += log_magnitude[k];
    sxy += x * log_magnitude[k];
  }
  const auto n = static_cast<double>(log_magnitude.size() - kFirstFittedBin);
  const double determinant = n * sxx - sx * sx;
  // Magnitudes of 8 at bin 10 and 4 at bin 20 fit an exponent of 1 and a numerator of ln 80, as 80
  // / 10 = 8. A spectrum that rises with frequency gets exponent 0.
  pink_numerator_ += static_cast<float>(std::max(0.0, (sxx * sy - sx * sxy) / determinant));
  pink_exponent_ += static_cast<float>(std::clamp((sx * sy - n * sxy) / determinant, 0.0, 1.0));
}

}  // namespace corvyn_apm
