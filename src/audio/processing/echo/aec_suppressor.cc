// What the three suppressors share, and the one that hands over to the speech preprocessor.

#include "audio/processing/echo/aec_suppressor.h"

#include <cmath>
#include <utility>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"

namespace corvyn_apm {
namespace {

// Counted in blocks and divided by the rate factor: 125 at a factor of 1, 125 / 2 = 62 at a factor
// of 2.
constexpr int kStartUpHoldAt8kHz = 125;
constexpr float kHighBandNoiseGain = 0.4f;

float UpperHalfMean(std::span<const float> gain) {
  return Mean(gain.subspan(kAecBlockLength / 2, kAecBlockLength / 2));
}

}  // namespace

EchoSuppressor::EchoSuppressor(const AecSettings& settings, const AdaptiveFilter& filter,
                               MdfEcho& mdf, KernelSet kernels)
    : settings_(settings),
      filter_(filter),
      mdf_(mdf),
      kernels_(AecKernelsFor(kernels)),
      fft_(kernels),
      window_(SineRampWindow(kAecFftSize, kAecBlockLength)) {
  preprocessor_.set_echo_state(&mdf);
}

// Assigning a default State brings back all its initial values, the start-up counter included. The
// far history lives outside State and has to be cleared on its own.
void EchoSuppressor::Reset() {
  state_ = {};
  far_history_.Clear();
}

// Reads and clears the flag in one step, so one divergence is reported to one caller only.
bool EchoSuppressor::TakeExtremeDivergence() {
  return std::exchange(state_.coherence.extremely_diverged, false);
}

void EchoSuppressor::Process(const AecWindow& far, const AecWindow& near,
                             const AecBlock& linear_output, AecBandBlocks& bands) {
  // Runs in every mode, so the noise floor is up to date when the mode changes to one that adds
  // comfort noise.
  state_.comfort_noise.TrackNearEnd(fft_.Forward(near), settings_.rate_factor);
  switch (settings_.nlp_mode) {
    case NlpMode::kWiener: {
      const Spectrum error = TrackError(linear_output);
      Synthesize(error, WienerGains(far, error), bands);
      break;
    }
    case NlpMode::kCoherenceModerate:
    case NlpMode::kCoherenceAggressive: {
      Spectrum error = TrackError(linear_output);
      // A statement of its own because CoherenceGains may overwrite `error`. Nested in the call
      // below, it might run after `error` had been copied.
      const AecBins gain = CoherenceGains(far, WindowedSpectrum(near), error);
      Synthesize(error, gain, bands);
      break;
    }
    default:
      // The result is not needed here; the call keeps the far level and the start-up counter
      // moving.
      DetectFarEnd(far);
      RunPreprocessor(linear_output, bands);
  }
}

// True for about half a second after each of the first active far-end blocks.
bool EchoSuppressor::HoldForStartUp(float far_magnitude) {
  // Rises at rate 0.9 and falls at 0.1, so short gaps in the far end still count as active.
  Smooth(state_.far_level, far_magnitude, 0.9f, 0.1f);
  if (state_.far_level > kActiveFarLevel && state_.start_up_counter > 0) {
    state_.start_up_hold = kStartUpHoldAt8kHz / settings_.rate_factor;
    --state_.start_up_counter;
  }
  // The block that sets the hold also uses one up: a hold of 125 covers this call and the next
  // 124.
  if (state_.start_up_hold == 0) return false;
  --state_.start_up_hold;
  return true;
}

// Takes the louder of far end and echo estimate for each sample of the older block, so an echo
// that outlasts the far end still counts as activity.
bool EchoSuppressor::DetectFarEnd(const AecWindow& far) {
  float sum = 0;
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    sum += std::max(std::abs(far[i]), std::abs(mdf_.signals().echo[i]));
  }
  return HoldForStartUp(sum / kAecBlockLength);
}

// Takes the samples by value because the window is applied in place; the caller's history stays
// unwindowed.
Spectrum EchoSuppressor::WindowedSpectrum(AecWindow samples) {
  ApplyWindow(window_, samples, samples);
  return fft_.Forward(samples);
}

