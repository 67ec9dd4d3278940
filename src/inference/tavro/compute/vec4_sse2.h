// The SSE2 member of the four-lane vector family of vec4.h. Include only from files compiled for a
// processor with SSE2. Loads and stores are unaligned, because kernels run on views.
#pragma once

#include <emmintrin.h>

namespace Tavro::simd {

struct Sse2Vec4 {
  static constexpr int kLanes = 4;
  __m128 v;

  static Sse2Vec4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static Sse2Vec4 splat(float x) { return {_mm_set1_ps(x)}; }
  static Sse2Vec4 zero() { return {_mm_setzero_ps()}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }
  template <int kLane>
  Sse2Vec4 broadcast() const {
    return {_mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane))};
  }

  friend Sse2Vec4 operator+(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend Sse2Vec4 operator-(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend Sse2Vec4 operator*(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  friend Sse2Vec4 operator/(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_div_ps(a.v, b.v)}; }
  friend Sse2Vec4 min(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_min_ps(a.v, b.v)}; }
  friend Sse2Vec4 max(Sse2Vec4 a, Sse2Vec4 b) { return {_mm_max_ps(a.v, b.v)}; }
  friend Sse2Vec4 selectNegative(Sse2Vec4 mask, Sse2Vec4 a, Sse2Vec4 b) {
    const __m128 negative = _mm_cmplt_ps(mask.v, _mm_setzero_ps());
    return {_mm_or_ps(_mm_and_ps(negative, a.v), _mm_andnot_ps(negative, b.v))};
  }
  friend void transpose4(Sse2Vec4& a, Sse2Vec4& b, Sse2Vec4& c, Sse2Vec4& d) {
    _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v);
  }
  friend Sse2Vec4 selectAtMost(Sse2Vec4 x, Sse2Vec4 y, Sse2Vec4 a, Sse2Vec4 b) {
    const __m128 atMost = _mm_cmple_ps(x.v, y.v);
    return {_mm_or_ps(_mm_and_ps(atMost, a.v), _mm_andnot_ps(atMost, b.v))};
  }
};

}  // namespace Tavro::simd
