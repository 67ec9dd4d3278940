#include "audio/processing/delay/afp.h"

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr double kLowestFrequency = 300;
// Enough for the most hops that one call may bring.
constexpr size_t kMaxPending = (Fingerprints::kMaxHops + 1) * FingerprintExtractor::kHop;

struct ModeSettings {
  int analysis_rate;
  double upper_frequency;
};

ModeSettings SettingsFor(FingerprintMode mode) {
  constexpr ModeSettings kByMode[] = {{16000, 6000}, {5535, 5500}, {691, 2000}};
  NEXO_CHECK(static_cast<size_t>(mode) < std::size(kByMode));
  return kByMode[static_cast<size_t>(mode)];
}

}  // namespace

FingerprintExtractor::FingerprintExtractor(FingerprintMode mode, int input_rate)
    : input_rate_(input_rate),
      analysis_rate_(SettingsFor(mode).analysis_rate),
      upper_frequency_(SettingsFor(mode).upper_frequency),
      resampler_({.input_rate = input_rate,
                  .output_rate = analysis_rate_,
                  .kernel = KernelChoice::kLinear}),
      resampled_(kMaxPending),
      pending_(kMaxPending),
      meter_(1, analysis_rate_) {
  for (size_t edge = 0; edge <= kBands; ++edge) {
    const float bin = EdgeFrequency(edge) * kFrameLength / static_cast<float>(analysis_rate_);
    edge_bins_[edge] = std::min(static_cast<size_t>(bin + 0.5f), kFrameLength);
  }
}

float FingerprintExtractor::EdgeFrequency(size_t edge) const {
  const double position = static_cast<double>(edge) / kBands;
  return static_cast<float>(kLowestFrequency *
                            std::pow(upper_frequency_ / kLowestFrequency, position));
}

void FingerprintExtractor::Reset() {
  pending_.Clear();
  meter_.Reset();
  window_.Reset();
  samples_seen_ = 0;
  power_ = {};
  previous_energies_ = {};
}

Fingerprints FingerprintExtractor::Process(std::span<const int16_t> samples) {
  pending_.Put(input_rate_ == analysis_rate_ ? samples : resampler_.Process(samples, resampled_));

  Fingerprints result;
  for (std::array<int16_t, kHop> hop; pending_.Get(hop);) {
    NEXO_CHECK(result.level_count < Fingerprints::kMaxHops);
    result.levels[result.level_count++] = meter_.Process(hop).mean;
    std::array<float, kFrameLength> frame;
    window_.Step(hop, frame);
    samples_seen_ = std::min(samples_seen_ + kHop, kFrameLength);
    if (samples_seen_ == kFrameLength) result.words[result.word_count++] = Fingerprint(frame);
  }
  return result;
}

uint32_t FingerprintExtractor::Fingerprint(std::array<float, kFrameLength>& frame) {
  fft_.Forward(frame);
  std::array<float, kFrameLength> real, imaginary;
  UnpackFullSpectrum(frame, real, imaginary);
  for (size_t k = 0; k < kFrameLength; ++k) power_[k] = Square(real[k]) + Square(imaginary[k]);

  std::array<float, kBands> energies;
  for (size_t b = 0; b < kBands; ++b) {
    energies[b] = Sum(std::span(power_).subspan(edge_bins_[b], edge_bins_[b + 1] - edge_bins_[b]));
  }
  uint32_t word = 0;
  for (size_t b = 0; b + 1 < kBands; ++b) {
    const bool grew =
        energies[b] - energies[b + 1] > previous_energies_[b] - previous_energies_[b + 1];
    word |= uint32_t{grew} << b;
  }
  previous_energies_ = energies;
  return word;
}

}  // namespace corvyn_apm
