// The AVX2 bodies of the micro-kernels: eight lanes, the same rounded products added in the same
// order as the portable bodies. Compiled with -mavx2 alone (no fused multiply-add); everything
// but the table lies in an unnamed namespace, so no AVX2 copy of a shared function can replace
// the portable one.
#include <immintrin.h>

#include <cstdint>

#include "inference/aai/cpu/mat_mul_micro_kernels.h"

namespace aai_cpu {
namespace {

inline void Combine8(float* c, __m256 sum, float beta) {
  _mm256_storeu_ps(c, beta == 0.0f ? sum : _mm256_add_ps(_mm256_loadu_ps(c), sum));
}

void Kernel8x8Avx2(int depth, const float* a, const float* b, float* c, int ldc, int, float,
                   float beta) {
  // Eight named accumulators stay in registers; an array would be kept in memory.
  __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (int k = 0; k < depth; ++k) {
    const __m256 bk = _mm256_loadu_ps(b + 8 * k);
    const float* ak = a + 8 * k;
    c0 = _mm256_add_ps(c0, _mm256_mul_ps(_mm256_broadcast_ss(ak + 0), bk));
    c1 = _mm256_add_ps(c1, _mm256_mul_ps(_mm256_broadcast_ss(ak + 1), bk));
    c2 = _mm256_add_ps(c2, _mm256_mul_ps(_mm256_broadcast_ss(ak + 2), bk));
    c3 = _mm256_add_ps(c3, _mm256_mul_ps(_mm256_broadcast_ss(ak + 3), bk));
    c4 = _mm256_add_ps(c4, _mm256_mul_ps(_mm256_broadcast_ss(ak + 4), bk));
    c5 = _mm256_add_ps(c5, _mm256_mul_ps(_mm256_broadcast_ss(ak + 5), bk));
    c6 = _mm256_add_ps(c6, _mm256_mul_ps(_mm256_broadcast_ss(ak + 6), bk));
    c7 = _mm256_add_ps(c7, _mm256_mul_ps(_mm256_broadcast_ss(ak + 7), bk));
  }
  const __m256 rows[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
  for (int r = 0; r < 8; ++r) Combine8(c + int64_t{r} * ldc, rows[r], beta);
}

void Kernel1x16Avx2(int depth, const float* a, const float* b, float* c, int, int, float,
                    float beta) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (int k = 0; k < depth; ++k) {
    const __m256 ak = _mm256_broadcast_ss(a + k);
    lo = _mm256_add_ps(lo, _mm256_mul_ps(ak, _mm256_loadu_ps(b + 16 * k)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(ak, _mm256_loadu_ps(b + 16 * k + 8)));
  }
  Combine8(c, lo, beta);
  Combine8(c + 8, hi, beta);
}

}  // namespace

extern const MicroKernelSet kAvx2MicroKernels;
const MicroKernelSet kAvx2MicroKernels = {"avx2", Kernel8x8Avx2, Kernel1x16Avx2};

}  // namespace aai_cpu
