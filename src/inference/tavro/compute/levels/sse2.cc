// The SSE2 members. Compiled with SSE2 enabled; called only on a processor that has it.
#include <emmintrin.h>

#include <cstring>

#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/vec4_sse2.h"

namespace Tavro::levels {
namespace {

void expBlocks8(float* dst, const float* src, const float offset[2], const float constants[8],
                size_t blockCount) {
  const __m128 scale = _mm_set1_ps(offset[0]), shift = _mm_set1_ps(offset[1]);
  const __m128 ln2 = _mm_set1_ps(constants[0]), inverseLn2 = _mm_set1_ps(constants[1]);
  const __m128 lower = _mm_set1_ps(-87.0f), upper = _mm_set1_ps(87.0f);
  const __m128i one = _mm_set1_epi32(0x3f800000);
  for (size_t i = 0; i < 2 * blockCount; ++i) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(src + 4 * i), scale);
    a = _mm_min_ps(_mm_max_ps(a, lower), upper);  // NaN becomes -87
    const __m128i k = _mm_cvttps_epi32(_mm_mul_ps(a, inverseLn2));
    const __m128 r = _mm_sub_ps(a, _mm_mul_ps(_mm_cvtepi32_ps(k), ln2));
    __m128 p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(constants[7]), r), _mm_set1_ps(constants[6]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[5]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[4]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[3]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[2]));
    const __m128 power = _mm_castsi128_ps(_mm_add_epi32(one, _mm_slli_epi32(k, 23)));
    _mm_storeu_ps(dst + 4 * i, _mm_add_ps(_mm_mul_ps(p, power), shift));
  }
}

// Sign-extends the 16 bytes of v into two vectors of 8 int16.
inline void widen(__m128i v, __m128i* low, __m128i* high) {
  *low = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
  *high = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
}

inline int32_t sumLanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// The int8 tile product with the 16 products of a step summed by pairs in 32-bit lanes. Integer
// sums wrap alike in any order, so the bits equal the portable member's.
void int8Gemm(void* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
              size_t dstStep, size_t dstDepthQuad, const QuantizedPostParameters* post,
              size_t realDstCount) {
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
          acc[j] = _mm_add_epi32(acc[j], _mm_add_epi32(_mm_madd_epi16(columnLow, weightLow),
                                                       _mm_madd_epi16(columnHigh, weightHigh)));
        }
      }
      for (int j = 0; j < 4; ++j) {
        const int32_t v = wrappingAdd(sumLanes(acc[j]), post->bias[4 * dz + j]);
        if (post->scale) {
          const float f = static_cast<float>(v) * post->scale[4 * dz + j];
          out[dz * dstStep + 4 * pixel + j] =
              static_cast<uint8_t>(quantizeScaled(f, post->minValue, post->maxValue));
        } else {
          const float f = static_cast<float>(v);
          std::memcpy(out + dz * dstStep + 16 * pixel + 4 * j, &f, sizeof f);
        }
      }
    }
  }
}

}  // namespace

void installSse2(CoreInt8Functions& table) {
  table.int8GemmKernel = &int8Gemm;
  table.int8GemmKernelFast = &int8Gemm;
}

void installSse2(CoreFunctions& table, VectorKernels& vectors) {
  installVectorKernels<simd::Sse2Vec4>(table, vectors);
  vectors.expWithOffsetBlocks8 = &expBlocks8;
}

}  // namespace Tavro::levels
