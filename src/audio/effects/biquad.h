#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace audio {

// A second-order filter after the audio EQ cookbook, for interleaved mono or stereo.
class Biquad {
 public:
  enum class Type { kLowPass = 0, kHighPass = 1, kPeaking = 2, kLowShelf = 3, kHighShelf = 4 };

  struct Design {
    int sample_rate = 0;
    size_t channels = 1;
    Type type = Type::kPeaking;
    double frequency_hz = 0;
    double width = 0;  // Q, or the slope of a shelf.
    double gain_db = 0;
  };

  // Results of `Reset` besides 0.
  static constexpr int kGainRefused = 1;   // The filter is now silent.
  static constexpr int kAboveNyquist = 5;  // The filter is unchanged.

  // Nothing if the design is refused.
  static std::optional<Biquad> Create(const Design& design);

  // Designs the filter anew and clears its state. A peak or a low shelf of 0 dB is refused.
  int Reset(const Design& design);
  void Process(std::span<int16_t> samples);

 private:
  struct Coefficients {
    double b0, b1, b2, a0, a1, a2;
  };
  struct History {
    double x1, x2, y1, y2;
  };

  Biquad() = default;

  static Coefficients Compute(const Design& design, double amplitude, double omega);

  Coefficients coefficients_ = {};  // Divided by a0.
  size_t channels_ = 1;
  std::array<History, 2> histories_ = {};
};

}  // namespace audio
