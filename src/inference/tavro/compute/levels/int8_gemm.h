// The int8 tile product of int8GemmKernel on four-lane integer registers, one body for the SSE2
// level and the one with VNNI: the 16 bytes of a step widened to two registers of 8 int16, and
// each pair of products summed into a 32-bit lane by the level's policy `Dot`:
//
//   Dot::dot(acc, a, b)  acc + a0 b0 + a1 b1 in each 32-bit lane (int16 pairs), wrapping.
//
// Integer sums wrap alike in any order, so every level's bits equal the portable member's. The
// policy is defined in each level file's unnamed namespace, so that each level's instantiation
// stays its own; the body uses no inline function of another header (the post step is out of
// line). Included only by the level files.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/int8_kernels.h"

namespace Tavro::levels::int8 {

template <class Dot>
void gemm(void* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad, size_t dstStep,
          size_t dstDepthQuad, const QuantizedPostParameters* post, size_t realDstCount) {
  // Sign-extends the 16 bytes of v into two vectors of 8 int16.
  const auto widen = [](__m128i v, __m128i* low, __m128i* high) {
    *low = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
    *high = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
  };
  auto* out = static_cast<uint8_t*>(dst);
  for (size_t dz = 0; dz < dstDepthQuad; ++dz) {
    const int8_t* w = weight + dz * srcDepthQuad * 64;
    for (size_t pixel = 0; pixel < realDstCount; ++pixel) {
      __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
      for (size_t s = 0; s < srcDepthQuad; ++s) {
        __m128i columnLow, columnHigh;
        widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s * 32 + pixel * 16)),
              &columnLow, &columnHigh);
        for (int j = 0; j < 4; ++j) {
          __m128i weightLow, weightHigh;
          widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + s * 64 + j * 16)), &weightLow,
                &weightHigh);
          acc[j] = Dot::dot(Dot::dot(acc[j], columnLow, weightLow), columnHigh, weightHigh);
        }
      }
      int32_t sums[4];
      for (int j = 0; j < 4; ++j) {
        __m128i v = acc[j];
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        sums[j] = _mm_cvtsi128_si32(v);
      }
      storeInt8GemmSums(out, dstStep, dz, pixel, sums, post);
    }
  }
}

}  // namespace Tavro::levels::int8
