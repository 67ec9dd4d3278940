// The packed matrix product and the few-channel convolution on eight- and sixteen-lane registers,
// one body for the levels from AVX up. Every body is a template over the level's arithmetic
// policy `Ar`, defined in each level file's unnamed namespace, so that each level's instantiations
// stay its own (compiled with its own instruction set) and none can stand in for another's:
//
//   Ar::madd(acc, a, b)  acc + a b on __m128 and __m256: a multiply and then an add at the AVX
//                        level, so each lane rounds as the four-lane members do; fused at the
//                        levels with FMA, which round once.
//   Ar::Panel            the lanes of the panel tile (PanelLanes8 or a level's sixteen lanes).
//
// Every output starts from its bias and adds its products in increasing k at every level; with a
// fused policy the sums differ from the portable twin's by at most the rounding of the products.
// Included only by the level files, each compiled for its own instruction set.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"

namespace Tavro::levels::product {

// Clamps four registers of 8 pixels, one channel each, and stores them as 8 C4 pixels.
template <class Ar>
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

// The panel tile's lanes on eight-lane registers: a 16-pixel row of A is two registers, and one
// channel block per tile keeps its eight sums, the two rows and a broadcast within the sixteen
// registers.
template <class Ar>
struct PanelLanes8 {
  using R = __m256;
  using Mask = __m256i;
  static constexpr int kLanes = 8;
  static constexpr int kBlocks = 1;
  // Lanes of row part `part` loaded when their pixel is below eSize.
  static Mask mask(size_t eSize, int part) {
    // 16 ones then 16 zeros, read from 16 - eSize on.
    alignas(32) static constexpr int32_t kLoadedLanes[32] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                             -1, -1, -1, -1, -1, -1, -1, -1};
    return _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(kLoadedLanes + kMatMulEPack - eSize + 8 * part));
  }
  static R load(const float* p) { return _mm256_loadu_ps(p); }
  static R load(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static R broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static R madd(R acc, R a, R b) { return Ar::madd(acc, a, b); }
  static R splat(float x) { return _mm256_set1_ps(x); }
  // The clamped sums of one block's four channels as 8 C4 pixels.
  static void storeC4(float* c, const R r[4], R lower, R upper) {
    product::storeC4<Ar>(c, r[0], r[1], r[2], r[3], lower, upper);
  }
};

// The tiles are kept out of line: inlined into the loops over blocks and pixels they run short of
// integer registers and keep their loop counter in memory. The panel tile starts on a cache line:
// where the link happens to place it, its inner loop otherwise runs up to 6 % slower.

// A panel of up to 16 pixels by kBlocks channel blocks, the lanes running over pixels: a row of A
// is 16 / kLanes loads, each of a block's four weights of one k one broadcast that feeds the
// row's products, and the sums are turned into the C4 layout as they are stored. A partial panel
// (kPartial) loads only its first eSize pixels, the other lanes computing on zeros, and stores
// only those.
template <class Ar, int kBlocks, bool kPartial>
__attribute__((noinline, aligned(64))) void panelTile(float* C, const float* A, const float* B,
                                                      size_t l, size_t aStride, size_t eSize,
                                                      size_t bBlockStride, size_t cStride,
                                                      const float* bias, float lowerValue,
                                                      float upperValue) {
  using P = typename Ar::Panel;
  using R = typename P::R;
  constexpr int kRows = kMatMulEPack / P::kLanes;
  typename P::Mask masks[kRows] = {};
  if constexpr (kPartial) {
    for (int r = 0; r < kRows; ++r) masks[r] = P::mask(eSize, r);
  }
  R acc[kBlocks][4][kRows];
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const R start = P::splat(bias ? bias[4 * b + j] : 0.0f);
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) acc[b][j][r] = start;
    }
  }
  // Two k per pass: the loop's counter and pointers are a tenth of a pass's instructions.
#pragma GCC unroll 2
  for (size_t k = 0; k < l; ++k) {
    const float* a = A + k * aStride;
    R row[kRows];
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      if constexpr (kPartial) {
        row[r] = P::load(a + P::kLanes * r, masks[r]);
      } else {
        row[r] = P::load(a + P::kLanes * r);
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const R w = P::broadcast(B + b * bBlockStride + 4 * k + j);
#pragma GCC unroll 2
        for (int r = 0; r < kRows; ++r) acc[b][j][r] = P::madd(acc[b][j][r], row[r], w);
      }
    }
  }
  const R lower = P::splat(lowerValue), upper = P::splat(upperValue);
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b) {
    alignas(64) float staged[4 * kMatMulEPack];
    float* out = kPartial ? staged : C + b * cStride;
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      const R sums[4] = {acc[b][0][r], acc[b][1][r], acc[b][2][r], acc[b][3][r]};
      P::storeC4(out + 4 * P::kLanes * r, sums, lower, upper);
    }
    if constexpr (kPartial) std::memcpy(C + b * cStride, staged, 4 * eSize * sizeof(float));
  }
}

