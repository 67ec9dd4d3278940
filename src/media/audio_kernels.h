#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

// Fixed-point vector operations that the audio code shares. They keep no state.

// The largest magnitude, capped at the type's maximum; 0 for no values.
int16_t audio_spl_max_abs_value_w16(std::span<const int16_t> values);
int32_t audio_spl_max_abs_value_w32(std::span<const int32_t> values);

// For no values, these return the opposite end of the type's range.
int16_t audio_spl_max_value_w16(std::span<const int16_t> values);
int32_t audio_spl_max_value_w32(std::span<const int32_t> values);
int16_t audio_spl_min_value_w16(std::span<const int16_t> values);
int32_t audio_spl_min_value_w32(std::span<const int32_t> values);

// output[i] is the sum over j of (first[j] * second[i * step + j]) >> shift. `step` may be
// negative; `second` must be readable at all of these positions.
void audio_spl_cross_correlation(std::span<int32_t> output, std::span<const int16_t> first,
                                 const int16_t* second, int shift, int step);

// Filters with Q12 coefficients and keeps every `factor`th sample from input[delay] on. Samples
// before the input count as silence. Returns false if the input is too short for the output, or if
// there is no output or no coefficient.
bool audio_spl_downsample_fast(std::span<const int16_t> input, std::span<int16_t> output,
                               std::span<const int16_t> coefficients, size_t factor, size_t delay);

// output = (first * first_gain + second * second_gain) >> shift, rounded and not saturated. Returns
// false for a shift outside 0 to 31, for no output, or for an input shorter than the output.
bool audio_spl_scale_and_add_vectors_with_round(std::span<const int16_t> first, int16_t first_gain,
                                                std::span<const int16_t> second,
                                                int16_t second_gain, int shift,
                                                std::span<int16_t> output);

namespace rtmedia {

// Limits to the 16-bit range; a fraction is truncated toward zero, and a NaN comes out as the
// lowest value.
template <std::floating_point Number>
constexpr int16_t SaturateToInt16(Number value) {
  using Limits = std::numeric_limits<int16_t>;
  return static_cast<int16_t>(
      std::min(Number{Limits::max()}, std::max(Number{Limits::min()}, value)));
}
template <std::signed_integral Number>
constexpr int16_t SaturateToInt16(Number value) {
  using Limits = std::numeric_limits<int16_t>;
  return static_cast<int16_t>(std::clamp<Number>(value, Limits::min(), Limits::max()));
}

}  // namespace rtmedia
