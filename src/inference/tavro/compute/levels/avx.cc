// The AVX members: the packed product on 8-lane registers, without fused multiply-add, so each
// lane rounds as the four-lane members do: every output starts from its bias and adds its
// products in increasing k, a multiply and then an add. Compiled with AVX enabled; called only on
// a processor that has it.
#include <immintrin.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"

namespace Tavro::levels {
namespace {

// Clamps four registers of 8 pixels, one channel each, and stores them as 8 C4 pixels.
inline void storeC4(float* c, __m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256 lower,
                    __m256 upper) {
  r0 = _mm256_max_ps(_mm256_min_ps(r0, upper), lower);
  r1 = _mm256_max_ps(_mm256_min_ps(r1, upper), lower);
  r2 = _mm256_max_ps(_mm256_min_ps(r2, upper), lower);
  r3 = _mm256_max_ps(_mm256_min_ps(r3, upper), lower);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  // Pixel p of the low half and pixel p + 4 of the high half.
  const __m256 p0 = _mm256_shuffle_ps(t0, t2, 0x44), p1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 p2 = _mm256_shuffle_ps(t1, t3, 0x44), p3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  _mm256_storeu_ps(c, _mm256_permute2f128_ps(p0, p1, 0x20));
  _mm256_storeu_ps(c + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
  _mm256_storeu_ps(c + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
  _mm256_storeu_ps(c + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
}

// The tiles are kept out of line: inlined into the loops over blocks and pixels they run short of
// integer registers and keep their loop counter in memory. The panel tile starts on a cache line:
// where the link happens to place it, its inner loop otherwise runs up to 6 % slower.

// A panel of up to 16 pixels by one channel block, the lanes running over pixels: a row of A is two
// loads, each of the block's four weights of one k one broadcast that feeds two products, and the
// eight accumulators are turned into the C4 layout as they are stored. A partial panel (kPartial)
// loads only its first eSize pixels, the other lanes computing on zeros, and stores only those.
template <bool kPartial>
__attribute__((noinline, aligned(64))) void panelTile(float* C, const float* A, const float* B,
                                                      size_t l, size_t aStride, size_t eSize,
                                                      const float* bias, __m256 lower,
                                                      __m256 upper) {
  // Lane i of a row is loaded when i < eSize: 16 ones then 16 zeros, read from 16 - eSize on.
  alignas(32) static constexpr int32_t kLoadedLanes[32] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                           -1, -1, -1, -1, -1, -1, -1, -1};
  __m256i lowMask = _mm256_setzero_si256(), highMask = _mm256_setzero_si256();
  if constexpr (kPartial) {
    const int32_t* lanes = kLoadedLanes + kMatMulEPack - eSize;
    lowMask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
    highMask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8));
  }
  // The sums start in registers: chosen lane by lane between bias and zero, they went through
  // the stack.
  const __m128 start = bias ? _mm_loadu_ps(bias) : _mm_setzero_ps();
  const __m256 both = _mm256_insertf128_ps(_mm256_castps128_ps256(start), start, 1);
  __m256 low[4], high[4];
  low[0] = high[0] = _mm256_permute_ps(both, 0x00);
  low[1] = high[1] = _mm256_permute_ps(both, 0x55);
  low[2] = high[2] = _mm256_permute_ps(both, 0xAA);
  low[3] = high[3] = _mm256_permute_ps(both, 0xFF);
  // Two k per pass: the loop's counter and pointers are a tenth of a pass's instructions.
#pragma GCC unroll 2
  for (size_t k = 0; k < l; ++k) {
    const float* a = A + k * aStride;
    __m256 a0, a1;
    if constexpr (kPartial) {
      a0 = _mm256_maskload_ps(a, lowMask);
      a1 = _mm256_maskload_ps(a + 8, highMask);
    } else {
      a0 = _mm256_loadu_ps(a);
      a1 = _mm256_loadu_ps(a + 8);
    }
    for (int j = 0; j < 4; ++j) {
      const __m256 b = _mm256_broadcast_ss(B + 4 * k + j);
      low[j] = _mm256_add_ps(low[j], _mm256_mul_ps(a0, b));
      high[j] = _mm256_add_ps(high[j], _mm256_mul_ps(a1, b));
    }
  }
  if constexpr (kPartial) {
    alignas(32) float staged[4 * kMatMulEPack];
    storeC4(staged, low[0], low[1], low[2], low[3], lower, upper);
    storeC4(staged + 32, high[0], high[1], high[2], high[3], lower, upper);
    std::memcpy(C, staged, 4 * eSize * sizeof(float));
  } else {
    storeC4(C, low[0], low[1], low[2], low[3], lower, upper);
    storeC4(C + 32, high[0], high[1], high[2], high[3], lower, upper);
  }
}

// Up to eight pixels of a partial panel by kBlocks channel blocks (one or two), the lanes running
// over pixels: a row of A is one load, each of the blocks' weights of one k one broadcast. A
// panel's last few pixels take half the registers of a whole panel tile and no lanes beyond the
// eighth, and each sum adds its products in increasing k as there.
template <int kBlocks>
__attribute__((noinline)) void halfPanelTile(float* C, const float* A, const float* B, size_t l,
                                             size_t aStride, size_t eSize, size_t bBlockStride,
                                             size_t cStride, const float* bias, __m256 lower,
                                             __m256 upper) {
  alignas(32) static constexpr int32_t kLoadedLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const __m256i mask =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLoadedLanes + 8 - eSize));
  // Every loop over the accumulators is unrolled, which keeps them in registers: with the stores
  // in a loop, the compiler kept the array in memory and wrote every sum back on every k.
  __m256 acc[4 * kBlocks];
#pragma GCC unroll 8
  for (int i = 0; i < 4 * kBlocks; ++i) acc[i] = _mm256_set1_ps(bias ? bias[i] : 0.0f);
  for (size_t k = 0; k < l; ++k) {
    const __m256 a = _mm256_maskload_ps(A + k * aStride, mask);
#pragma GCC unroll 8
    for (int i = 0; i < 4 * kBlocks; ++i) {
      const __m256 w = _mm256_broadcast_ss(B + (i / 4) * bBlockStride + 4 * k + i % 4);
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(a, w));
    }
  }
  alignas(32) float staged[32 * kBlocks];