// Two whole panels by kBlocks channel blocks, as panelTile's tile of each: every broadcast of a
// weight feeds both panels' rows, where a tile of one panel took a broadcast for each of its
// products (the projections of 480 and 672 channels to 112 at 14 x 14 took 6 to 9 % less time on
// one thread in tiles of two panels by two blocks than of one by four, with as many sums; without
// the requests for the weights' lines ahead they took as long, waiting on those lines). Each sum
// starts from its bias and adds its products in increasing k, as panelTile's.
template <class Ar, int kBlocks>
__attribute__((noinline, aligned(64))) void panelPairTile(float* C, const float* A0,
                                                          const float* A1, const float* B, size_t l,
                                                          size_t bBlockStride, size_t cStride,
                                                          const float* bias, float lowerValue,
                                                          float upperValue) {
  using P = typename Ar::Panel;
  using R = typename P::R;
  constexpr int kRows = kMatMulEPack / P::kLanes;
  constexpr size_t kWeightsAhead = 128;
  R acc[2][kBlocks][4][kRows];
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const R start = P::splat(bias ? bias[4 * b + j] : 0.0f);
#pragma GCC unroll 2
      for (int p = 0; p < 2; ++p) {
#pragma GCC unroll 2
        for (int r = 0; r < kRows; ++r) acc[p][b][j][r] = start;
      }
    }
  }
#pragma GCC unroll 2
  for (size_t k = 0; k < l; ++k) {
    R row[2][kRows];
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      row[0][r] = P::load(A0 + k * kMatMulEPack + P::kLanes * r);
      row[1][r] = P::load(A1 + k * kMatMulEPack + P::kLanes * r);
    }
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) {
      // Each block's weights are a line every four k: asked for kWeightsAhead floats on, they
      // are in the cache when their products come.
      _mm_prefetch(reinterpret_cast<const char*>(B + b * bBlockStride + 4 * k + kWeightsAhead),
                   _MM_HINT_T0);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const R w = P::broadcast(B + b * bBlockStride + 4 * k + j);
#pragma GCC unroll 2
        for (int p = 0; p < 2; ++p) {
#pragma GCC unroll 2
          for (int r = 0; r < kRows; ++r) acc[p][b][j][r] = P::madd(acc[p][b][j][r], row[p][r], w);
        }
      }
    }
  }
  const R lower = P::splat(lowerValue), upper = P::splat(upperValue);
#pragma GCC unroll 2
  for (int p = 0; p < 2; ++p) {
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) {
      float* out = C + b * cStride + 4 * kMatMulEPack * p;
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) {
        const R sums[4] = {acc[p][b][0][r], acc[p][b][1][r], acc[p][b][2][r], acc[p][b][3][r]};
        P::storeC4(out + 4 * P::kLanes * r, sums, lower, upper);
      }
    }
  }
}

template <class Ar>
void packedMatMulPair(float* C, const float* A0, const float* A1, const float* B,
                      const size_t* parameter, const float* postParameters, const float* bias) {
  const size_t l = parameter[1];
  const size_t hBlocks = (parameter[2] + 3) / 4;
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bBlockStride = 4 * l + parameter[5] / sizeof(float);
  const float lowerValue = postParameters ? postParameters[2] : -FLT_MAX;
  const float upperValue = postParameters ? postParameters[3] : FLT_MAX;
  size_t y = 0;
  for (; y + 2 <= hBlocks; y += 2) {
    panelPairTile<Ar, 2>(C + y * cStride, A0, A1, B + y * bBlockStride, l, bBlockStride, cStride,
                         bias ? bias + 4 * y : nullptr, lowerValue, upperValue);
  }
  if (y < hBlocks) {
    panelPairTile<Ar, 1>(C + y * cStride, A0, A1, B + y * bBlockStride, l, bBlockStride, cStride,
                         bias ? bias + 4 * y : nullptr, lowerValue, upperValue);
  }
}

