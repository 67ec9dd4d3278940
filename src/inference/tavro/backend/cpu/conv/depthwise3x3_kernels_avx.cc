// The AVX members of the 3x3 depthwise kernels: the source transform of the pairs inside the row,
// one pair at a time in VEX-encoded four-lane registers, and the line and the unit (the rows at a
// plane's top and bottom, over fewer kernel rows) of depthwise3x3_line_bodies.h without fused
// multiply-add and with the four-lane members' order of sums, so each lane rounds as theirs do.
// Compiled with AVX enabled; installed only on a processor that has it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"
#include "inference/tavro/backend/cpu/conv/depthwise3x3_line_bodies.h"

namespace Tavro {
namespace {

// A multiply and then an add, each rounded, as the four-lane members do.
struct Unfused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
};

}  // namespace

int32_t depthwise3x3SourceInteriorAvx(const float* source, float* dest, int32_t from, int32_t to,
                                      int32_t padX) {
  // One pair at a time in four lanes: two pairs side by side in eight would take a lane-crossing
  // insert for every load and an extract for every store, dearer than the sums. Pair u + 1 reads
  // the two pixels after pair u's first two.
  if (from >= to) return from;
  const float* p = source + 4 * (2 * from - padX);
  __m128 d0 = _mm_loadu_ps(p), d1 = _mm_loadu_ps(p + 4);
  for (int32_t u = from; u < to; ++u, p += 8) {
    const __m128 d2 = _mm_loadu_ps(p + 8), d3 = _mm_loadu_ps(p + 12);
    float* d = dest + 16 * u;
    _mm_storeu_ps(d, _mm_sub_ps(d0, d2));
    _mm_storeu_ps(d + 4, _mm_add_ps(d1, d2));
    _mm_storeu_ps(d + 8, _mm_sub_ps(d2, d1));
    _mm_storeu_ps(d + 12, _mm_sub_ps(d3, d1));
    d0 = d2;
    d1 = d3;
  }
  return to;
}

void depthwise3x3LineAvx(const float* const rows[3], const float* weight, float* dst,
                         size_t outputWidth, const float* bias, const float* postParameters,
                         Depthwise3x3LineRest rest) {
  depthwise3x3::depthwise3x3Line<Unfused>(rows, weight, dst, outputWidth, bias, postParameters,
                                          rest);
}

void depthwise3x3UnitAvx(const float* const* rows, const float* weight, float* dst,
                         int32_t rowCount, int32_t outputWidth, const float* bias,
                         const float* postParameters, Depthwise3x3UnitRest rest) {
  depthwise3x3::depthwise3x3Unit<Unfused>(rows, weight, dst, rowCount, outputWidth, bias,
                                          postParameters, rest);
}

}  // namespace Tavro
