// The SSE2 members. Compiled with SSE2 enabled; called only on a processor that has it.
#include <emmintrin.h>

#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/levels/int8_gemm.h"
#include "inference/tavro/compute/vec4_sse2.h"

namespace Tavro::levels {
namespace {

// Replaces table entries with SSE2 versions: the int8 matrix kernels, the vector kernels
// instantiated over Sse2Vec4, and a four-lane exponential. The installers do not reset the tables,
// so entries they leave alone keep their earlier values. The exponential takes the same steps as
// the portable one, with each multiply and add rounded separately.
void expBlocks8(float* dst, const float* src, const float offset[2], const float constants[8],
                size_t blockCount) {
  const __m128 scale = _mm_set1_ps(offset[0]), shift = _mm_set1_ps(offset[1]);
  const __m128 ln2 = _mm_set1_ps(constants[0]), inverseLn2 = _mm_set1_ps(constants[1]);
  const __m128 lower = _mm_set1_ps(-87.0f), upper = _mm_set1_ps(87.0f);
  const __m128i one = _mm_set1_epi32(0x3f800000);
  // Each block of eight floats takes two registers; loads and stores are unaligned, so the
  // pointers need no 16-byte alignment.
  for (size_t i = 0; i < 2 * blockCount; ++i) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(src + 4 * i), scale);
    // _mm_max_ps returns its second operand when either is NaN, so lower must stay second.
    a = _mm_min_ps(_mm_max_ps(a, lower), upper);  // NaN becomes -87
    const __m128i k = _mm_cvttps_epi32(_mm_mul_ps(a, inverseLn2));
    const __m128 r = _mm_sub_ps(a, _mm_mul_ps(_mm_cvtepi32_ps(k), ln2));
    __m128 p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(constants[7]), r), _mm_set1_ps(constants[6]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[5]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[4]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[3]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(constants[2]));
    // For k = 3 the sum is 0x41000000, the bits of 8.0f.
    const __m128 power = _mm_castsi128_ps(_mm_add_epi32(one, _mm_slli_epi32(k, 23)));
    _mm_storeu_ps(dst + 4 * i, _mm_add_ps(_mm_mul_ps(p, power), shift));
  }
}

// Pairs of int16 products summed into 32-bit lanes, then added.
struct Madd16 {
  static __m128i dot(__m128i acc, __m128i a, __m128i b) {
    return _mm_add_epi32(acc, _mm_madd_epi16(a, b));
  }
};

}  // namespace

void installSse2(CoreInt8Functions& table) {
  // Both entries get the same instantiation, so choosing the fast one changes nothing at this
  // level.
  table.int8GemmKernel = &int8::gemm<Madd16>;
  table.int8GemmKernelFast = &int8::gemm<Madd16>;
}

void installSse2(CoreFunctions& table, VectorKernels& vectors) {
  installVectorKernels<simd::Sse2Vec4>(table, vectors);
  vectors.expWithOffsetBlocks8 = &expBlocks8;
}

}  // namespace Tavro::levels