#pragma GCC unroll 2
  for (int b = 0; b < kBlocks; ++b) {
    storeC4(staged + 32 * b, acc[4 * b], acc[4 * b + 1], acc[4 * b + 2], acc[4 * b + 3], lower,
            upper);
  }
#pragma GCC unroll 2
  for (int b = 0; b < kBlocks; ++b) {
    std::memcpy(C + b * cStride, staged + 32 * b, 4 * eSize * sizeof(float));
  }
}

// A few pixels of a partial panel by kBlocks channel blocks (one to four), the lanes running over
// channels: eight lanes hold a pair of blocks, the weights of one k of each pair two loads, and a
// broadcast of a pixel's A value of that k feeds every pair's product; a block left over from the
// pairs takes four lanes. Each lane is one output channel of one pixel, so no lane computes on
// padding and the sums need no transposing on their way into the C4 layout. Each sum adds its
// products in increasing k from its bias, as in the other tiles.
template <int kPixels, int kBlocks>
__attribute__((noinline)) void channelTile(float* C, const float* A, const float* B, size_t l,
                                           size_t aStride, size_t bBlockStride, size_t cStride,
                                           const float* bias, __m256 lower, __m256 upper) {
  constexpr int kPairs = kBlocks / 2;
  constexpr bool kSingle = kBlocks % 2 != 0;
  __m256 pairs[kPairs > 0 ? kPairs : 1][kPixels];
  __m128 single[kPixels];
#pragma GCC unroll 2
  for (int p = 0; p < kPairs; ++p) {
    const __m256 start = bias ? _mm256_loadu_ps(bias + 8 * p) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int x = 0; x < kPixels; ++x) pairs[p][x] = start;
  }
  if constexpr (kSingle) {
    const __m128 start = bias ? _mm_loadu_ps(bias + 8 * kPairs) : _mm_setzero_ps();
#pragma GCC unroll 8
    for (int x = 0; x < kPixels; ++x) single[x] = start;
  }
  for (size_t k = 0; k < l; ++k) {
    __m256 w[kPairs > 0 ? kPairs : 1];
#pragma GCC unroll 2
    for (int p = 0; p < kPairs; ++p) {
      const float* b = B + 2 * p * bBlockStride + 4 * k;
      w[p] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(b)),
                                  _mm_loadu_ps(b + bBlockStride), 1);
    }
    const __m128 wSingle =
        kSingle ? _mm_loadu_ps(B + 2 * kPairs * bBlockStride + 4 * k) : _mm_setzero_ps();
    const float* a = A + k * aStride;
