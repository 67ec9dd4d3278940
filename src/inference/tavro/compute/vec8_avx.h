// Eight float lanes with AVX, for the kernels whose lanes never meet: the element-wise kernels,
// and the depthwise kernels that carry two neighbouring pixels of one channel block in one
// register (the halves). Every operation rounds once, lane by lane, as the four-lane types of
// vec4.h do, so a body instantiated with this type gives its portable twin's bits. Include only
// from files compiled for a processor with AVX.
#pragma once

#include <immintrin.h>

namespace Tavro::simd {

struct AvxVec8 {
  static constexpr int kLanes = 8;
  __m256 v;

  static AvxVec8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  // Four floats at `low` in lanes 0..3 and four at `high` in lanes 4..7.
  static AvxVec8 loadHalves(const float* low, const float* high) {
    return {_mm256_loadu2_m128(high, low)};
  }
  // The four floats at p in both halves.
  static AvxVec8 repeat4(const float* p) {
    return {_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p))};
  }
  static AvxVec8 splat(float x) { return {_mm256_set1_ps(x)}; }
  static AvxVec8 zero() { return {_mm256_setzero_ps()}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  void storeHalves(float* low, float* high) const { _mm256_storeu2_m128(high, low, v); }
  void storeLow(float* p) const { _mm_storeu_ps(p, _mm256_castps256_ps128(v)); }

  friend AvxVec8 operator+(AvxVec8 a, AvxVec8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend AvxVec8 operator-(AvxVec8 a, AvxVec8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend AvxVec8 operator*(AvxVec8 a, AvxVec8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  friend AvxVec8 operator/(AvxVec8 a, AvxVec8 b) { return {_mm256_div_ps(a.v, b.v)}; }
  // The operand order of vec4.h: with a NaN in either operand the second one is the result.
  friend AvxVec8 min(AvxVec8 a, AvxVec8 b) { return {_mm256_min_ps(a.v, b.v)}; }
  friend AvxVec8 max(AvxVec8 a, AvxVec8 b) { return {_mm256_max_ps(a.v, b.v)}; }
  friend AvxVec8 selectNegative(AvxVec8 mask, AvxVec8 a, AvxVec8 b) {
    return select(_mm256_cmp_ps(mask.v, _mm256_setzero_ps(), _CMP_LT_OQ), a, b);
  }
  friend AvxVec8 selectAtMost(AvxVec8 x, AvxVec8 y, AvxVec8 a, AvxVec8 b) {
    return select(_mm256_cmp_ps(x.v, y.v, _CMP_LE_OQ), a, b);
  }

 private:
  // Bitwise, so that the compiler keeps it a vector operation.
  static AvxVec8 select(__m256 mask, AvxVec8 a, AvxVec8 b) {
    return {_mm256_or_ps(_mm256_and_ps(mask, a.v), _mm256_andnot_ps(mask, b.v))};
  }
};

}  // namespace Tavro::simd
