// Transforms of sizes that need not be powers of two, over kissfft. Each object is for one thread
// at a time, and allocates only when constructed.

#pragma once

#include <complex>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

struct kiss_fft_state;
struct kiss_fftr_state;

namespace corvyn_apm {

struct FreeFftState {
  void operator()(void* state) const { std::free(state); }
};

// The transform of an even number n of real values. Spectra have the usual sign and the order
// [DC, re 1, im 1, re 2, im 2, ..., Nyquist]. Forward scales by 1/n, so Inverse undoes it exactly.
// Input and output may be the same memory.
class ScaledRealFft {
 public:
  explicit ScaledRealFft(size_t size);

  size_t size() const { return size_; }

  void Forward(std::span<const float> samples, std::span<float> spectrum);
  void Inverse(std::span<const float> spectrum, std::span<float> samples);

 private:
  size_t size_;
  std::unique_ptr<kiss_fftr_state, FreeFftState> forward_;
  std::unique_ptr<kiss_fftr_state, FreeFftState> inverse_;
  std::vector<std::complex<float>> bins_;
};

// The n/2 + 1 squared magnitudes of a spectrum of ScaledRealFft.
void PowerSpectrum(std::span<const float> spectrum, std::span<float> power);

// The forward transform of n complex values, scaled by 1/n.
class ScaledComplexFft {
 public:
  explicit ScaledComplexFft(size_t size);

  // `in` and `out` must not overlap.
  void Forward(std::span<const std::complex<float>> in, std::span<std::complex<float>> out);

 private:
  size_t size_;
  std::unique_ptr<kiss_fft_state, FreeFftState> state_;
};

}  // namespace corvyn_apm
