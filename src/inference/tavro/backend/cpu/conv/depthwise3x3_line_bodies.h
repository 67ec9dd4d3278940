// The line and the unit of the 3x3 depthwise kernels on eight-lane registers, one body for the
// levels from AVX up: two pairs at a time, pair u in the low half of a register and pair u + 1 in
// the high half. Templates over the level's arithmetic policy `Ar` (Ar::madd(acc, a, b) is
// acc + a b: a multiply and then an add at the AVX level, which keeps the four-lane members'
// rounding; fused at the levels with FMA), defined in each level file's unnamed namespace so that
// every level's instantiations stay its own. Included only by those files.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace Tavro::depthwise3x3 {

// The whole pairs of a row over kRows kernel rows, two pairs at a time, the last one alone, and a
// last odd pixel with the pair before it; returns the first pair not done. A pair's four
// transformed values of one kernel row are two registers, values 0 and 1 and values 2 and 3, each
// times the matching two of that row's weights; the sums of the rows are then regrouped so that a
// register holds one value of both pairs.
template <class Ar, int kRows>
size_t lineMultiply(const float* const* rows, const float* weight, float* dst, size_t outputWidth,
                    const float* bias, const float* postParameters) {
  const __m256 b = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(bias));
  const __m256 lower = _mm256_set1_ps(postParameters[2]);
  const __m256 upper = _mm256_set1_ps(postParameters[3]);
  __m256 w01[kRows], w23[kRows];
  for (int r = 0; r < kRows; ++r) {
    w01[r] = _mm256_loadu_ps(weight + 16 * r);
    w23[r] = _mm256_loadu_ps(weight + 16 * r + 8);
  }
  // Values 0 and 1 (first) and 2 and 3 (second) of pair u summed over the kernel rows in order.
  auto sums = [&](size_t u, __m256& first, __m256& second) {
    first = _mm256_mul_ps(w01[0], _mm256_loadu_ps(rows[0] + 16 * u));
    second = _mm256_mul_ps(w23[0], _mm256_loadu_ps(rows[0] + 16 * u + 8));
    for (int r = 1; r < kRows; ++r) {
      first = Ar::madd(first, w01[r], _mm256_loadu_ps(rows[r] + 16 * u));
      second = Ar::madd(second, w23[r], _mm256_loadu_ps(rows[r] + 16 * u + 8));
    }
  };
  // Output pair u as (c0 low, c1 low) and pair u + 1 as (c0 high, c1 high).
  auto twoPairs = [&](size_t u, __m256& c0, __m256& c1) {
    __m256 a01, a23, b01, b23;
    sums(u, a01, a23);
    sums(u + 1, b01, b23);
    // s[k]: value k of pair u in the low half, of pair u + 1 in the high half.
    const __m256 s0 = _mm256_permute2f128_ps(a01, b01, 0x20);
    const __m256 s1 = _mm256_permute2f128_ps(a01, b01, 0x31);
    const __m256 s2 = _mm256_permute2f128_ps(a23, b23, 0x20);
    const __m256 s3 = _mm256_permute2f128_ps(a23, b23, 0x31);
    const __m256 out0 = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), s2), b);
    const __m256 out1 = _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(s1, s2), s3), b);
    c0 = _mm256_max_ps(_mm256_min_ps(out0, upper), lower);
    c1 = _mm256_max_ps(_mm256_min_ps(out1, upper), lower);
  };
  const size_t pairs = outputWidth / 2;
  size_t u = 0;
  for (; u + 2 <= pairs; u += 2) {
    __m256 c0, c1;
    twoPairs(u, c0, c1);
    _mm256_storeu_ps(dst + 8 * u, _mm256_permute2f128_ps(c0, c1, 0x20));
    _mm256_storeu_ps(dst + 8 * u + 8, _mm256_permute2f128_ps(c0, c1, 0x31));
  }
  if (u + 1 == pairs && outputWidth % 2 != 0) {
    // Three pixels left: a whole pair and the first pixel of the pair after it, whose
    // transformed rows the source transform has written too.
    __m256 c0, c1;
    twoPairs(u, c0, c1);
    _mm256_storeu_ps(dst + 8 * u, _mm256_permute2f128_ps(c0, c1, 0x20));
    _mm_storeu_ps(dst + 8 * u + 8, _mm256_extractf128_ps(c0, 1));
    return u + 2;
  }
  if (u + 1 == pairs) {
    // One whole pair left: its values 0 and 1, and 2 and 3, are the halves of its two sums.
    __m256 a01, a23;
    sums(u, a01, a23);
    const __m128 s0 = _mm256_castps256_ps128(a01), s1 = _mm256_extractf128_ps(a01, 1);
    const __m128 s2 = _mm256_castps256_ps128(a23), s3 = _mm256_extractf128_ps(a23, 1);
    const __m128 half = _mm256_castps256_ps128(b);
    const __m128 out0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s0, s1), s2), half);
    const __m128 out1 = _mm_add_ps(_mm_add_ps(_mm_sub_ps(s1, s2), s3), half);
    const __m128 low = _mm256_castps256_ps128(lower), high = _mm256_castps256_ps128(upper);
    _mm_storeu_ps(dst + 8 * u, _mm_max_ps(_mm_min_ps(out0, high), low));
    _mm_storeu_ps(dst + 8 * u + 4, _mm_max_ps(_mm_min_ps(out1, high), low));
    ++u;
  }
  return u;
}

template <class Ar>
void depthwise3x3Line(const float* const rows[3], const float* weight, float* dst,
                      size_t outputWidth, const float* bias, const float* postParameters,
                      void (*rest)(const float* const rows[3], const float* weight, float* dst,
                                   size_t outputWidth, const float* bias,
                                   const float* postParameters)) {
  const size_t done = lineMultiply<Ar, 3>(rows, weight, dst, outputWidth, bias, postParameters);
  if (2 * done >= outputWidth) return;
  const float* const tail[3] = {rows[0] + 16 * done, rows[1] + 16 * done, rows[2] + 16 * done};
  rest(tail, weight, dst + 8 * done, outputWidth - 2 * done, bias, postParameters);
}

template <class Ar>
void depthwise3x3Unit(const float* const* rows, const float* weight, float* dst, int32_t rowCount,
                      int32_t outputWidth, const float* bias, const float* postParameters,
                      void (*rest)(const float* const* rows, const float* weight, float* dst,
                                   int32_t rowCount, int32_t outputWidth, const float* bias,
                                   const float* postParameters)) {
  if (rowCount <= 0 || outputWidth <= 0) return;
  if (rowCount > 3) {
    rest(rows, weight, dst, rowCount, outputWidth, bias, postParameters);
    return;
  }
  const auto width = static_cast<size_t>(outputWidth);
  size_t done = 0;
  if (rowCount == 1) done = lineMultiply<Ar, 1>(rows, weight, dst, width, bias, postParameters);
  if (rowCount == 2) done = lineMultiply<Ar, 2>(rows, weight, dst, width, bias, postParameters);
  if (rowCount == 3) done = lineMultiply<Ar, 3>(rows, weight, dst, width, bias, postParameters);
  if (2 * done >= width) return;
  const float* tail[3] = {};
  for (int32_t r = 0; r < rowCount; ++r) tail[r] = rows[r] + 16 * done;
  rest(tail, weight, dst + 8 * done, rowCount, outputWidth - static_cast<int32_t>(2 * done), bias,
       postParameters);
}

}  // namespace Tavro::depthwise3x3
