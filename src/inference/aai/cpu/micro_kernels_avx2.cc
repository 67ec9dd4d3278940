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
  __m256 acc[8];
  for (auto& v : acc) v = _mm256_setzero_ps();
  for (int k = 0; k < depth; ++k) {
    const __m256 bk = _mm256_loadu_ps(b + 8 * k);
    const float* ak = a + 8 * k;
    for (int r = 0; r < 8; ++r) {
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_broadcast_ss(ak + r), bk));
    }
  }
  for (int r = 0; r < 8; ++r) Combine8(c + int64_t{r} * ldc, acc[r], beta);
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
