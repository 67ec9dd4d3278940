// The block geometry and spectra that all parts of the echo cancellers share.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/processing/dsp/complex_lanes.h"
#include "audio/processing/dsp/real_fft.h"

namespace corvyn_apm {

inline constexpr size_t kAecBlockLength = 128;
inline constexpr size_t kAecFftSize = 2 * kAecBlockLength;
inline constexpr size_t kAecBins = kAecBlockLength + 1;
inline constexpr size_t kAecFrameLength = 160;
// Filter lengths, in blocks.
inline constexpr size_t kNormalPartitions = 12;
inline constexpr size_t kExtendedPartitions = 42;

// How many blocks of far-end activity the suppressors stay cautious for while the filter converges.
inline constexpr int kAecStartUpBlocks = 150;
// Keeps divisors and the arguments of logarithms away from zero.
inline constexpr float kAecEpsilon = 1e-10f;

using AecBlock = std::array<float, kAecBlockLength>;
using AecPcmBlock = std::array<int16_t, kAecBlockLength>;
using AecWindow = std::array<float, kAecFftSize>;  // The previous block, then the current one.
using AecBins = std::array<float, kAecBins>;

inline std::span<const float, kAecBlockLength> OlderHalf(const AecWindow& window) {
  return std::span(window).first<kAecBlockLength>();
}
inline std::span<const float, kAecBlockLength> NewerHalf(const AecWindow& window) {
  return std::span(window).last<kAecBlockLength>();
}
AecWindow Concatenate(std::span<const float, kAecBlockLength> older,
                      std::span<const float, kAecBlockLength> newer);

// What removes the echo that the linear filter leaves.
enum class NlpMode {
  kPreprocessorLight = 0,
  kCoherenceModerate = 1,
  kCoherenceAggressive = 2,
  kPreprocessorNearEndFriendly = 3,
  kWiener = 4,
  kPreprocessor = 5,
  kPreprocessorLeakScaled = 6,
};

struct Spectrum {
  template <typename V = float>
  Complex<V> At(size_t bin) const {
    return {Load<V>(&re[bin]), Load<V>(&im[bin])};
  }
  template <typename V>
  void Set(size_t bin, Complex<V> value) {
    Store(&re[bin], value.re);
    Store(&im[bin], value.im);
  }

  alignas(16) AecBins re{};
  alignas(16) AecBins im{};
};

// Transforms between windows and spectra, whose sign is that of RealFft. With equal scales the two
// directions undo each other.
class AecFft {
 public:
  explicit AecFft(KernelSet kernels = BestKernelSet()) : fft_(kAecFftSize, kernels) {}

  // The spectrum is multiplied by `scale`.
  Spectrum Forward(AecWindow samples, float scale = 1);
  // Takes a spectrum that was multiplied by `scale`.
  AecWindow Inverse(const Spectrum& spectrum, float scale = 1);

  // Cuts an impulse response to one block, which makes filtering by it a linear convolution.
  Spectrum Constrain(const Spectrum& response);

 private:
  RealFft fft_;
};

}  // namespace corvyn_apm
