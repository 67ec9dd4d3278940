#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/processing/analysis/music_network.h"
#include "audio/processing/dsp/scaled_fft.h"

namespace corvyn_apm {

// Turns overlapping stretches of a 24 kHz signal into the features of the music classifier. A bin
// is tonal when its phase advances evenly, as that of a held note does and that of speech does not.
class TonalityAnalysis {
 public:
  static constexpr size_t kWindowLength = 480;
  // Two windows 10 ms apart are analysed together, and consecutive stretches share 10 ms.
  static constexpr size_t kStretchLength = kWindowLength * 3 / 2;

  TonalityAnalysis();

  // Full scale is 1. Empty when a band's energy is absurd or not a number.
  std::optional<MusicFeatures> Analyze(std::span<const float, kStretchLength> stretch);

 private:
  static constexpr size_t kBins = kWindowLength / 2;
  static constexpr size_t kBands = 18;
  static constexpr size_t kHistory = 8;  // Windows.
  static constexpr size_t kCepstrumSize = 7;

  using BinValues = std::array<float, kBins>;
  using BandValues = std::array<float, kBands>;
  using Cepstrum = std::array<float, kCepstrumSize>;

  // The first is a sum over the band's bins, the others are energy-weighted means.
  struct Bands {
    BandValues energy, tonality, noisiness;
  };

  void MeasureBins(std::span<const float, kStretchLength> stretch);
  Bands MeasureBands() const;
  void AddCepstralFeatures(const BandValues& log_energy, MusicFeatures& features);
  void AddTonalFeatures(const Bands& bands, MusicFeatures& features) const;
  void AddLevelFeatures(const BandValues& energy, MusicFeatures& features);
  float Stationarity() const;
  float SpectralVariability() const;

  ScaledComplexFft fft_;
  std::vector<float> window_;
  std::array<BandValues, kCepstrumSize> dct_;

  // Phases are in turns.
  BinValues phase_{};
  BinValues phase_step_{};
  BinValues last_acceleration4_{};  // The fourth power.
  BinValues bin_energy_{};
  BinValues bin_tonality_{};
  BinValues bin_noisiness_{};

  // Newest last.
  std::array<BandValues, kHistory> magnitudes_{};
  std::array<BandValues, kHistory> log_energies_{};
  std::array<Cepstrum, 3> cepstra_{};
  Cepstrum cepstrum_mean_{};
  Cepstrum cepstrum_variance_{};
  float loudness_peak_db_;
  float loudness_floor_db_ = 0;
  float low_energy_share_ = 1;
};

}  // namespace corvyn_apm
