/*
 * Turns two windows of 24 kHz samples, half a window apart, into the features of the music
 * network. MeasureBins finds the energy and phase steadiness of each bin, MeasureBands condenses
 * them into bands, and the remaining steps derive features from the bands and from histories kept
 * between calls. Stretches must follow each other at a distance of one window, because phases are
 * compared across calls. The order within Analyze matters too, as later steps read the histories
 * that it has just extended.
 */
#include "audio/processing/analysis/tonality_analysis.h"

#include <cmath>
#include <numbers>

#include "audio/processing/dsp/lanes.h"
#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// In bins of 50 Hz.
constexpr size_t kBandEdges[] = {4,  8,  12, 16, 20,  24,  28,  32,  40, 48,
                                 56, 64, 80, 96, 112, 136, 160, 192, 240};

constexpr float kMaxBandEnergy = 1e9f;
// About the rounding noise of 16-bit samples; keeps logarithms and weights finite in silence.
constexpr float kEnergyFloor = 1e-11f;
constexpr float kSilenceDb = -100;
// A window this far below the recent peak is a pause.
constexpr float kPauseDb = 20;

// What read speech roughly gives, in the order of MusicFeature.
constexpr MusicFeatures kFeatureMeans = {-6.5f, 1.5f, 0,    0,    0,    0,    0,    0,    0,
                                         0,     0,    0.8f, 0.4f, 0.3f, 0.2f, 0.2f, 0.1f, 0.1f,
                                         0.1f,  0.3f, 0,    0.5f, 0.8f, 0.2f, 0.3f};

// The angle of x + iy in turns, to within 2e-6.
template <typename V>
V PhaseInTurns(V x, V y) {
  const V abs_x = Max(x, -x);
  const V abs_y = Max(y, -y);
  // The ratio stays within 0 to 1, where the polynomial holds. The tiny lower bound turns 0/0 into
  // 0 for an empty bin.
  const V t = Min(abs_x, abs_y) / Max(Max(abs_x, abs_y), Splat<V>(1e-30f));
  const V t2 = t * t;
  const V arctangent =
      t * (0.999866f + t2 * (-0.3302995f + t2 * (0.180141f + t2 * (-0.085133f + t2 * 0.0208351f))));
  V turns = arctangent * (0.5f / kPi);
  // Unfolds the first eighth of a turn to the full circle. For x = -1 and y = 1 the ratio gives
  // 0.125, the negative x makes it 0.375, and the positive y keeps it.
  turns = abs_y > abs_x ? 0.25f - turns : turns;
  turns = x < 0 ? 0.5f - turns : turns;
  return y < 0 ? -turns : turns;
}

template <typename V>
V DistanceFromWholeTurn(V turns) {
  // Phases are known only up to whole turns, so 0.9 is as close to a match as -0.1, and both give
  // 0.1. The result is at most 0.5.
  const V rest = turns - RoundToNearest(turns);
  return Max(rest, -rest);
}

}  // namespace

TonalityAnalysis::TonalityAnalysis()
    : fft_(kWindowLength), window_(kWindowLength), loudness_peak_db_(kSilenceDb) {
  for (size_t i = 0; i < kWindowLength / 2; ++i) {
    // Counting from i + 1 keeps the outermost samples above zero and makes the two middle ones 1.
    window_[i] = window_[kWindowLength - 1 - i] =
        Square(std::sin(kPi * static_cast<float>(i + 1) / kWindowLength));
  }
  for (size_t c = 0; c < kCepstrumSize; ++c) {
    for (size_t b = 0; b < kBands; ++b) {
      // Row 0 yields the plain mean of the bands. Row 1 falls from positive to negative with
      // frequency, which AddTonalFeatures uses to measure a slope.
      dct_[c][b] = std::cos(kPi * static_cast<float>(c * (2 * b + 1)) / (2 * kBands)) / kBands;
    }
  }
}

