// What the stages of the voice effects share: their log, and two steps on a sample.

#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>

#include "audio/processing/debug/module_log.h"

namespace audio {

inline constexpr int kEffectOk = 0;
inline constexpr int kEffectBadArgument = -2;

inline constinit corvyn_apm::ModuleLog effect_log("CorvynAem");

// Whether every one of a setting's numbers is finite: NaN, which no comparison with a bound
// refuses, and the infinities are out of every setting's range.
template <std::floating_point... T>
constexpr bool AllFinite(T... values) {
  return (std::isfinite(values) && ...);
}

// Limits to ±32767 and truncates toward zero.
template <std::floating_point T>
constexpr int16_t ClipSymmetric(T value) {
  return static_cast<int16_t>(std::clamp<T>(value, -INT16_MAX, INT16_MAX));
}

// Ends the tail of a feedback loop long before it reaches the subnormal numbers, on which
// arithmetic is many times slower and from which rounding never lets it leave.
template <std::floating_point T>
T FlushTiny(T value) {
  return std::abs(value) < T{1e-12f} ? T{0} : value;
}

}  // namespace audio

#define AEM_LOG(...) ::audio::effect_log.Line(__FILE_NAME__, __LINE__, __VA_ARGS__)
