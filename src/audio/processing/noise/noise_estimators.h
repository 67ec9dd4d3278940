// First estimates of the noise magnitude in each bin, which need no knowledge of speech.

#pragma once

#include <array>
#include <span>

#include "audio/processing/noise/ns_common.h"

namespace corvyn_apm {

// Tracks the lower quartile of each bin's log magnitude. Three estimates run staggered and restart
// in turn, so a fresh one is ready three times per period.
class QuantileNoiseEstimator {
 public:
  void Estimate(std::span<const float> log_magnitude, bool voice_active, std::span<float> noise);
  // Learns only in pauses, and takes the valleys between partials, so that held notes do not
  // become noise.
  void EstimateForMusic(std::span<const float> log_magnitude, bool in_pause,
                        std::span<float> noise);

 private:
  struct Track {
    void Follow(std::span<const float> log_magnitude);
    void Publish(size_t bins, NsBins& quantile) const;

    int counter = 0;
    NsBins log_quantile{};
    NsBins density{};
  };

  void Update(std::span<const float> log_magnitude, bool hold_result);

  std::array<Track, 3> tracks_ = {
      {{kNsLongStartUp / 3}, {kNsLongStartUp * 2 / 3}, {kNsLongStartUp}}};
  int updates_ = 0;
  NsBins quantile_{};
  NsBins held_quantile_{};  // As of the last pause.
};

// Fits white or pink noise to the first blocks, while the quantiles are still far off.
class ParametricNoiseModel {
 public:
  // Adds block number `block` to the fit and blends the model into `noise`.
  void Update(int block, float mean_magnitude, std::span<const float> log_magnitude,
              float overdrive, std::span<float> noise);

  // The model times the number of blocks that it has seen.
  const NsBins& summed_noise() const { return summed_noise_; }

 private:
  void FitPinkNoise(std::span<const float> log_magnitude);

  // Sums over the blocks.
  float white_level_ = 0;
  float pink_numerator_ = 0;
  float pink_exponent_ = 0;
  NsBins summed_noise_{};
};

}  // namespace corvyn_apm