std::optional<MusicFeatures> TonalityAnalysis::Analyze(
    std::span<const float, kStretchLength> stretch) {
  MeasureBins(stretch);
  const Bands bands = MeasureBands();
  // Written so that a NaN fails the test as well. MeasureBins has already stored the phases of
  // this stretch, so they are cleared lest a NaN spoil the calls that follow. The histories have
  // not been touched yet.
  if (!std::ranges::all_of(bands.energy, [](float e) { return e <= kMaxBandEnergy; })) {
    phase_ = phase_step_ = last_acceleration4_ = {};
    return std::nullopt;
  }

  BandValues magnitude, log_energy;
  for (size_t b = 0; b < kBands; ++b) {
    magnitude[b] = std::sqrt(bands.energy[b]);
    log_energy[b] = std::log10(bands.energy[b]);
  }
  PushBack(magnitudes_, magnitude);
  PushBack(log_energies_, log_energy);

  MusicFeatures features;
  AddCepstralFeatures(log_energy, features);
  AddTonalFeatures(bands, features);
  AddLevelFeatures(bands.energy, features);
  features[kSpectralVariability] = SpectralVariability();
  features[kStationarity] = Stationarity();
  AddScaled(kFeatureMeans, -1, features);
  return features;
}

// The earlier window goes in as real parts and the later one as imaginary parts, so that one
// complex transform yields both spectra.
void TonalityAnalysis::MeasureBins(std::span<const float, kStretchLength> stretch) {
  std::array<std::complex<float>, kWindowLength> in, out;
  for (size_t i = 0; i < kWindowLength; ++i) {
    in[i] = {window_[i] * stretch[i], window_[i] * stretch[i + kWindowLength / 2]};
  }
  fft_.Forward(in, out);

  BinValues earlier_re{}, earlier_im{}, later_re{}, later_im{};
  // The even and odd parts of the combined spectrum belong to the earlier and the later window.
  // Both come out doubled, which does not alter their phases. Bin 0 is left out because its mirror
  // index would lie past the end; the bands begin at bin 4.
  for (size_t k = 1; k < kBins; ++k) {
    const std::complex<float> bin = out[k];
    const std::complex<float> mirror = out[kWindowLength - k];
    earlier_re[k] = bin.real() + mirror.real();
    earlier_im[k] = bin.imag() - mirror.imag();
    later_re[k] = bin.imag() + mirror.imag();
    later_im[k] = mirror.real() - bin.real();
    bin_energy_[k] =
        Square(bin.real()) + Square(bin.imag()) + Square(mirror.real()) + Square(mirror.imag());
  }

  ForEachLanes<Float4>(kBins, [&]<typename V>(V, size_t k) {
    const V earlier = PhaseInTurns(Load<V>(&earlier_re[k]), Load<V>(&earlier_im[k]));
    const V later = PhaseInTurns(Load<V>(&later_re[k]), Load<V>(&later_im[k]));
    // Each step is the phase advance over half a window, the first one reaching back to the later
    // window of the previous call. A steady partial repeats its step: phases of 0.1, 0.4 and -0.3
    // give steps of 0.3 and -0.7, which differ by a whole turn, so the distance is 0.
    const V earlier_step = earlier - Load<V>(&phase_[k]);
    const V later_step = later - earlier;
    const V a1 = DistanceFromWholeTurn(earlier_step - Load<V>(&phase_step_[k]));
    const V a2 = DistanceFromWholeTurn(later_step - earlier_step);
    // Averages the fourth powers of three successive changes, the oldest kept from the previous
    // call, with the newest counting double.
    const V mean4 =
        (Load<V>(&last_acceleration4_[k]) + Square(Square(a1)) + 2 * Square(Square(a2))) / 4;

    Store(&bin_noisiness_[k], a1 + a2);
    // Steady phases give 0.985. Changes of 0.01 turns hardly lower that, while changes of 0.1
    // leave about 0.12.
    Store(&bin_tonality_[k], 1 / (1 + 640 * Square(Square(kPi)) * mean4) - 0.015f);
    Store(&phase_[k], later);
    Store(&phase_step_[k], later_step);
    Store(&last_acceleration4_[k], Square(Square(a2)));
  });
}

TonalityAnalysis::Bands TonalityAnalysis::MeasureBands() const {
  Bands bands;
  for (size_t b = 0; b < kBands; ++b) {
    const auto bins_of = [&](const BinValues& values) {
      return std::span(values).subspan(kBandEdges[b], kBandEdges[b + 1] - kBandEdges[b]);
    };
    const auto energies = bins_of(bin_energy_);
    // Band 0 takes bins 4 to 7, as the upper edge is exclusive. The floor also keeps the two
    // divisions below defined.
    bands.energy[b] = Sum(energies) + kEnergyFloor;
    bands.tonality[b] = Dot(energies, bins_of(bin_tonality_)) / bands.energy[b];
    bands.noisiness[b] = Dot(energies, bins_of(bin_noisiness_)) / bands.energy[b];
  }
  return bands;
}

