/*
 * Implements the shared vector operations: extremes, correlation, a decimating filter and a
 * weighted sum. The 16-bit and 32-bit extremes are thin wrappers around templates. The arithmetic
 * ones sum in 64 bits and scale down by a shift, and the last two check their sizes before they
 * write anything.
 */
#include "media/audio_kernels.h"

namespace {

template <typename T>
T MaxValue(std::span<const T> values) {
  T result = std::numeric_limits<T>::min();
  for (const T value : values) result = std::max(result, value);
  return result;
}

template <typename T>
T MinValue(std::span<const T> values) {
  T result = std::numeric_limits<T>::max();
  for (const T value : values) result = std::min(result, value);
  return result;
}

template <typename T>
T MaxAbsValue(std::span<const T> values) {
  // Widening to 64 bits lets the lowest value be negated: -32768 gives 32768, which the next line
  // caps at 32767. With no values the two extremes contribute -32768 and -32767, so the 0 wins.
  const int64_t peak = std::max<int64_t>({0, MaxValue(values), -int64_t{MinValue(values)}});
  return static_cast<T>(std::min<int64_t>(peak, std::numeric_limits<T>::max()));
}

}  // namespace

int16_t audio_spl_max_abs_value_w16(std::span<const int16_t> values) { return MaxAbsValue(values); }
int32_t audio_spl_max_abs_value_w32(std::span<const int32_t> values) { return MaxAbsValue(values); }
int16_t audio_spl_max_value_w16(std::span<const int16_t> values) { return MaxValue(values); }
int32_t audio_spl_max_value_w32(std::span<const int32_t> values) { return MaxValue(values); }
int16_t audio_spl_min_value_w16(std::span<const int16_t> values) { return MinValue(values); }
int32_t audio_spl_min_value_w32(std::span<const int32_t> values) { return MinValue(values); }

void audio_spl_cross_correlation(std::span<int32_t> output, std::span<const int16_t> first,
                                 const int16_t* second, int shift, int step) {
  // The index is signed so that a negative step moves `shifted` back from `second`.
  for (ptrdiff_t i = 0; i < std::ssize(output); ++i) {
    const int16_t* const shifted = second + i * step;
    int64_t sum = 0;
    // Each product is shifted before it is added, so fractions are lost one by one: two products
    // of 3 with a shift of 1 add up to 2, not 3.
    for (size_t j = 0; j < first.size(); ++j) sum += first[j] * shifted[j] >> shift;
    output[i] = static_cast<int32_t>(sum);
  }
}

bool audio_spl_downsample_fast(std::span<const int16_t> input, std::span<int16_t> output,
                               std::span<const int16_t> coefficients, size_t factor, size_t delay) {
  constexpr int kFractionBits = 12;
  if (output.empty() || coefficients.empty()) return false;
  // The last output needs input[delay + (outputs - 1) * factor] to exist: 3 outputs with factor 2
  // and delay 1 read up to input[5], so 6 samples are enough and 5 are not.
  if (input.size() <= delay + (output.size() - 1) * factor) return false;
  for (size_t k = 0; k < output.size(); ++k) {
    const size_t newest = delay + k * factor;
    // Near the start fewer samples than coefficients exist, and the limit keeps `newest - j` from
    // falling below 0.
    const size_t taps = std::min(coefficients.size(), newest + 1);
    // Starting from half an output unit turns the final shift into rounding.
    int64_t sum = 1 << (kFractionBits - 1);
    for (size_t j = 0; j < taps; ++j) sum += coefficients[j] * input[newest - j];
    output[k] = rtmedia::SaturateToInt16(sum >> kFractionBits);
  }
  return true;
}

bool audio_spl_scale_and_add_vectors_with_round(std::span<const int16_t> first, int16_t first_gain,
                                                std::span<const int16_t> second,
                                                int16_t second_gain, int shift,
                                                std::span<int16_t> output) {
  if (shift < 0 || shift > 31 || output.empty()) return false;
  if (std::min(first.size(), second.size()) < output.size()) return false;
  // Shifting up and then down gives 0 for a shift of 0, where there is nothing to round, and 2 for
  // a shift of 2.
  const int64_t half = (int64_t{1} << shift) >> 1;
  for (size_t i = 0; i < output.size(); ++i) {
    const int64_t sum = half + first[i] * first_gain + second[i] * second_gain;
    output[i] = static_cast<int16_t>(sum >> shift);
  }
  return true;
}
