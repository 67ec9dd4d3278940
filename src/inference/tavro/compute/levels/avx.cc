// The AVX members: the packed product and the few-channel convolution on 8-lane registers, without
// fused multiply-add, so each lane rounds as the four-lane members do: every output starts from
// its bias and adds its products in increasing k, a multiply and then an add; the packing of A
// and the lane-wise steps of the Strassen merge. Compiled with AVX enabled; called only on a
// processor that has it.
#include <immintrin.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/packed_product.h"
#include "inference/tavro/compute/matmul_kernels.h"

namespace Tavro::levels {
namespace {

// A multiply and then an add, each rounded, as the four-lane members do.
struct Unfused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
  using Panel = product::PanelLanes8<Unfused>;
};

// Eight pixels of one channel block, `step` floats apart from p on, as the first rowCount rows of
// a panel (rows eP floats apart): two 4 x 4 transposes side by side in the two halves of the
// registers.
__attribute__((always_inline)) inline void transposeEight(const float* p, size_t step, float* rows,
                                                          size_t eP, size_t rowCount) {
  const __m256 p04 = _mm256_loadu2_m128(p + 4 * step, p);
  const __m256 p15 = _mm256_loadu2_m128(p + 5 * step, p + step);
  const __m256 p26 = _mm256_loadu2_m128(p + 6 * step, p + 2 * step);
  const __m256 p37 = _mm256_loadu2_m128(p + 7 * step, p + 3 * step);
  const __m256 t0 = _mm256_unpacklo_ps(p04, p15), t1 = _mm256_unpacklo_ps(p26, p37);
  const __m256 t2 = _mm256_unpackhi_ps(p04, p15), t3 = _mm256_unpackhi_ps(p26, p37);
  _mm256_storeu_ps(rows, _mm256_shuffle_ps(t0, t1, 0x44));
  if (rowCount > 1) _mm256_storeu_ps(rows + eP, _mm256_shuffle_ps(t0, t1, 0xEE));
  if (rowCount > 2) _mm256_storeu_ps(rows + 2 * eP, _mm256_shuffle_ps(t2, t3, 0x44));
  if (rowCount > 3) _mm256_storeu_ps(rows + 3 * eP, _mm256_shuffle_ps(t2, t3, 0xEE));
}

// packMatMulA for the common segment, pixels inside one panel, eight pixels of a channel block at
// a time. A segment that wraps round its panel takes the portable member.
void packMatMulA(float* dest, float* const* sources, const int32_t info[4],
                 const int32_t* segments) {
  const size_t planeStride = info[1], eP = info[2], pixelStride = info[3];
  const size_t step = 4 * pixelStride;
  for (int32_t i = 0; i < info[0]; ++i) {
    const int32_t* segment = segments + 4 * i;
    const size_t e = segment[0], l = segment[1], eOffset = segment[2], lOffset = segment[3];
    if (eOffset + e > eP) {
      const int32_t one[4] = {1, info[1], info[2], info[3]};
      Tavro::packMatMulA(dest, sources + i, one, segment);
      continue;
    }
    float* dst = dest + lOffset * eP + eOffset;
    const float* source = sources[i];
    const size_t blockStride = planeStride * 4;
    size_t y = 0;
    if (e == kMatMulEPack && eP == kMatMulEPack && step == 4) {
      // A whole panel of consecutive pixels, as a 1x1 convolution gathers it: every offset is a
      // constant.
      for (; y + 4 <= l; y += 4) {
        const float* plane = source + (y / 4) * blockStride;
        float* rows = dst + y * kMatMulEPack;
        transposeEight(plane, 4, rows, kMatMulEPack, 4);
        transposeEight(plane + 32, 4, rows + 8, kMatMulEPack, 4);
      }
    }
    for (; y + 4 <= l; y += 4) {
      const float* plane = source + (y / 4) * blockStride;
      float* rows = dst + y * eP;
      size_t x = 0;
      for (; x + 8 <= e; x += 8) transposeEight(plane + step * x, step, rows + x, eP, 4);
      for (; x < e; ++x) {
        const float* p = plane + step * x;
        rows[x] = p[0];
        rows[eP + x] = p[1];
        rows[2 * eP + x] = p[2];
        rows[3 * eP + x] = p[3];
      }
    }
    if (y == l) continue;
    // The last, partial channel block (a few input channels, as in a first layer): the source
    // holds all four lanes of it, so it is transposed as a whole block, and only its first
    // l - y rows are written: the rows after them belong to the next segment.
    const size_t rowCount = l - y;
    const float* plane = source + (y / 4) * blockStride;
    float* rows = dst + y * eP;
    size_t x = 0;
    for (; x + 8 <= e; x += 8) transposeEight(plane + step * x, step, rows + x, eP, rowCount);
    for (; x < e; ++x) {
      const float* p = plane + step * x;
      for (size_t r = 0; r < rowCount; ++r) rows[r * eP + x] = p[r];
    }
  }
}

// The Strassen steps, two channel blocks per register: lane-wise additions, so they round as the
// four-lane members do.
struct Sum {
  template <class V>
  V operator()(V p, V q) const {
    return p + q;
  }
};
struct Difference {
  template <class V>
  V operator()(V p, V q) const {
    return p - q;
  }
};

// matrixAdd and matrixSub: c = a op b on height rows of widthBlocks channel blocks.
template <class Op>
void blockArithmetic(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                     size_t aStride, size_t bStride, size_t height) {
  const Op op;
  for (size_t y = 0; y < height; ++y) {
    float* cRow = c + y * cStride;
    const float* aRow = a + y * aStride;
    const float* bRow = b + y * bStride;
    size_t x = 0;
    for (; x + 2 <= widthBlocks; x += 2) {
      _mm256_storeu_ps(cRow + 4 * x,
                       op(_mm256_loadu_ps(aRow + 4 * x), _mm256_loadu_ps(bRow + 4 * x)));
    }
    if (x < widthBlocks) {
      _mm_storeu_ps(cRow + 4 * x, op(_mm_loadu_ps(aRow + 4 * x), _mm_loadu_ps(bRow + 4 * x)));
    }
  }
}

// One Strassen merge: p and x are only read; q, r and s are updated in place.
template <class V, class Load, class Store>
inline void mergeStep(const float* p, float* q, float* r, float* s, const float* x, Load load,
                      Store store) {
  const V t = load(q) + load(x);
  const V oldS = load(s);
  const V newR = load(r) + t;
  store(q, load(p) + (t + oldS));
  store(r, newR);
  store(s, oldS + newR);
}

void strassenMerge(const float* p, float* q, float* r, float* s, const float* x, size_t stride,
                   size_t widthBlocks, size_t height) {
  for (size_t y = 0; y < height; ++y) {
    const size_t row = y * stride;
    const float* xRow = x + y * 4 * widthBlocks;
    size_t i = 0;
    for (; i + 2 <= widthBlocks; i += 2) {
      const size_t at = row + 4 * i;
      mergeStep<__m256>(
          p + at, q + at, r + at, s + at, xRow + 4 * i,
          [](const float* v) { return _mm256_loadu_ps(v); },
          [](float* v, __m256 value) { _mm256_storeu_ps(v, value); });
    }
    if (i < widthBlocks) {
      const size_t at = row + 4 * i;
      mergeStep<__m128>(
          p + at, q + at, r + at, s + at, xRow + 4 * i,
          [](const float* v) { return _mm_loadu_ps(v); },
          [](float* v, __m128 value) { _mm_storeu_ps(v, value); });
    }
  }
}

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx(CoreFunctions& table, VectorKernels& vectors) {
  product::install<Unfused>(table, vectors);
  table.packMatMulA = &packMatMulA;
  table.matrixAdd = &blockArithmetic<Sum>;
  table.matrixSub = &blockArithmetic<Difference>;
  table.strassenMerge = &strassenMerge;
}

}  // namespace Tavro::levels
