// The suppressor that compares the linear output with the multi-delay filter's echo estimate.

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/aec_suppressor.h"

namespace corvyn_apm {
namespace {

// The ratio of error to echo at which a gain reaches one half.
constexpr float kHard = 100;
constexpr float kNormal = 30;
constexpr float kSoftLow = 10;
constexpr float kSoftHigh = 20;

constexpr float kClippedEcho = 32000;
constexpr float kSilentFarLevel = 2;
constexpr int kNearSpeechLevel = 400;
constexpr int kLoudNearSpeechLevel = 1000;
constexpr int kEchoStateStrong = 1000;
constexpr int kEchoStateDoubleTalk = 500;

}  // namespace

// The echo to expect in the linear output. While being cautious, the far end counts as well.
AecWindow EchoSuppressor::ShapeEcho(bool cautious) const {
  const MdfSignals& signals = mdf_.signals();
  AecWindow echo = signals.echo;
  if (cautious) {
    for (size_t i = 0; i < kAecFftSize; ++i) {
      const float far = signals.emphasized_far[i];
      if (signals.adapted) {
        Smooth(echo[i], far, 0.1f);
      } else if (std::abs(far) >= std::abs(echo[i])) {
        echo[i] = far;
      }
    }
    return echo;
  }
  // Rectifying adds the harmonics of an overdriven loudspeaker.
  const bool clipped =
      std::ranges::any_of(OlderHalf(echo), [](float x) { return std::abs(x) > kClippedEcho; });
  const float leak = std::clamp(10 * signals.leak, 0.35f, 1.f);
  for (float& sample : echo) sample = leak * sample + (clipped ? std::abs(sample) / 2 : 0);
  return echo;
}

// Each set of gains falls at once and rises a little more slowly. Returns the square.
float EchoSuppressor::WienerGain(size_t set, size_t bin, float snr, float hardness) {
  float& gain = state_.wiener_gains[set][bin];
  Smooth(gain, snr / (hardness + snr), 0.8f, 1);
  return Square(gain);
}

AecBins EchoSuppressor::WienerGains(const AecWindow& far, const Spectrum& error) {
  const bool adapted = mdf_.signals().adapted;
  const bool settled = !DetectFarEnd(far) && adapted;
  const bool cautious = !settled && state_.start_up_counter > 0;
  const float hardness = cautious ? kHard : kNormal;
  TrackEchoMagnitude(ShapeEcho(cautious), settled ? kMagnitudeRate : 0.7f,
                     settled ? kMagnitudeRate : 0.3f);

  AecBins gain, snr;
  for (size_t k = 0; k < kAecBins; ++k) {
    const float magnitude = state_.error_magnitude[k];
    gain[k] = WienerGain(0, k, magnitude / (state_.echo_magnitude[k] + 1e-6f) - 1, hardness);
    snr[k] = std::max(magnitude / (state_.echo_magnitude[k] + 0.01f) - 1, 0.f);
    if (k < LowBins()) WienerGain(1, k, snr[k], hardness);
  }
  auto near_level = static_cast<float>(state_.near_level);
  Smooth(near_level, LowLevel(error, gain), 0.05f, 0.1f);
  state_.near_level = SaturateToInt16(near_level);

  if (state_.near_level > kLoudNearSpeechLevel && state_.start_up_counter == 0) {
    for (size_t k = 0; k < kAecBins; ++k) {
      gain[k] = WienerGain(1, k, snr[k], k < LowBins() ? kSoftLow : kSoftHigh);
      if (k < LowBins() && adapted && EchoToError(k) < 0.05f) gain[k] = 1;
    }
    state_.echo_state = state_.far_level > kActiveFarLevel ? kEchoStateDoubleTalk : 0;
  } else {
    const bool near_speech = adapted && state_.near_level > kNearSpeechLevel;
    for (size_t k = 0; k < kAecBins; ++k) {
      gain[k] = WienerGain(2, k, snr[k], kHard);
      if (k < LowBins(2) && near_speech && EchoToError(k) < 0.01f) gain[k] = 1;
    }
    state_.echo_state = kEchoStateStrong;
  }
  if (state_.far_level < kSilentFarLevel) gain.fill(1);
  return gain;
}

}  // namespace corvyn_apm
