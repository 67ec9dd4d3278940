// The AVX members: the packed product over two channel blocks per 8-lane register, without fused
// multiply-add, so each lane rounds as the four-lane members do. Compiled with AVX enabled; called
// only on a processor that has it.
#include <immintrin.h>

#include <cfloat>

#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro::levels {
namespace {

// kPixels pixels of C times the block pair (y, y + 1), whose B groups of one k are loaded as the
// low and high halves of one register.
template <int kPixels>
inline void pairTile(float* C, const float* A, const float* B, size_t l, size_t aStride,
                     size_t bBlockStride, size_t cStride, const float* bias, __m256 lower,
                     __m256 upper) {
  __m256 acc[kPixels];
  const __m256 b0 = bias ? _mm256_loadu2_m128(bias + 4, bias) : _mm256_setzero_ps();
  for (int i = 0; i < kPixels; ++i) acc[i] = b0;
  const float* b1 = B + bBlockStride;
  for (size_t k = 0; k < l; ++k) {
    const __m256 b = _mm256_loadu2_m128(b1 + 4 * k, B + 4 * k);
    const float* a = A + k * aStride;
    for (int i = 0; i < kPixels; ++i) {
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_broadcast_ss(a + i), b));
    }
  }
  for (int i = 0; i < kPixels; ++i) {
    const __m256 v = _mm256_max_ps(_mm256_min_ps(acc[i], upper), lower);
    _mm256_storeu2_m128(C + cStride + 4 * i, C + 4 * i, v);
  }
}

// One channel block, kPixels pixels, four lanes.
template <int kPixels>
inline void singleTile(float* C, const float* A, const float* B, size_t l, size_t aStride,
                       const float* bias, __m128 lower, __m128 upper) {
  __m128 acc[kPixels];
  const __m128 b0 = bias ? _mm_loadu_ps(bias) : _mm_setzero_ps();
  for (int i = 0; i < kPixels; ++i) acc[i] = b0;
  for (size_t k = 0; k < l; ++k) {
    const __m128 b = _mm_loadu_ps(B + 4 * k);
    const float* a = A + k * aStride;
    for (int i = 0; i < kPixels; ++i) {
      acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_broadcast_ss(a + i), b));
    }
  }
  for (int i = 0; i < kPixels; ++i) {
    _mm_storeu_ps(C + 4 * i, _mm_max_ps(_mm_min_ps(acc[i], upper), lower));
  }
}

void product(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
             const float* postParameters, const float* bias, size_t aStride) {
  const size_t l = parameter[1];
  const size_t hBlocks = (parameter[2] + 3) / 4;
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bBlockStride = 4 * l + parameter[5] / sizeof(float);
  const float lowerValue = postParameters ? postParameters[2] : -FLT_MAX;
  const float upperValue = postParameters ? postParameters[3] : FLT_MAX;
  const __m256 lower = _mm256_set1_ps(lowerValue), upper = _mm256_set1_ps(upperValue);
  size_t y = 0;
  for (; y + 2 <= hBlocks; y += 2) {
    const float* blockBias = bias ? bias + 4 * y : nullptr;
    const float* b = B + y * bBlockStride;
    float* c = C + y * cStride;
    const size_t whole = eSize / 8 * 8;
    size_t x = 0;
    for (; x < whole; x += 8) {
      pairTile<8>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower, upper);
    }
    for (; x < eSize; ++x) {
      pairTile<1>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower, upper);
    }
  }
  if (y < hBlocks) {
    const float* blockBias = bias ? bias + 4 * y : nullptr;
    const float* b = B + y * bBlockStride;
    float* c = C + y * cStride;
    const __m128 lower4 = _mm_set1_ps(lowerValue), upper4 = _mm_set1_ps(upperValue);
    const size_t whole = eSize / 8 * 8;
    size_t x = 0;
    for (; x < whole; x += 8) {
      singleTile<8>(c + 4 * x, A + x, b, l, aStride, blockBias, lower4, upper4);
    }
    for (; x < eSize; ++x)
      singleTile<1>(c + 4 * x, A + x, b, l, aStride, blockBias, lower4, upper4);
  }
}

void packedMatMul(float* C, const float* A, const float* B, const size_t* parameter,
                  const float* postParameters, const float* bias) {
  product(C, A, B, 16, parameter, postParameters, bias, 16);
}

void packedMatMulRemain(float* C, const float* A, const float* B, size_t eSize,
                        const size_t* parameter, const float* postParameters, const float* bias) {
  product(C, A, B, eSize, parameter, postParameters, bias, parameter[0] / sizeof(float));
}

}  // namespace

void installAvx(CoreFunctions& table) {
  table.packedMatMul = &packedMatMul;
  table.packedMatMulRemain = &packedMatMulRemain;
}

}  // namespace Tavro::levels
