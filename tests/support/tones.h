// Sine waves, as the input of an audio test and as its judge.

#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace nexo::test {

inline std::vector<int16_t> Tone(double hz, int sample_rate, size_t frames,
                                 double amplitude = 10000) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(
        std::lrint(amplitude * std::sin(2 * std::numbers::pi * hz * i / sample_rate)));
  }
  return samples;
}

struct ToneFit {
  double amplitude = 0;
  double worst_error = 0;  // The farthest that any sample lies from the sine: shows a click.
};

// The sine of this frequency that best fits mono `samples`, which hold a whole number of periods.
inline ToneFit FitTone(std::span<const int16_t> samples, double hz, int sample_rate) {
  const auto turn = [&](size_t i) {
    return std::polar(1.0, 2 * std::numbers::pi * hz * i / sample_rate);
  };
  std::complex<double> sine;
  for (size_t i = 0; i < samples.size(); ++i) {
    sine += 2.0 * samples[i] / samples.size() * std::conj(turn(i));
  }
  ToneFit fit{.amplitude = std::abs(sine)};
  for (size_t i = 0; i < samples.size(); ++i) {
    fit.worst_error = std::max(fit.worst_error, std::abs(samples[i] - (sine * turn(i)).real()));
  }
  return fit;
}

}  // namespace nexo::test
