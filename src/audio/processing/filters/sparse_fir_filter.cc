/*
 * Sums delayed, scaled copies of the input, one tap at a time, and carries the end of each block
 * over in `state_`, so that the way a signal is cut into blocks does not change the output.
 */
#include "audio/processing/filters/sparse_fir_filter.h"

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {

SparseFirFilter::SparseFirFilter(std::span<const float> nonzero_coeffs, size_t sparsity,
                                 size_t offset)
    : sparsity_(sparsity),
      offset_(offset),
      coefficients_(nonzero_coeffs.begin(), nonzero_coeffs.end()) {
  NEXO_CHECK(!nonzero_coeffs.empty() && sparsity >= 1);
  // The longest delay: 4 coefficients with sparsity 4 and offset 2 need 14 samples.
  state_.resize(sparsity * (nonzero_coeffs.size() - 1) + offset);
}

void SparseFirFilter::Filter(std::span<const float> in, std::span<float> out) {
  std::fill_n(out.begin(), in.size(), 0.f);
  for (size_t tap = 0; tap < coefficients_.size(); ++tap) {
    const size_t delay = offset_ + tap * sparsity_;
    // With a delay of 2, the first two outputs come from the state and the rest from `in`.
    const size_t from_state = std::min(delay, in.size());
    AddScaled(std::span(state_).last(delay).first(from_state), coefficients_[tap], out);
    AddScaled(in.first(in.size() - from_state), coefficients_[tap], out.subspan(from_state));
  }
  // The taps need the old state, so it moves on last.
  if (!in.empty()) ShiftIn(state_, in.last(std::min(in.size(), state_.size())));
}

}  // namespace corvyn_apm