// The panel tiles over every block, P::kBlocks at a time and the rest in one tile.
template <class Ar, bool kPartial>
void panelTiles(float* C, const float* A, const float* B, size_t l, size_t aStride, size_t eSize,
                size_t hBlocks, size_t bBlockStride, size_t cStride, const float* bias,
                float lowerValue, float upperValue) {
  constexpr int kBlocks = Ar::Panel::kBlocks;
  size_t y = 0;
  for (; y + kBlocks <= hBlocks; y += kBlocks) {
    panelTile<Ar, kBlocks, kPartial>(C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize,
                                     bBlockStride, cStride, bias ? bias + 4 * y : nullptr,
                                     lowerValue, upperValue);
  }
  byCount<kBlocks - 1>(hBlocks - y, [&](auto count) {
    panelTile<Ar, decltype(count)::value, kPartial>(
        C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize, bBlockStride, cStride,
        bias ? bias + 4 * y : nullptr, lowerValue, upperValue);
  });
}

// Up to eight pixels of a partial panel by kBlocks channel blocks (one or two), the lanes running
// over pixels: a row of A is one load, each of the blocks' weights of one k one broadcast. A
// panel's last few pixels take half the registers of a whole panel tile and no lanes beyond the
// eighth.
template <class Ar, int kBlocks>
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
      acc[i] = Ar::madd(acc[i], a, w);
    }
  }
  alignas(32) float staged[32 * kBlocks];
#pragma GCC unroll 2
  for (int b = 0; b < kBlocks; ++b) {
    storeC4<Ar>(staged + 32 * b, acc[4 * b], acc[4 * b + 1], acc[4 * b + 2], acc[4 * b + 3], lower,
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
// padding and the sums need no transposing on their way into the C4 layout.
template <class Ar, int kPixels, int kBlocks>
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
      for (int p = 0; p < kPairs; ++p) pairs[p][x] = Ar::madd(pairs[p][x], value, w[p]);
      if constexpr (kSingle) {
        single[x] = Ar::madd(single[x], _mm256_castps256_ps128(value), wSingle);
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
template <class Ar, int kPixels>
void channelTiles(float* C, const float* A, const float* B, size_t l, size_t aStride,
                  size_t hBlocks, size_t bBlockStride, size_t cStride, const float* bias,
                  __m256 lower, __m256 upper) {
  size_t y = 0;
  for (; y + 4 <= hBlocks; y += 4) {
    channelTile<Ar, kPixels, 4>(C + y * cStride, A, B + y * bBlockStride, l, aStride, bBlockStride,
                                cStride, bias ? bias + 4 * y : nullptr, lower, upper);
  }
  byCount<3>(hBlocks - y, [&](auto count) {
    channelTile<Ar, kPixels, decltype(count)::value>(C + y * cStride, A, B + y * bBlockStride, l,
                                                     aStride, bBlockStride, cStride,
                                                     bias ? bias + 4 * y : nullptr, lower, upper);
  });
}

// One pixel of C by kBlocks channel blocks, four lanes each: a broadcast of the pixel's A value of
// one k feeds kBlocks independent sums, each block's weights the operand of its product. (Pairs of
// blocks in eight lanes would take a lane-crossing insert for every k, dearer than the products.)
template <class Ar, int kBlocks>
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
      acc[b] = Ar::madd(acc[b], a, _mm_loadu_ps(B + b * bBlockStride + 4 * k));
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) {
    _mm_storeu_ps(C + b * cStride, _mm_max_ps(_mm_min_ps(acc[b], upper), lower));
  }
}

template <class Ar>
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
        channelTiles<Ar, decltype(count)::value>(C, A, B, l, aStride, hBlocks, bBlockStride,
                                                 cStride, bias, lower, upper);
      }
    });
    return;
  }
  if (eSize >= 7 && eSize <= 8) {
    size_t y = 0;
    for (; y + 2 <= hBlocks; y += 2) {
      halfPanelTile<Ar, 2>(C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize,
                           bBlockStride, cStride, bias ? bias + 4 * y : nullptr, lower, upper);
    }
    if (y < hBlocks) {
      halfPanelTile<Ar, 1>(C + y * cStride, A, B + y * bBlockStride, l, aStride, eSize,
                           bBlockStride, cStride, bias ? bias + 4 * y : nullptr, lower, upper);
    }
    return;
  }
  // More pixels run as a panel, a partial one masked: cheaper than pixel by pixel.
  if (eSize >= 3) {
    if (eSize == kMatMulEPack) {
      panelTiles<Ar, false>(C, A, B, l, aStride, eSize, hBlocks, bBlockStride, cStride, bias,
                            lowerValue, upperValue);
    } else {
      panelTiles<Ar, true>(C, A, B, l, aStride, eSize, hBlocks, bBlockStride, cStride, bias,
                           lowerValue, upperValue);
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
      blocksTile<Ar, kBlocks>(C + y * cStride + 4 * x, A + x, B + y * bBlockStride, l, aStride,
                              bBlockStride, cStride, bias ? bias + 4 * y : nullptr, lower4, upper4);
      y += kBlocks;
    };
    while (y + 8 <= hBlocks) blocks(std::integral_constant<int, 8>{});
    byCount<7>(hBlocks - y, blocks);
  }
}

