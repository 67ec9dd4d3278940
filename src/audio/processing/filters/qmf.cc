/*
 * Splits a signal into two half-rate bands and joins them again, by sending even and odd samples
 * through separate all-pass cascades and taking sums and differences.
 */
#include "audio/processing/filters/qmf.h"

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr int kShift = AllPassCascade::kShift;

int16_t RoundToSample(int32_t value, int shift) {
  // Adding half a step first rounds to nearest: 1536 with a shift of 10 gives 2.
  return SaturateToInt16((value + (1 << (shift - 1))) >> shift);
}

}  // namespace

void QmfAnalysis::Split(std::span<const int16_t> in, std::span<int16_t> low,
                        std::span<int16_t> high) {
  for (size_t i = 0; i < in.size() / 2; ++i) {
    const int32_t even = even_(in[2 * i] << kShift);
    const int32_t odd = odd_(in[2 * i + 1] << kShift);
    // The extra bit of shift halves the sum.
    low[i] = RoundToSample(odd + even, kShift + 1);
    high[i] = RoundToSample(odd - even, kShift + 1);
  }
}

void QmfSynthesis::Merge(std::span<const int16_t> low, std::span<const int16_t> high,
                         std::span<int16_t> out) {
  for (size_t i = 0; i < low.size(); ++i) {
    // low - high brings back the even branch and low + high the odd one; each then passes the
    // coefficient set it has not yet met.
    out[2 * i] = RoundToSample(difference_((low[i] - high[i]) << kShift), kShift);
    out[2 * i + 1] = RoundToSample(sum_((low[i] + high[i]) << kShift), kShift);
  }
}

}  // namespace corvyn_apm