#pragma GCC unroll 8
    for (int x = 0; x < kPixels; ++x) {
      const __m256 value = _mm256_broadcast_ss(a + x);
#pragma GCC unroll 2
      for (int p = 0; p < kPairs; ++p) {
        pairs[p][x] = _mm256_add_ps(pairs[p][x], _mm256_mul_ps(value, w[p]));
      }
      if constexpr (kSingle) {
        single[x] = _mm_add_ps(single[x], _mm_mul_ps(_mm256_castps256_ps128(value), wSingle));
      }
    }
  }
#pragma GCC unroll 2
  for (int p = 0; p < kPairs; ++p) {
#pragma GCC unroll 8
    for (int x = 0; x < kPixels; ++x) {
      const __m256 r = _mm256_max_ps(_mm256_min_ps(pairs[p][x], upper), lower);
      _mm_storeu_ps(C + 2 * p * cStride + 4 * x, _mm256_castps256_ps128(r));
      _mm_storeu_ps(C + (2 * p + 1) * cStride + 4 * x, _mm256_extractf128_ps(r, 1));
    }
  }
  if constexpr (kSingle) {
    const __m128 lower4 = _mm256_castps256_ps128(lower), upper4 = _mm256_castps256_ps128(upper);
#pragma GCC unroll 8
    for (int x = 0; x < kPixels; ++x) {
      _mm_storeu_ps(C + 2 * kPairs * cStride + 4 * x,
                    _mm_max_ps(_mm_min_ps(single[x], upper4), lower4));
    }
  }
}

// The channel tiles of kPixels pixels over every block, four blocks at a time.
template <int kPixels>
void channelTiles(float* C, const float* A, const float* B, size_t l, size_t aStride,
                  size_t hBlocks, size_t bBlockStride, size_t cStride, const float* bias,
                  __m256 lower, __m256 upper) {
  size_t y = 0;
  for (; y + 4 <= hBlocks; y += 4) {
    channelTile<kPixels, 4>(C + y * cStride, A, B + y * bBlockStride, l, aStride, bBlockStride,
                            cStride, bias ? bias + 4 * y : nullptr, lower, upper);
  }
  byCount<3>(hBlocks - y, [&](auto count) {
    channelTile<kPixels, decltype(count)::value>(C + y * cStride, A, B + y * bBlockStride, l,
                                                 aStride, bBlockStride, cStride,
                                                 bias ? bias + 4 * y : nullptr, lower, upper);
  });
}