template <class Ar>
void packedMatMul(float* C, const float* A, const float* B, const size_t* parameter,
                  const float* postParameters, const float* bias) {
  product<Ar>(C, A, B, kMatMulEPack, parameter, postParameters, bias, kMatMulEPack);
}

template <class Ar>
void packedMatMulRemain(float* C, const float* A, const float* B, size_t eSize,
                        const size_t* parameter, const float* postParameters, const float* bias) {
  product<Ar>(C, A, B, eSize, parameter, postParameters, bias, parameter[0] / sizeof(float));
}

// The deepest reduction whose input the direct kernels leave to the processor's own prefetch.
constexpr size_t kPrefetchedDepth = 24;

// In a deep reduction the last whole tile of pixels of a group of output blocks also asks for the
// next group's weights (kAhead), a few lines a k, so that they are in the first-level cache when
// that group starts: a run reads every weight of the product once a pass, and at 7 x 7 or 14 x 14
// its weights were long gone from the second-level cache, the group's first tile waiting on the
// shared one for every line (one thread on the Zen 5: the hand network's expansions of 192
// channels to 1152 at 7 x 7 took 211 us at AVX2 with FMA and 119 at AVX-512, 178 and 102 so; of
// 112 to 672 at 14 x 14 244 and 130, 231 and 122). Only weights of more than kAheadWeightFloats,
// which the first-level cache cannot hold: smaller ones stay in it from run to run. A line's
// floats, and the start of the line that holds p (over the level's `Ar`, as every body here).
constexpr size_t kAheadWeightFloats = 16 << 10;
constexpr size_t kAheadLineFloats = 16;
template <class Ar>
inline const float* aheadLine(const float* p) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63});
}

// Asks, in a deep reduction (kDeep), for the input line of value k that the next kPixels output
// pixels read, as these take value k's products. Each value of a deep reduction lies in another
// channel block's plane, dozens of lines far apart, each a long pass of products before the next
// pixels come back to it: the processor's own prefetch does not follow that many, and without
// this the projections of 144 channels to 24 at 56 x 56 waited on the shared cache for two thirds
// of their time under other programs' load. (Asking for the next pixels' lines all at once,
// before the products, left them waiting nearly as long: more requests than the cache holds in
// flight.) A short reduction reads few planes, which the processor follows, and has no issue slot
// to spare at the level without FMA, whose products take two instructions each: its kernels are
// instantiated without the requests.
template <int kPixels, int kStride, bool kDeep>
inline void prefetchNextPixels(const float* a) {
  if constexpr (kDeep) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 4 * kStride * kPixels), _MM_HINT_T0);
  }
}

