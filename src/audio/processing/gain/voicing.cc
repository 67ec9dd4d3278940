/*
 * Turns each 10 ms of audio into a pitch period, or 0 when it is not voiced speech. New samples
 * shift into a history, a linear predictor is fitted to its recent part, and what the predictor
 * cannot explain goes to the pitch search. The threshold of that search depends on the activity
 * detector and on the last pitch found, so frames must arrive in order.
 */
#include "audio/processing/gain/voicing.h"

#include <numeric>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr float kSamplesPerMs = 16;
// The window covers the two subframes, and a ramp on either side of them.
constexpr size_t kLpcRamp = 32;
constexpr size_t kLpcLength = VoicingEstimator::kFrameLength + 2 * kLpcRamp;
// With a frame of 160 samples this is 480 + 32 - 224 = 288, so the window ends at 512: 32 samples
// into the look-ahead.
constexpr size_t kLpcStart = kPitchFrameLength + kLpcRamp - kLpcLength;
constexpr double kWhiteNoiseFraction = 0.001;
constexpr double kBandwidthExpansion = 0.99;

}  // namespace

VoicingEstimator::VoicingEstimator() : lpc_window_(SineRampWindow(kLpcLength, kLpcRamp)) {}

float VoicingEstimator::Process(std::span<const int16_t> samples) {
  NEXO_CHECK(samples.size() == kFrameLength || samples.size() == kFrameLength / 2);
  // At 8 kHz each sample is used twice, which fills the 16 kHz frame.
  const size_t doubling = samples.size() == kFrameLength ? 0 : 1;
  std::array<float, kFrameLength> frame;
  for (size_t i = 0; i < kFrameLength; ++i) frame[i] = samples[i >> doubling];
  ShiftIn(history_, frame);

  const Predictor predictor = AnalyzeLpc();
  std::array<float, kPitchFrameLength> residual{};
  // The first ten values stay zero, because their full past is not in the history.
  const auto predicted = std::span(residual).subspan(kLpcOrder);
  for (size_t delay = 0; delay <= kLpcOrder; ++delay) {
    AddScaled(std::span(history_).subspan(kLpcOrder - delay, predicted.size()),
              delay == 0 ? 1 : -predictor[delay - 1], predicted);
  }

  // On the right, pitch_ is still that of the previous frame, both for the threshold and for the
  // search.
  pitch_ = AnalyzePitch(residual, Threshold(detector_.Process(frame)), pitch_);
  return static_cast<float>(pitch_.lags[0]) / kSamplesPerMs;
}

// Everything that makes voiced speech likely lowers the bar.
float VoicingEstimator::Threshold(const BandActivityDetector::Result& activity) const {
  const float threshold = 0.596f - 0.1f * activity.speech_activity - 0.1f * activity.tilt -
                          (pitch_.voiced() ? 0.15f : 0);
  return std::clamp(threshold, 0.f, 1.f);
}

VoicingEstimator::Predictor VoicingEstimator::AnalyzeLpc() const {
  std::array<double, kLpcLength> windowed;
  for (size_t i = 0; i < kLpcLength; ++i) windowed[i] = history_[kLpcStart + i] * lpc_window_[i];

  std::array<double, kLpcOrder + 1> forward;  // Starts as the autocorrelation.
  for (size_t lag = 0; lag <= kLpcOrder; ++lag) {
    forward[lag] = std::transform_reduce(&windowed[lag], windowed.end(), windowed.begin(), 0.0);
  }
  // The added 1 keeps the energy above zero in silence, where every reflection then comes out as
  // 0.
  forward[0] += forward[0] * kWhiteNoiseFraction + 1;

  // The Schur recursion gives one reflection coefficient per order.
  std::array<double, kLpcOrder + 1> backward = forward;
  std::array<double, kLpcOrder> coefficients{};
  for (size_t order = 0; order < kLpcOrder; ++order) {
    const double reflection = forward[order + 1] / std::max(backward[0], 1e-9);
    for (size_t i = 0; i < kLpcOrder - order; ++i) {
      // Saved because the next line overwrites it, and the backward update needs the old value.
      const double ahead = forward[i + order + 1];
      forward[i + order + 1] -= reflection * backward[i];
      backward[i] -= reflection * ahead;
    }
    // A copy, since each coefficient is updated from its mirror image, which may already have
    // changed.
    const auto lower_order = coefficients;
    for (size_t i = 0; i < order; ++i) coefficients[i] -= reflection * lower_order[order - 1 - i];
    coefficients[order] = reflection;
  }

  Predictor predictor;
  double expansion = 1;
  for (size_t k = 0; k < kLpcOrder; ++k) {
    // The tenth coefficient shrinks to 0.99^10, about 0.90, which softens sharp resonances.
    expansion *= kBandwidthExpansion;
    predictor[k] = static_cast<float>(coefficients[k] * expansion);
  }
  return predictor;
}

}  // namespace corvyn_apm
