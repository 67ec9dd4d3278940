// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise, activation
// and per-channel kernels, max pooling and the rows of a tiling deconvolution over eight values
// and a masked last register (wide_kernels.h, the same bodies as the sixteen-lane members'), the
// planar and C4 layout moves (wide_kernels.h too), the depthwise line (depthwise_line.h) and the
// exponential's blocks of eight. Without fused multiply-add, and every pixel summed over the
// window in the order of the four-lane twin, so each lane rounds as the twin's does. Compiled with
// AVX enabled; called only on a processor that has it. Only templates over the eight-lane type and
// functions of this file's own are instantiated here: an inline function shared with the other
// levels, compiled here, could stand in for theirs.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/levels/depthwise_line.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/levels/wide_kernels.h"
#include "inference/tavro/compute/levels/wide_lanes.h"
#include "inference/tavro/compute/vec8_avx.h"

namespace Tavro::levels {
namespace {

using simd::AvxVec8;

// The eight-lane type of the wide kernels, this file's own.
struct LanesTag {};
using Lanes = Lanes8<LanesTag>;

// A multiply and then an add, each rounded, as the four-lane members do.
struct Unfused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
};

// The steps of the portable member, eight values per register.
void expBlocks8(float* dst, const float* src, const float offset[2], const float constants[8],
                size_t blockCount) {
  const __m256 scale = _mm256_set1_ps(offset[0]), shift = _mm256_set1_ps(offset[1]);
  const __m256 ln2 = _mm256_set1_ps(constants[0]), inverseLn2 = _mm256_set1_ps(constants[1]);
  const __m256 lower = _mm256_set1_ps(-87.0f), upper = _mm256_set1_ps(87.0f);
  const __m256i one = _mm256_set1_epi32(0x3f800000);
  for (size_t i = 0; i < blockCount; ++i) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src + 8 * i), scale);
    a = _mm256_min_ps(_mm256_max_ps(a, lower), upper);  // NaN becomes -87
    const __m256i k = _mm256_cvttps_epi32(_mm256_mul_ps(a, inverseLn2));
    const __m256 r = _mm256_sub_ps(a, _mm256_mul_ps(_mm256_cvtepi32_ps(k), ln2));
    __m256 p =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(constants[7]), r), _mm256_set1_ps(constants[6]));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(constants[5]));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(constants[4]));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(constants[3]));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(constants[2]));
    // AVX has no 256-bit integer shift or add: the two halves go through SSE2.
    const __m128i kLow = _mm256_castsi256_si128(k), kHigh = _mm256_extractf128_si256(k, 1);
    const __m128i oneHalf = _mm256_castsi256_si128(one);
    const __m256 power =
        _mm256_castsi256_ps(_mm256_setr_m128i(_mm_add_epi32(oneHalf, _mm_slli_epi32(kLow, 23)),
                                              _mm_add_epi32(oneHalf, _mm_slli_epi32(kHigh, 23))));
    _mm256_storeu_ps(dst + 8 * i, _mm256_add_ps(_mm256_mul_ps(p, power), shift));
  }
}

// Two lines of tiles per call, line 0 in the low halves and line 1 in the high halves, through the
// four-lane members' arithmetic.
struct WinogradHalves {
  template <int kAlpha>
  static void source(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    AvxVec8 x[kAlpha], out[kAlpha];
    for (int j = 0; j < kAlpha; ++j) x[j] = AvxVec8::loadHalves(s0 + j * ss, s1 + j * ss);
    bodies::Winograd<AvxVec8>::sourceOf<kAlpha>(x, out);
    for (int i = 0; i < kAlpha; ++i) out[i].storeHalves(d0 + i * ds, d1 + i * ds);
  }
  template <int kAlpha, int kUnit>
  static void dest(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    AvxVec8 x[kAlpha], out[kUnit];
    for (int j = 0; j < kAlpha; ++j) x[j] = AvxVec8::loadHalves(s0 + j * ss, s1 + j * ss);
    bodies::Winograd<AvxVec8>::destOf<kAlpha, kUnit>(x, out);
    for (int k = 0; k < kUnit; ++k) out[k].storeHalves(d0 + k * ds, d1 + k * ds);
  }
};

}  // namespace

void installAvxLanes(CoreFunctions& table, VectorKernels& vectors) {
  table.convDepthwiseLine = &depthwise::convDepthwiseLine<Unfused, Lanes>;
  table.addBiasClamp = &wide::addBiasClamp<Lanes>;
  table.scaleAndBiasC4 = &wide::scaleAndBiasC4<Lanes>;
  table.preluC4 = &wide::preluC4<Lanes>;
  table.packC4 = &wide::packC4<Lanes>;
  table.unpackC4 = &wide::unpackC4<Lanes>;
  table.maxPoolC4 = &wide::maxPoolC4<Lanes>;
  vectors.bilinearColumnsC4 = &wide::bilinearColumnsC4<Lanes>;
  vectors.bilinearRows = &wide::bilinearRows<Lanes>;
  vectors.deconvolutionTileRow = &wide::deconvolutionTileRow<Lanes>;
  vectors.expWithOffsetBlocks8 = &expBlocks8;
  vectors.hardSwish = &wide::hardSwish<Lanes>;
  vectors.fusedSum = &wide::fusedSum<Lanes>;
  vectors.chooseBinaryLanes = &wide::chooseBinaryLanes<Lanes>;
  vectors.chooseWinogradSourcePair = &WinogradPairChoosers<WinogradHalves>::source;
  vectors.chooseWinogradDestPair = &WinogradPairChoosers<WinogradHalves>::dest;
}

}  // namespace Tavro::levels
