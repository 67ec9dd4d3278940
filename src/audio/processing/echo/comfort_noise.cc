/*
 * Follows the noise floor of each near-end bin and makes random-phase noise from it. TrackNearEnd
 * comes before Add in each block, since it updates the floors and decides whether Add uses the
 * slow start-up floor or the minimum itself.
 */
#include "audio/processing/echo/comfort_noise.h"

#include <cmath>
#include <numbers>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/signal_generator.h"

namespace corvyn_apm {
namespace {

constexpr float kInitialMinimum = 1e6f;
constexpr float kMaxNoisePower = 20000;
constexpr float kMinimumDrift = 1.0002f;
constexpr int kSettlingBlocks = 50;
constexpr int kStartUpBlocksAt8kHz = 500;

}  // namespace

ComfortNoise::ComfortNoise() { minimum_power_.fill(kInitialMinimum); }

void ComfortNoise::TrackNearEnd(const Spectrum& near, int rate_factor) {
  for (size_t k = 0; k < kAecBins; ++k) {
    Smooth(near_power_[k], Norm(near.At(k)), 0.1f);
    // The first blocks only warm up the smoothed power, whose start from 0 would otherwise be
    // taken for the minimum.
    if (blocks_ <= kSettlingBlocks) continue;
    // A rise rate of 0 lets the minimum only fall; the drift below is its one way up when the room
    // gets louder.
    Smooth(minimum_power_[k], near_power_[k], 0, 0.9f);
    minimum_power_[k] = std::min(minimum_power_[k] * kMinimumDrift, kMaxNoisePower);
  }
  starting_ = blocks_ < kStartUpBlocksAt8kHz * rate_factor;
  if (!starting_) return;
  ++blocks_;
  for (size_t k = 0; k < kAecBins; ++k) Smooth(start_up_power_[k], minimum_power_[k], 0.001f, 1);
}

Spectrum ComfortNoise::Add(const AecBins& gain, Spectrum& spectrum) {
  const AecBins& power = starting_ ? start_up_power_ : minimum_power_;
  AecBins amplitude, removed;
  for (size_t k = 0; k < kAecBins; ++k) {
    amplitude[k] = std::sqrt(power[k]);
    // Powers add up, not amplitudes: a gain of 0.6 leaves 0.36 of the power, and noise at 0.8
    // fills in the other 0.64.
    removed[k] = std::sqrt(std::max(1 - Square(gain[k]), 0.f));
  }
  const float high_amplitude = Mean(std::span(amplitude).subspan(kAecBins / 2)) *
                               Mean(std::span(removed).subspan(kAecBins / 2));

  AecPcmBlock phases;
  UniformRandomArray(phases, seed_);
  Spectrum high_band;
  for (size_t k = 1; k < kAecBins; ++k) {
    const float phase = 2 * std::numbers::pi_v<float> * phases[k - 1] / kFullScale;
    const Complex<float> noise = {std::cos(phase), -std::sin(phase)};
    spectrum.Set(k, spectrum.At(k) + noise * (amplitude[k] * removed[k]));
    high_band.Set(k, noise * high_amplitude);
  }
  return high_band;
}

}  // namespace corvyn_apm