// One pixel of C by kBlocks channel blocks, four lanes each: a broadcast of the pixel's A value of
// one k feeds kBlocks independent sums, each block's weights the operand of its product. (Pairs of
// blocks in eight lanes would take a lane-crossing insert for every k, dearer than the products.)
template <int kBlocks>
__attribute__((noinline)) void blocksTile(float* C, const float* A, const float* B, size_t l,
                                          size_t aStride, size_t bBlockStride, size_t cStride,
                                          const float* bias, __m128 lower, __m128 upper) {
  __m128 acc[kBlocks];
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) acc[b] = bias ? _mm_loadu_ps(bias + 4 * b) : _mm_setzero_ps();
  for (size_t k = 0; k < l; ++k) {
    const __m128 a = _mm_broadcast_ss(A + k * aStride);
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) {
      acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(a, _mm_loadu_ps(B + b * bBlockStride + 4 * k)));
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) {
    _mm_storeu_ps(C + b * cStride, _mm_max_ps(_mm_min_ps(acc[b], upper), lower));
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
  // Three to six pixels run as channel tiles, which waste no lanes; seven or eight as half panels,
  // whose eight lanes they nearly fill with fewer instructions.
  if (eSize >= 3 && eSize <= 6) {
    byCount<6>(eSize, [&](auto count) {
      if constexpr (decltype(count)::value >= 3) {
        channelTiles<decltype(count)::value>(C, A, B, l, aStride, hBlocks, bBlockStride, cStride,
                                             bias, lower, upper);
      }
    });
    return;
  }
  if (eSize >= 7 && eSize <= 8) {
    size_t y = 0;
    for (; y + 2 <= hBlocks; y += 2) {
      halfPanelTile<2>(C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize, bBlockStride,
                       cStride, bias ? bias + 4 * y : nullptr, lower, upper);
    }
    if (y < hBlocks) {
      halfPanelTile<1>(C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize, bBlockStride,
                       cStride, bias ? bias + 4 * y : nullptr, lower, upper);
    }
    return;
  }
  // More pixels run as a panel, a partial one masked: cheaper than pixel by pixel.
  if (eSize >= 3) {
    for (size_t y = 0; y < hBlocks; ++y) {
      float* c = C + y * cStride;
      const float* b = B + y * bBlockStride;
      const float* blockBias = bias ? bias + 4 * y : nullptr;
      if (eSize == kMatMulEPack) {
        panelTile<false>(c, A, b, l, aStride, eSize, blockBias, lower, upper);
      } else {
        panelTile<true>(c, A, b, l, aStride, eSize, blockBias, lower, upper);
      }
    }
    return;
  }
  // One or two pixels: each runs over eight blocks at a time, so that its sums do not wait on one
  // another.
  const __m128 lower4 = _mm_set1_ps(lowerValue), upper4 = _mm_set1_ps(upperValue);
  for (size_t x = 0; x < eSize; ++x) {
    size_t y = 0;
    auto blocks = [&](auto count) {
      constexpr int kBlocks = decltype(count)::value;
      blocksTile<kBlocks>(C + y * cStride + 4 * x, A + x, B + y * bBlockStride, l, aStride,
                          bBlockStride, cStride, bias ? bias + 4 * y : nullptr, lower4, upper4);
      y += kBlocks;
    };
    while (y + 8 <= hBlocks) blocks(std::integral_constant<int, 8>{});
    byCount<7>(hBlocks - y, blocks);
  }
}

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

void packedMatMul(float* C, const float* A, const float* B, const size_t* parameter,
                  const float* postParameters, const float* bias) {
  product(C, A, B, 16, parameter, postParameters, bias, 16);
}

void packedMatMulRemain(float* C, const float* A, const float* B, size_t eSize,
                        const size_t* parameter, const float* postParameters, const float* bias) {
  product(C, A, B, eSize, parameter, postParameters, bias, parameter[0] / sizeof(float));
}

// The Strassen steps and the bias of the products, two channel blocks per register: lane-wise
// additions, so they round as the four-lane members do.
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

void addBiasClamp(float* C, const float* A, const float* B, size_t width, size_t cStride,
                  size_t aStride, size_t height, const float postParameters[4]) {
  const __m256 beta = _mm256_set1_ps(postParameters[1]);
  const __m256 lower = _mm256_set1_ps(postParameters[2]);
  const __m256 upper = _mm256_set1_ps(postParameters[3]);
  for (size_t y = 0; y < height; ++y) {
    const __m256 b =
        _mm256_mul_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(B + 4 * y)), beta);
    float* cRow = C + y * cStride;
    const float* aRow = A + y * aStride;
    size_t x = 0;
    for (; x + 2 <= width; x += 2) {
      const __m256 v = _mm256_add_ps(_mm256_loadu_ps(aRow + 4 * x), b);
      _mm256_storeu_ps(cRow + 4 * x, _mm256_max_ps(lower, _mm256_min_ps(upper, v)));
    }
    if (x < width) {
      const __m128 v = _mm_add_ps(_mm_loadu_ps(aRow + 4 * x), _mm256_castps256_ps128(b));
      _mm_storeu_ps(cRow + 4 * x, _mm_max_ps(_mm256_castps256_ps128(lower),
                                             _mm_min_ps(_mm256_castps256_ps128(upper), v)));
    }
  }
}

