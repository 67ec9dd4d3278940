// The AVX2 members with fused multiply-add: the packed product, the few-channel convolution and the
// depthwise line over the AVX level's bodies, each product and sum rounded once. Compiled with AVX2
// and FMA enabled; called only on a processor that has both.
#include <immintrin.h>

#include "inference/tavro/compute/levels/depthwise_line.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/one_channel.h"
#include "inference/tavro/compute/levels/packed_product.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro::levels {
namespace {

struct Fused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
  using Panel = product::PanelLanes8<Fused>;
};

// The eight-lane type of the depthwise line, this file's own.
struct LanesTag {};
using Lanes = Lanes8<LanesTag>;

// The lanes of the single-channel convolution (one_channel.h).
struct OneChannelLanes {
  using R = __m256;
  static constexpr size_t kLanes = 8;
  static R splat(float f) { return _mm256_set1_ps(f); }
  static R load(const float* p) { return _mm256_loadu_ps(p); }
  static R madd(R acc, R a, R b) { return _mm256_fmadd_ps(a, b, acc); }
  static R clamp(R r, R lower, R upper) { return _mm256_max_ps(_mm256_min_ps(r, upper), lower); }
  static void storeC4(float* p, R r, R fill, size_t n) {
    for (size_t q = 0; 2 * q < n; ++q) {
      const int i = static_cast<int>(2 * q);
      const __m256i index = _mm256_setr_epi32(i, i, i, i, i + 1, i + 1, i + 1, i + 1);
      const R pixels = _mm256_blend_ps(fill, _mm256_permutevar8x32_ps(r, index), 0x11);
      if (2 * q + 2 <= n) {
        _mm256_storeu_ps(p + 8 * q, pixels);
      } else {
        _mm_storeu_ps(p + 8 * q, _mm256_castps256_ps128(pixels));
      }
    }
  }
  static void planes(float* p, size_t step, const float* c4) {
    for (size_t h = 0; h < 2; ++h) {
      __m128 r0 = _mm_loadu_ps(c4 + 16 * h), r1 = _mm_loadu_ps(c4 + 16 * h + 4);
      __m128 r2 = _mm_loadu_ps(c4 + 16 * h + 8), r3 = _mm_loadu_ps(c4 + 16 * h + 12);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(p + 4 * h, r0);
      _mm_storeu_ps(p + step + 4 * h, r1);
      _mm_storeu_ps(p + 2 * step + 4 * h, r2);
      _mm_storeu_ps(p + 3 * step + 4 * h, r3);
    }
  }
};

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx2Fma(CoreFunctions& table, VectorKernels& vectors) {
  product::install<Fused>(table, vectors);
  table.convDepthwiseLine = &depthwise::convDepthwiseLine<Fused, Lanes>;
  table.convDepthwisePlanes = &depthwise::convDepthwisePlanes<Fused, Lanes>;
  table.convDepthwiseBlocks = &depthwise::convDepthwiseBlocks<Fused, Lanes>;
  table.depthwiseBlocks = Lanes::kPixels;
  table.depthwiseBlockRows = depthwise::kBlockRows;
  table.depthwisePlaneWidth = depthwise::kPlaneMostWidth<Lanes>;
  vectors.oneChannelRows = &one_channel::oneChannelRows<OneChannelLanes>;
  vectors.planesFromC4 = &one_channel::planesFromC4<OneChannelLanes>;
}

}  // namespace Tavro::levels