// kPixels output pixels of a convolution over one channel block, read straight from its C4 input
// (see FewChannelConvolution), kStride input pixels apart, by kPairs pairs of output blocks, the
// lanes running over a pair's eight output channels: each input value of one k is a broadcast
// that feeds kPairs products, one with each pair's weights of that k. (A broadcast takes a
// floating-point pipe as the products do, so each feeds as many as the registers allow.) Every
// output starts from its bias and adds its products in increasing k, as the packed product does
// with the gathered input.
template <class Ar, int kPixels, int kPairs, int kStride, bool kDeep, bool kAhead = false>
__attribute__((noinline)) void fewChannelPairs(float* dst, size_t dstBlockStride, const float* src,
                                               const int32_t* offsets, size_t l, const float* W,
                                               const float* bias, __m256 lower, __m256 upper,
                                               const float* ahead = nullptr,
                                               const float* aheadEnd = nullptr) {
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
    prefetchNextPixels<kPixels, kStride, kDeep>(a);
    if constexpr (kAhead) {
      // The next group's weights (see aheadLine), never past their end.
#pragma GCC unroll 2
      for (int i = 0; i < (kPairs + 1) / 2 && ahead < aheadEnd; ++i, ahead += kAheadLineFloats) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
    }
    __m256 weights[kPairs];
#pragma GCC unroll 4
    for (int g = 0; g < kPairs; ++g) weights[g] = _mm256_loadu_ps(w + g * pairStride);
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) {
      const __m256 value = _mm256_broadcast_ss(a + 4 * kStride * p);
#pragma GCC unroll 4
      for (int g = 0; g < kPairs; ++g) acc[g][p] = Ar::madd(acc[g][p], value, weights[g]);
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
template <class Ar, int kPixels, int kStride, bool kDeep>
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
    prefetchNextPixels<kPixels, kStride, kDeep>(a);
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p) {
      acc[p] = Ar::madd(acc[p], _mm_broadcast_ss(a + 4 * kStride * p), w);
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < kPixels; ++p) {
    _mm_storeu_ps(dst + 4 * p, _mm_max_ps(_mm_min_ps(acc[p], upper), lower));
  }
}

template <class Ar, int kStride, bool kDeep>
void fewChannelRun(float* dst, size_t dstBlockStride, const float* src, size_t count,
                   const int32_t* offsets, size_t l, const float* W, size_t hBlocks,
                   const float* bias, const float* postParameters) {
  const float lowerValue = postParameters ? postParameters[2] : -FLT_MAX;
  const float upperValue = postParameters ? postParameters[3] : FLT_MAX;
  const __m256 lower = _mm256_set1_ps(lowerValue), upper = _mm256_set1_ps(upperValue);
  const size_t pairs = hBlocks / 2;
  const size_t whole = 4 * l * hBlocks;  // the weights' floats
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
    // With a deep reduction, the last whole tile of pixels asks for the next group's weights.
    const size_t last = kDeep && whole > kAheadWeightFloats && count >= kPixels
                            ? count - count % kPixels - kPixels
                            : count;
    for (; x + kPixels <= count; x += kPixels) {
      if (x == last) {
        const size_t from = std::min(whole, 8 * l * (g + kPairs));
        const size_t to = std::min(whole, 8 * l * (g + 2 * kPairs));
        fewChannelPairs<Ar, kPixels, kPairs, kStride, kDeep, true>(
            d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper,
            aheadLine<Ar>(W + from), W + to);
        continue;
      }
      fewChannelPairs<Ar, kPixels, kPairs, kStride, kDeep>(
          d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper);
    }
    byCount<kPixels - 1>(count - x, [&](auto rest) {
      fewChannelPairs<Ar, decltype(rest)::value, kPairs, kStride, kDeep>(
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
      fewChannelBlock<Ar, kPixels, kStride, kDeep>(d + 4 * x, src + 4 * kStride * x, offsets, l, w,
                                                   b, lower4, upper4);
    }
    byCount<kPixels - 1>(count - x, [&](auto rest) {
      fewChannelBlock<Ar, decltype(rest)::value, kStride, kDeep>(d + 4 * x, src + 4 * kStride * x,
                                                                 offsets, l, w, b, lower4, upper4);
    });
  }
}

template <class Ar>
bool fewChannelConvolution(float* dst, size_t dstBlockStride, const float* src, size_t count,
                           size_t stride, const int32_t* offsets, size_t l, const float* W,
                           size_t hBlocks, const float* bias, const float* postParameters) {
  switch (stride) {
    case 1:
      if (l > kPrefetchedDepth) {
        fewChannelRun<Ar, 1, true>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                   postParameters);
      } else {
        fewChannelRun<Ar, 1, false>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                    postParameters);
      }
      return true;
    case 2:
      fewChannelRun<Ar, 2, false>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                  postParameters);
      return true;
    default:
      return false;
  }
}

// The level's members of the product and the few-channel convolution.
template <class Ar>
TAVRO_INSTALL_ON_ANY_PROCESSOR void install(CoreFunctions& table, VectorKernels& vectors) {
  table.packedMatMul = &packedMatMul<Ar>;
  table.packedMatMulRemain = &packedMatMulRemain<Ar>;
  vectors.fewChannelConvolution = &fewChannelConvolution<Ar>;
}

}  // namespace Tavro::levels::product
