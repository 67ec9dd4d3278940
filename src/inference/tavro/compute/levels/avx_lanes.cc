// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise, activation
// and per-channel kernels, max pooling and the rows of a tiling deconvolution over eight values
// and a masked last register (wide_kernels.h, the same bodies as the sixteen-lane members'), the
// depthwise line (depthwise_line.h), the exponential's blocks of eight and the planar and C4
// layout moves eight pixels at a time. Without fused multiply-add, and every pixel summed over the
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

// Planar to C4, eight pixels at a time, the missing channels of a partial last block read as
// zeros; the last area mod 8 pixels through the portable member. Moves only, so the bits are the
// twin's.
void packC4(float* dst, const float* src, size_t area, size_t depth, const int32_t areaOffset[2]) {
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  const size_t area8 = area / 8 * 8;
  for (size_t z = 0; 4 * z < depth; ++z) {
    const size_t channels = std::min<size_t>(4, depth - 4 * z);
    const float* c = src + 4 * z * srcPlane;
    float* out = dst + 4 * z * dstPlane;
    for (size_t x = 0; x < area8; x += 8) {
      __m256 r[4];
      for (size_t j = 0; j < 4; ++j) {
        r[j] = j < channels ? _mm256_loadu_ps(c + j * srcPlane + x) : _mm256_setzero_ps();
      }
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      // Pixel p in the low half and pixel p + 4 in the high half.
      const __m256 p0 = _mm256_shuffle_ps(t0, t2, 0x44), p1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 p2 = _mm256_shuffle_ps(t1, t3, 0x44), p3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      float* o = out + 4 * x;
      _mm256_storeu_ps(o, _mm256_permute2f128_ps(p0, p1, 0x20));
      _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
      _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
      _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
    }
  }
  if (area8 < area) {
    Tavro::packC4Planar<float>(dst + 4 * area8, src + area8, area - area8, depth, areaOffset);
  }
}

// C4 to planar, the same way round; only the existing channels of a partial last block are
// written.
void unpackC4(float* dst, const float* src, size_t area, size_t depth,
              const int32_t areaOffset[2]) {
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  const size_t area8 = area / 8 * 8;
  for (size_t z = 0; 4 * z < depth; ++z) {
    const size_t channels = std::min<size_t>(4, depth - 4 * z);
    const float* in = src + 4 * z * srcPlane;
    float* c = dst + 4 * z * dstPlane;
    for (size_t x = 0; x < area8; x += 8) {
      const float* i = in + 4 * x;
      const __m256 l0 = _mm256_loadu_ps(i), l1 = _mm256_loadu_ps(i + 8);
      const __m256 l2 = _mm256_loadu_ps(i + 16), l3 = _mm256_loadu_ps(i + 24);
      // Pixel p in the low half and pixel p + 4 in the high half.
      const __m256 a0 = _mm256_permute2f128_ps(l0, l2, 0x20);
      const __m256 a1 = _mm256_permute2f128_ps(l0, l2, 0x31);
      const __m256 a2 = _mm256_permute2f128_ps(l1, l3, 0x20);
      const __m256 a3 = _mm256_permute2f128_ps(l1, l3, 0x31);
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
      const __m256 rows[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                              _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
      for (size_t j = 0; j < channels; ++j) _mm256_storeu_ps(c + j * dstPlane + x, rows[j]);
    }
  }
  if (area8 < area) {
    Tavro::unpackC4Planar<float>(dst + area8, src + 4 * area8, area - area8, depth, areaOffset);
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
  table.packC4 = &packC4;
  table.unpackC4 = &unpackC4;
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
