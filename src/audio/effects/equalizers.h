// Two equalisers of ten octave bands from 30 Hz to 16 kHz, each for one channel. Both work on
// windowed blocks that overlap by half.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/effects/biquad.h"
#include "audio/effects/sample_buffers.h"
#include "audio/processing/dsp/scaled_fft.h"

namespace audio {

inline constexpr size_t kEqualizerBands = 10;

// Scales the spectrum. The sound comes out at least `kHop` samples late, silence before it.
class FftEqualizer {
 public:
  static constexpr size_t kHop = 1024;

  // Starts flat.
  explicit FftEqualizer(int sample_rate);

  // Linear gains, cross-faded from one band's centre to the next.
  void SetBandGains(const std::array<float, kEqualizerBands>& gains);
  // Transforms one hop at most, so blocks should not be longer than that.
  void Process(std::span<int16_t> samples);

 private:
  static constexpr size_t kSize = 2 * kHop;

  void ProcessHop();

  const float bin_width_hz_;
  const std::vector<float> window_;
  corvyn_apm::ScaledRealFft fft_{kSize};
  std::array<float, kSize> gains_;  // In the order of the spectrum's values.
  std::array<int16_t, kSize> history_ = {};
  std::array<float, kHop> tail_ = {};
  SampleQueue input_{4 * kHop};
  SampleQueue output_{4 * kHop};
};

// A row of peaking filters; the sound comes out 10 ms late. It has the bands below half the sample
// rate at 8, 16, 32 and 48 kHz, and none at other rates.
class BandEqualizer {
 public:
  // Starts flat.
  explicit BandEqualizer(int sample_rate);

  // Does nothing for a band that is missing.
  void SetBand(size_t band, float gain_db, float q);
  // Takes a multiple of 10 ms; a remainder is left as it is.
  void Process(std::span<int16_t> samples);

 private:
  Biquad::Design DesignBand(size_t band, float gain_db, float q) const;
  void ProcessFrame(std::span<int16_t> frame);

  const int sample_rate_;
  const std::vector<float> window_;  // This and the next two last 20 ms.
  std::vector<int16_t> history_;
  std::vector<int16_t> block_;
  std::vector<float> tail_;
  std::vector<Biquad> filters_;
};

}  // namespace audio
