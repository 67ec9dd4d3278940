#include "audio/processing/gain/band_activity_detector.h"

#include <cmath>
#include <utility>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

// Added to each band's energy; they fall with frequency as pink noise does.
constexpr float kNoiseBias[] = {50, 25, 16, 12};
constexpr float kInitialNoiseFactor = 100;
constexpr int kFastAdaptationFrames = 1000;
constexpr float kNoiseRate = 0.015f;

constexpr float kTiltWeights[] = {0.5f, 0.2f, -0.35f, -0.35f};
constexpr float kTiltScaleDb = 12;
// Activity is one half at this signal-to-noise ratio, and changes over about the second.
constexpr float kActivityMidpointDb = 8;
constexpr float kActivityScaleDb = 2;
// Less energy above the noise than this lowers the activity.
constexpr float kConfidentEnergy = 20000;

}  // namespace

BandActivityDetector::BandActivityDetector() {
  for (size_t b = 0; b < kBands; ++b) noise_[b] = kInitialNoiseFactor * kNoiseBias[b];
}

BandActivityDetector::Result BandActivityDetector::Process(
    std::span<const float, kFrameLength> frame) {
  const BandValues energies = MeasureEnergies(frame);
  TrackNoise(energies);

  BandValues snr_db{};
  float excess = 0;
  for (size_t b = 0; b < kBands; ++b) {
    if (energies[b] <= noise_[b]) continue;
    snr_db[b] = 10 * std::log10(energies[b] / noise_[b]);
    excess += energies[b] - noise_[b];
  }
  const float rms_db = std::sqrt(Energy(snr_db) / kBands);
  const float confidence = 0.5f + 0.5f * std::sqrt(std::min(excess / kConfidentEnergy, 1.f));
  return {.speech_activity =
              confidence / (1 + std::exp((kActivityMidpointDb - rms_db) / kActivityScaleDb)),
          .tilt = std::tanh(Dot(snr_db, kTiltWeights) / kTiltScaleDb)};
}

BandActivityDetector::BandValues BandActivityDetector::MeasureEnergies(
    std::span<const float, kFrameLength> frame) {
  // The last of four subframes counts half now, and in full in the next frame.
  const auto energy_of = [&](size_t band, std::span<const float> samples) {
    const auto last = samples.last(samples.size() / 4);
    const float last_energy = Energy(last) / 64;
    return std::exchange(last_subframe_energy_[band], last_energy) +
           Energy(samples.first(samples.size() - last.size())) / 64 + last_energy / 2;
  };

  BandValues energies;
  std::array<float, kFrameLength / 2> low, high;
  std::span<const float> rest = frame;
  for (size_t band = kBands - 1; band > 0; --band) {
    splitters_[band - 1].Split(rest, low, high);
    rest = std::span(low).first(rest.size() / 2);
    energies[band] = energy_of(band, std::span(high).first(rest.size()));
  }
  for (float& sample : std::span(low).first(rest.size())) {
    sample -= std::exchange(last_low_sample_, sample);
  }
  energies[0] = energy_of(0, rest);
  return energies;
}

// Smoothing the inverse lets the level fall quickly and rise slowly.
void BandActivityDetector::TrackNoise(const BandValues& energies) {
  const float start_up_rate =
      frames_ < kFastAdaptationFrames ? 8 / static_cast<float>(frames_++) : 0;
  for (size_t b = 0; b < kBands; ++b) {
    const float level = energies[b] + kNoiseBias[b];
    const float rate = kNoiseRate * std::clamp(noise_[b] / level, 0.125f, 1.f);
    float inverse = 1 / noise_[b];
    Smooth(inverse, 1 / level, std::max(rate, start_up_rate));
    noise_[b] = 1 / inverse;
  }
}

}  // namespace corvyn_apm