// kPixels output pixels of a convolution over one channel block, read straight from its C4 input
// (see FewChannelConvolution), kStride input pixels apart, by kPairs pairs of output blocks, the
// lanes running over a pair's eight output channels: each input value of one k is a broadcast
// that feeds kPairs products, one with each pair's weights of that k. (A broadcast takes a
// floating-point pipe as the products do, so each feeds as many as the registers allow.) Every
// output starts from its bias and adds its products in increasing k, a multiply and then an add,
// as the packed product does with the gathered input.
template <int kPixels, int kPairs, int kStride>
__attribute__((noinline)) void fewChannelPairs(float* dst, size_t dstBlockStride, const float* src,
                                               const int32_t* offsets, size_t l, const float* W,
                                               const float* bias, __m256 lower, __m256 upper) {
  __m256 acc[kPairs][kPixels];
#pragma GCC unroll 4
  for (int g = 0; g < kPairs; ++g) {
    const __m256 start =
        bias ? _mm256_loadu2_m128(bias + 8 * g + 4, bias + 8 * g) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) acc[g][p] = start;
  }
  const size_t pairStride = 8 * l;
  for (size_t k = 0; k < l; ++k) {
    const float* a = src + offsets[k];
    const float* w = W + 8 * k;
    __m256 weights[kPairs];
#pragma GCC unroll 4
    for (int g = 0; g < kPairs; ++g) weights[g] = _mm256_loadu_ps(w + g * pairStride);
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) {
      const __m256 value = _mm256_broadcast_ss(a + 4 * kStride * p);
#pragma GCC unroll 4
      for (int g = 0; g < kPairs; ++g) {
        acc[g][p] = _mm256_add_ps(acc[g][p], _mm256_mul_ps(value, weights[g]));
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < kPairs; ++g) {
    float* low = dst + 2 * g * dstBlockStride;
    // Two pixels' sums make two whole registers of the pair's blocks: half the stores of one
    // pixel's two halves at a time.
#pragma GCC unroll 8
    for (int p = 0; p + 1 < kPixels; p += 2) {
      const __m256 v = _mm256_max_ps(_mm256_min_ps(acc[g][p], upper), lower);
      const __m256 u = _mm256_max_ps(_mm256_min_ps(acc[g][p + 1], upper), lower);
      _mm256_storeu_ps(low + 4 * p, _mm256_permute2f128_ps(v, u, 0x20));
      _mm256_storeu_ps(low + dstBlockStride + 4 * p, _mm256_permute2f128_ps(v, u, 0x31));
    }
    if constexpr (kPixels % 2 != 0) {
      const __m256 v = _mm256_max_ps(_mm256_min_ps(acc[g][kPixels - 1], upper), lower);
      _mm_storeu_ps(low + 4 * (kPixels - 1), _mm256_castps256_ps128(v));
      _mm_storeu_ps(low + dstBlockStride + 4 * (kPixels - 1), _mm256_extractf128_ps(v, 1));
    }
  }
}

// The same for the last block when the count of blocks is odd: four lanes.
template <int kPixels, int kStride>
__attribute__((noinline)) void fewChannelBlock(float* dst, const float* src, const int32_t* offsets,
                                               size_t l, const float* W, const float* bias,
                                               __m128 lower, __m128 upper) {
  __m128 acc[kPixels];
  const __m128 start = bias ? _mm_loadu_ps(bias) : _mm_setzero_ps();
#pragma GCC unroll 8
  for (int p = 0; p < kPixels; ++p) acc[p] = start;
  for (size_t k = 0; k < l; ++k) {
    const float* a = src + offsets[k];
    const __m128 w = _mm_loadu_ps(W + 4 * k);
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) {
      acc[p] = _mm_add_ps(acc[p], _mm_mul_ps(_mm_broadcast_ss(a + 4 * kStride * p), w));
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < kPixels; ++p) {
    _mm_storeu_ps(dst + 4 * p, _mm_max_ps(_mm_min_ps(acc[p], upper), lower));
  }
}