void EchoSuppressor::TrackEchoMagnitude(const AecWindow& echo, float rise_rate, float fall_rate) {
  const Spectrum spectrum = WindowedSpectrum(echo);
  for (size_t k = 0; k < kAecBins; ++k) {
    // The added 1 keeps silence from looking like a lack of echo: with both magnitudes settled at
    // 1, EchoToError gives 1 / 2 = 0.5, far above the limits it is compared with.
    Smooth(state_.echo_magnitude[k], std::sqrt(Norm(spectrum.At(k))) + 1, rise_rate, fall_rate);
  }
}

Spectrum EchoSuppressor::TrackError(const AecBlock& linear_output) {
  // Must run once per block, as each call moves the error window on by one block.
  ShiftIn(state_.error, linear_output);
  const Spectrum error = WindowedSpectrum(state_.error);
  for (size_t k = 0; k < kAecBins; ++k) {
    Smooth(state_.error_magnitude[k], std::sqrt(Norm(error.At(k))) + 1, kMagnitudeRate);
  }
  return error;
}

float EchoSuppressor::EchoToError(size_t bin) const {
  return state_.echo_magnitude[bin] / (state_.error_magnitude[bin] + 1);
}

// The level that `gain` would leave below 1 kHz, where voices are strongest.
float EchoSuppressor::LowLevel(const Spectrum& error, const AecBins& gain) const {
  const size_t bins = LowBins(2);
  float power = 0;
  for (size_t k = 0; k < bins; ++k) power += Norm(error.At(k) * gain[k]);
  return std::sqrt(power / static_cast<float>(bins)) / 10;
}

void EchoSuppressor::Synthesize(Spectrum error, const AecBins& gain, AecBandBlocks& bands) {
  kernels_.suppress(gain, error);
  // Comes after the gains, which would otherwise attenuate the added noise as well.
  const Spectrum high_band_noise = state_.comfort_noise.Add(gain, error);

  AecWindow samples = fft_.Inverse(error);
  ApplyWindow(window_, samples, samples);
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    // The older half completes the newer half kept by the last call, which is why this sum must
    // come before the overlap is replaced.
    bands[0][i] = ClampSample(samples[i] + state_.overlap[i]);
  }
  std::ranges::copy(NewerHalf(samples), state_.overlap.begin());

  // The upper bands have no spectrum of their own here, so the mean gain of the top half of the
  // lowest band stands in for theirs.
  state_.mean_gain = UpperHalfMean(gain);
  for (size_t band = 1; band < settings_.bands; ++band) {
    // Only the first upper band gets noise; the ones above it are merely scaled.
    const AecWindow noise = band == 1 ? fft_.Inverse(high_band_noise) : AecWindow{};
    for (size_t i = 0; i < kAecBlockLength; ++i) {
      bands[band][i] =
          ClampSample(state_.mean_gain * bands[band][i] + kHighBandNoiseGain * noise[i]);
    }
  }
}

void EchoSuppressor::RunPreprocessor(const AecBlock& linear_output, AecBandBlocks& bands) {
  AecPcmBlock samples;
  FloatToInt16(linear_output, samples);
  // Set for each block, since the mode may have changed since the last one.
  preprocessor_.set_residual_mode(settings_.nlp_mode);
  preprocessor_.Run(samples);
  Int16ToFloat(samples, bands[0]);

  const std::span<const float> gains = preprocessor_.gains();
  state_.mean_gain = Mean(gains.first(kAecBlockLength / 2));
  // Needs at least kAecBlockLength gains from the preprocessor.
  float high_gain = UpperHalfMean(gains);
  // Cubes low gains to push residual echo further down: 0.2 becomes 0.2 * 0.04 = 0.008, while 0.3
  // stays as it is.
  if (high_gain < 0.3f) high_gain *= Square(high_gain);
  for (size_t band = 1; band < settings_.bands; ++band) {
    for (float& sample : bands[band]) sample = ClampSample(high_gain * sample);
  }
}

}  // namespace corvyn_apm
