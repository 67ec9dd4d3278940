#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvyn_apm {

// A streaming FIR filter whose taps lie at the delays offset, offset + sparsity, and so on.
class SparseFirFilter {
 public:
  SparseFirFilter(std::span<const float> nonzero_coeffs, size_t sparsity, size_t offset);

  // Takes blocks of any length. `out` must not overlap `in`.
  void Filter(std::span<const float> in, std::span<float> out);

 private:
  size_t sparsity_;
  size_t offset_;
  std::vector<float> coefficients_;
  std::vector<float> state_;  // The latest input, oldest first.
};

}  // namespace corvyn_apm
