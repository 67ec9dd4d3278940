// Lets one loop body serve as a plain kernel (on float) and as a vector kernel (on Float4, an SSE2
// register on x86). Arithmetic, comparisons and ?: already work on both.

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvyn_apm {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

template <typename V>
inline constexpr size_t kLanes = sizeof(V) / sizeof(float);

template <typename V>
V Load(const float* from) {
  V value;
  std::memcpy(&value, from, sizeof(value));
  return value;
}

template <typename V>
void Store(float* to, V value) {
  std::memcpy(to, &value, sizeof(value));
}

template <typename V>
V Splat(float value) {
  return V{} + value;
}

template <typename V>
V Max(V a, V b) {
  return a > b ? a : b;
}

template <typename V>
V Min(V a, V b) {
  return a < b ? a : b;
}

// Ties go to even. For magnitudes below 2^22, where the addition leaves no bits for a fraction.
template <typename V>
V RoundToNearest(V x) {
  constexpr float kShifter = 1.5f * (1 << 23);
  return (x + kShifter) - kShifter;
}

inline float Sqrt(float x) { return std::sqrt(x); }
inline Float4 Sqrt(Float4 x) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(x);
#else
  return Float4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

inline float SumLanes(float x) { return x; }
inline float SumLanes(Float4 x) { return (x[0] + x[2]) + (x[1] + x[3]); }

// Loads from[0], from[-1], from[-2], ...
template <typename V>
V LoadBackward(const float* from) {
  const V value = Load<V>(from - (kLanes<V> - 1));
  if constexpr (kLanes<V> == 1) {
    return value;
  } else {
    return __builtin_shufflevector(value, value, 3, 2, 1, 0);
  }
}

// Reads pairs: the first of each goes to `even`, the second to `odd`.
inline void LoadPairs(const float* from, float& even, float& odd) {
  even = from[0];
  odd = from[1];
}
inline void LoadPairs(const float* from, Float4& even, Float4& odd) {
  const auto low = Load<Float4>(from);
  const auto high = Load<Float4>(from + 4);
  even = __builtin_shufflevector(low, high, 0, 2, 4, 6);
  odd = __builtin_shufflevector(low, high, 1, 3, 5, 7);
}

inline void StorePairs(float* to, float even, float odd) {
  to[0] = even;
  to[1] = odd;
}
inline void StorePairs(float* to, Float4 even, Float4 odd) {
  Store<Float4>(to, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
  Store<Float4>(to + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
}

// Writes a, b, c and d of the first lane, then those of the second, and so on.
inline void StoreQuads(float* to, float a, float b, float c, float d) {
  StorePairs(to, a, b);
  StorePairs(to + 2, c, d);
}
inline void StoreQuads(float* to, Float4 a, Float4 b, Float4 c, Float4 d) {
  StorePairs(to, __builtin_shufflevector(a, c, 0, 4, 1, 5),
             __builtin_shufflevector(b, d, 0, 4, 1, 5));
  StorePairs(to + 8, __builtin_shufflevector(a, c, 2, 6, 3, 7),
             __builtin_shufflevector(b, d, 2, 6, 3, 7));
}

// Covers 0..count-1 with body(V{}, i) while whole vectors fit, and with body(float{}, i) after.
template <typename V, typename Body>
[[gnu::always_inline]] inline void ForEachLanes(size_t count, Body body) {
  const size_t whole = count - count % kLanes<V>;
  for (size_t i = 0; i < whole; i += kLanes<V>) body(V{}, i);
  for (size_t i = whole; i < count; ++i) body(float{}, i);
}

// The same, adding up what `term` returns.
template <typename V, typename Term>
[[gnu::always_inline]] inline float SumOverLanes(size_t count, Term term) {
  const size_t whole = count - count % kLanes<V>;
  V sums{};
  for (size_t i = 0; i < whole; i += kLanes<V>) sums += term(V{}, i);
  float sum = SumLanes(sums);
  for (size_t i = whole; i < count; ++i) sum += term(float{}, i);
  return sum;
}

}  // namespace corvyn_apm