void TonalityAnalysis::AddCepstralFeatures(const BandValues& log_energy, MusicFeatures& features) {
  Cepstrum cepstrum;
  for (size_t c = 0; c < kCepstrumSize; ++c) {
    cepstrum[c] = Dot(dct_[c], log_energy);
    Smooth(cepstrum_mean_[c], cepstrum[c], 0.05f);
    Smooth(cepstrum_variance_[c], Square(cepstrum[c] - cepstrum_mean_[c]), 0.05f);
    features[kCepstrumDeviation + c] = std::sqrt(cepstrum_variance_[c]);
  }
  PushBack(cepstra_, cepstrum);

  const auto& [oldest, middle, newest] = cepstra_;
  for (size_t c = 0; c < kCepstrumSlope - kCepstrum; ++c) {
    features[kCepstrum + c] = (oldest[c] + middle[c] + newest[c]) / 3;
    // The outer cepstra are two windows apart, so halving gives the change per window. Values of
    // 1, 2 and 3 have a slope of 1 and, below, a curvature of 0.
    features[kCepstrumSlope + c] = (newest[c] - oldest[c]) / 2;
  }
  for (size_t c = 0; c < kCepstrumDeviation - kCepstrumCurvature; ++c) {
    features[kCepstrumCurvature + c] = newest[c] - 2 * middle[c] + oldest[c];
  }
}

// Bands are weighted by magnitude: by energy, one strong harmonic of a vowel would decide alone.
void TonalityAnalysis::AddTonalFeatures(const Bands& bands, MusicFeatures& features) const {
  const BandValues& weights = magnitudes_.back();
  features[kTonality] = Dot(weights, bands.tonality) / Sum(weights);
  features[kNoisiness] = Dot(weights, bands.noisiness) / Sum(weights);
  // Negated so that the value grows when the upper bands are the more tonal ones.
  features[kTonalitySlope] = -Dot(dct_[1], bands.tonality);
}

void TonalityAnalysis::AddLevelFeatures(const BandValues& energy, MusicFeatures& features) {
  constexpr float kTrackerDriftDb = 0.1f;  // Per window.
  const float loudness_db = 10 * std::log10(Sum(energy));
  // The peak sinks and the floor rises by 0.1 dB per window unless the loudness pushes them back,
  // so the current loudness always lies between them.
  loudness_peak_db_ = std::max(loudness_db, loudness_peak_db_ - kTrackerDriftDb);
  loudness_floor_db_ = std::min(loudness_db, loudness_floor_db_ + kTrackerDriftDb);
  Smooth(low_energy_share_, loudness_db < loudness_peak_db_ - kPauseDb ? 1 : 0, 0.04f);

  // Stays from 0 to below 1, and the added 1 dB avoids 0/0 when peak and floor meet. A loudness of
  // -35 between -50 and -20 gives 15/31, about 0.48.
  features[kActivity] =
      (loudness_db - loudness_floor_db_) / (loudness_peak_db_ - loudness_floor_db_ + 1);
  features[kLowEnergyShare] = low_energy_share_;
}

// The mean of a band's magnitudes over their root mean square is 1 only if they did not change.
float TonalityAnalysis::Stationarity() const {
  float total = 0;
  for (size_t b = 0; b < kBands; ++b) {
    float sum = 0;
    float squares = 0;
    for (const BandValues& window : magnitudes_) {
      sum += window[b];
      squares += Square(window[b]);
    }
    // The divisor is above zero even in silence, because the newest magnitude includes the energy
    // floor.
    total += sum / std::sqrt(kHistory * squares);
  }
  return total / kBands;
}

// The mean squared distance from the newest spectrum to the most similar earlier one.
float TonalityAnalysis::SpectralVariability() const {
  float nearest = INFINITY;
  // Each spectrum is copied because the subtraction overwrites it. The newest is left out, as its
  // distance to itself would make every result 0.
  for (BandValues difference : std::span(log_energies_).first(kHistory - 1)) {
    AddScaled(log_energies_.back(), -1, difference);
    nearest = std::min(nearest, Energy(difference));
  }
  return nearest / kBands;
}

}  // namespace corvyn_apm