template <int kStride>
void fewChannelRun(float* dst, size_t dstBlockStride, const float* src, size_t count,
                   const int32_t* offsets, size_t l, const float* W, size_t hBlocks,
                   const float* bias, const float* postParameters) {
  const float lowerValue = postParameters ? postParameters[2] : -FLT_MAX;
  const float upperValue = postParameters ? postParameters[3] : FLT_MAX;
  const __m256 lower = _mm256_set1_ps(lowerValue), upper = _mm256_set1_ps(upperValue);
  const size_t pairs = hBlocks / 2;
  size_t g = 0;
  // Three pairs by four pixels, two by six or one by eight: twelve or eight sums at a time. Four
  // pairs go as two groups of two, not three and one: a lone pair's eight broadcasts feed only one
  // product each.
  auto group = [&](auto pairCount, auto pixelCount) {
    constexpr int kPairs = decltype(pairCount)::value, kPixels = decltype(pixelCount)::value;
    float* d = dst + 2 * g * dstBlockStride;
    const float* w = W + 8 * l * g;
    const float* b = bias ? bias + 8 * g : nullptr;
    size_t x = 0;
    for (; x + kPixels <= count; x += kPixels) {
      fewChannelPairs<kPixels, kPairs, kStride>(d + 4 * x, dstBlockStride, src + 4 * kStride * x,
                                                offsets, l, w, b, lower, upper);
    }
    byCount<kPixels - 1>(count - x, [&](auto rest) {
      fewChannelPairs<decltype(rest)::value, kPairs, kStride>(
          d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper);
    });
    g += kPairs;
  };
  using std::integral_constant;
  while (g + 3 <= pairs && pairs - g != 4) {
    group(integral_constant<int, 3>{}, integral_constant<int, 4>{});
  }
  while (g + 2 <= pairs) group(integral_constant<int, 2>{}, integral_constant<int, 6>{});
  if (g + 1 <= pairs) group(integral_constant<int, 1>{}, integral_constant<int, 8>{});
  if (hBlocks % 2 != 0) {
    const __m128 lower4 = _mm_set1_ps(lowerValue), upper4 = _mm_set1_ps(upperValue);
    float* d = dst + 2 * pairs * dstBlockStride;
    const float* w = W + 8 * l * pairs;
    const float* b = bias ? bias + 8 * pairs : nullptr;
    constexpr int kPixels = 8;
    size_t x = 0;
    for (; x + kPixels <= count; x += kPixels) {
      fewChannelBlock<kPixels, kStride>(d + 4 * x, src + 4 * kStride * x, offsets, l, w, b, lower4,
                                        upper4);
    }
    byCount<kPixels - 1>(count - x, [&](auto rest) {
      fewChannelBlock<decltype(rest)::value, kStride>(d + 4 * x, src + 4 * kStride * x, offsets, l,
                                                      w, b, lower4, upper4);
    });
  }
}

bool fewChannelConvolution(float* dst, size_t dstBlockStride, const float* src, size_t count,
                           size_t stride, const int32_t* offsets, size_t l, const float* W,
                           size_t hBlocks, const float* bias, const float* postParameters) {
  switch (stride) {
    case 1:
      fewChannelRun<1>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                       postParameters);
      return true;
    case 2:
      fewChannelRun<2>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                       postParameters);
      return true;
    default:
      return false;
  }
}

}  // namespace

void installAvxFewChannels(VectorKernels& vectors) {
  vectors.fewChannelConvolution = &fewChannelConvolution;
}

void installAvx(CoreFunctions& table) {
  table.packMatMulA = &packMatMulA;
  table.packedMatMul = &packedMatMul;
  table.packedMatMulRemain = &packedMatMulRemain;
  table.matrixAdd = &blockArithmetic<Sum>;
  table.matrixSub = &blockArithmetic<Difference>;
  table.strassenMerge = &strassenMerge;
  table.addBiasClamp = &addBiasClamp;
}

}  // namespace Tavro::levels
