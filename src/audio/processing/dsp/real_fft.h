#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/dsp/processor.h"

namespace corvyn_apm {

// An in-place transform of n real values, n a power of two from 4. Spectra are packed:
//
//   a[0] = DC, a[1] = Nyquist, a[2k] = sum x[j] cos(2 pi jk/n), a[2k+1] = sum x[j] sin(2 pi jk/n)
//
// so the imaginary parts have the opposite of the usual sign. Neither direction is scaled: Forward
// followed by Inverse multiplies by n/2. One thread at a time.
class RealFft {
 public:
  explicit RealFft(size_t size, KernelSet kernels = BestKernelSet());

  size_t size() const { return 2 * points_; }

  void Forward(std::span<float> data);
  void Inverse(std::span<float> data);

 private:
  template <typename V>
  void ForwardWith(float* data);
  template <typename V>
  void InverseWith(float* data);

  size_t points_;  // Of the complex transform underneath.
  bool vectorized_;
  std::vector<float> stage_twiddles_;
  std::vector<float> cos_;  // Of 2 pi k/n.
  std::vector<float> sin_;
  std::vector<float> work_;
};

// Expands a packed spectrum to all n bins, with the usual sign.
void UnpackFullSpectrum(std::span<const float> packed, std::span<float> real,
                        std::span<float> imaginary);

}  // namespace corvyn_apm
