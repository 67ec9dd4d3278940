// The AVX-512 members: the packed product's panels on sixteen-lane registers, a whole 16-pixel row
// of A in one register and four channel blocks a tile, their weights broadcast from memory into
// the fused multiply-adds; a partial panel loads its pixels under a mask. The few-channel
// convolution holds four output blocks a register, a last group of fewer under a mask. The
// narrower tiles of the product's few pixels are the AVX2 level's bodies with fused multiply-add.
// Compiled with AVX-512 F, BW, DQ and VL enabled; called only on a processor and an operating
// system that run them.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cfloat>
#include <cstdint>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/one_channel.h"
#include "inference/tavro/compute/levels/packed_product.h"

namespace Tavro::levels {
namespace {

struct Fused512;

// The panel tile's lanes on sixteen-lane registers: sixteen sums of four blocks, a row of A and
// the weights' broadcasts, well within the 32 registers.
struct PanelLanes16 {
  using R = __m512;
  using Mask = __mmask16;
  static constexpr int kLanes = 16;
  static constexpr int kBlocks = 4;
  static Mask mask(size_t eSize, int) { return static_cast<Mask>((1u << eSize) - 1); }
  static R load(const float* p) { return _mm512_loadu_ps(p); }
  static R load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static R broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static R madd(R acc, R a, R b) { return _mm512_fmadd_ps(a, b, acc); }
  static R splat(float x) { return _mm512_set1_ps(x); }
  // The clamped sums of one block's four channels as 16 C4 pixels: within each 128-bit lane q
  // the four channels of pixels 4q to 4q + 3 are gathered, then the lanes are transposed.
  static void storeC4(float* c, const R r[4], R lower, R upper) {
    R v[4];
    for (int j = 0; j < 4; ++j) v[j] = _mm512_max_ps(_mm512_min_ps(r[j], upper), lower);
    const R t0 = _mm512_unpacklo_ps(v[0], v[1]), t1 = _mm512_unpackhi_ps(v[0], v[1]);
    const R t2 = _mm512_unpacklo_ps(v[2], v[3]), t3 = _mm512_unpackhi_ps(v[2], v[3]);
    // Lane q of p[i] is pixel 4q + i.
    const R p0 = _mm512_shuffle_ps(t0, t2, 0x44), p1 = _mm512_shuffle_ps(t0, t2, 0xEE);
    const R p2 = _mm512_shuffle_ps(t1, t3, 0x44), p3 = _mm512_shuffle_ps(t1, t3, 0xEE);
    const R u0 = _mm512_shuffle_f32x4(p0, p1, 0x44), u1 = _mm512_shuffle_f32x4(p2, p3, 0x44);
    const R u2 = _mm512_shuffle_f32x4(p0, p1, 0xEE), u3 = _mm512_shuffle_f32x4(p2, p3, 0xEE);
    _mm512_storeu_ps(c, _mm512_shuffle_f32x4(u0, u1, 0x88));
    _mm512_storeu_ps(c + 16, _mm512_shuffle_f32x4(u0, u1, 0xDD));
    _mm512_storeu_ps(c + 32, _mm512_shuffle_f32x4(u2, u3, 0x88));
    _mm512_storeu_ps(c + 48, _mm512_shuffle_f32x4(u2, u3, 0xDD));
  }
};

struct Fused512 {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
  using Panel = PanelLanes16;
};

// Every line of the next kPixels pixels' values (kStride input pixels apart) of one k, asked for
// ahead (see product::prefetchNextPixels).
template <int kPixels, int kStride>
inline void prefetchNextPixelLines(const float* a) {
  constexpr int kLines = (4 * kStride * kPixels + 15) / 16;
#pragma GCC unroll 4
  for (int i = 0; i < kLines; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 4 * kStride * kPixels + 16 * i), _MM_HINT_T0);
  }
}

// The few-channel convolution (FewChannelConvolution) on sixteen lanes: a group of four output
// blocks a register, lanes 8h to 8h + 7 pair 2q + h of the interleaved weights (blocks 4q + 2h and
// 4q + 2h + 1), so that lanes 4j to 4j + 3 are block 4q + j. kPixels output pixels, kStride input
// pixels apart, by kGroups groups: each input value of one k is a broadcast that feeds kGroups
// products, one with each group's weights of that k. The last group of a count of blocks that is
// not a multiple of four (kPartial) holds `lastBlocks` blocks, one to three: it loads only their
// weights, its other lanes computing on zeros, and stores only them. Every output starts from its
// bias and adds its products in increasing k, as the packed product does with the gathered input.
template <int kPixels, int kGroups, bool kPartial, int kStride, bool kDeep, bool kAhead = false>
__attribute__((noinline)) void fewChannelGroups(float* dst, size_t dstBlockStride, const float* src,
                                                const int32_t* offsets, size_t l, const float* W,
                                                const float* bias, size_t lastBlocks, __m512 lower,
                                                __m512 upper, const float* ahead = nullptr,
                                                const float* aheadEnd = nullptr) {
  constexpr int kLast = kGroups - 1, kFull = kPartial ? kLast : kGroups;
  const size_t groupStride = 16 * l;
  // The partial group's halves: the pair and the single block of three blocks, the pair of two,
  // the single block of one (four floats a k).
  const float* partLow = W + groupStride * kLast;
  const size_t partLowStep = lastBlocks == 1 ? 4 : 8;
  const __mmask16 partLowMask = lastBlocks == 1 ? 0x000F : 0x00FF;
  const __mmask16 partHighMask = lastBlocks == 3 ? 0x000F : 0;
  const float* partHigh = lastBlocks == 3 ? partLow + 8 * l : partLow;
  __m512 acc[kGroups][kPixels];
#pragma GCC unroll 4
  for (int q = 0; q < kGroups; ++q) {
    __m512 start = _mm512_setzero_ps();
    if (bias != nullptr) {
      start = kPartial && q == kLast
                  ? _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (4 * lastBlocks)) - 1),
                                          bias + 16 * q)
                  : _mm512_loadu_ps(bias + 16 * q);
    }
#pragma GCC unroll 16
    for (int p = 0; p < kPixels; ++p) acc[q][p] = start;
  }
  for (size_t k = 0; k < l; ++k) {
    const float* a = src + offsets[k];
    if constexpr (kDeep) prefetchNextPixelLines<kPixels, kStride>(a);
    if constexpr (kAhead) {
      // The next groups' weights, a line a group and k (see product::fewChannelPairs).
#pragma GCC unroll 4
      for (int i = 0; i < kGroups && ahead < aheadEnd; ++i, ahead += product::kAheadLineFloats) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
    }
    __m512 weights[kGroups];
#pragma GCC unroll 4
    for (int q = 0; q < kFull; ++q) {
      const float* w = W + groupStride * q + 8 * k;
      weights[q] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(w)),
                                      _mm256_loadu_ps(w + 8 * l), 1);
    }
    if constexpr (kPartial) {
      const __m512 low = _mm512_maskz_loadu_ps(partLowMask, partLow + partLowStep * k);
      const __m512 high = _mm512_maskz_loadu_ps(partHighMask, partHigh + 4 * k);
      weights[kLast] = _mm512_insertf32x8(low, _mm512_castps512_ps256(high), 1);
    }
#pragma GCC unroll 16
    for (int p = 0; p < kPixels; ++p) {
      const __m512 value = _mm512_set1_ps(a[4 * kStride * p]);
#pragma GCC unroll 4
      for (int q = 0; q < kGroups; ++q) acc[q][p] = _mm512_fmadd_ps(value, weights[q], acc[q][p]);
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < kGroups; ++q) {
    const size_t blocks = kPartial && q == kLast ? lastBlocks : 4;
    float* out = dst + 4 * q * dstBlockStride;
    auto clamped = [&](int p) { return _mm512_max_ps(_mm512_min_ps(acc[q][p], upper), lower); };
    // Four pixels' sums make one whole register of each block: their 128-bit lanes transposed.
#pragma GCC unroll 3
    for (int p = 0; p + 4 <= kPixels; p += 4) {
      const __m512 r0 = clamped(p), r1 = clamped(p + 1), r2 = clamped(p + 2), r3 = clamped(p + 3);
      const __m512 t0 = _mm512_shuffle_f32x4(r0, r1, 0x44), t1 = _mm512_shuffle_f32x4(r0, r1, 0xEE);
      const __m512 t2 = _mm512_shuffle_f32x4(r2, r3, 0x44), t3 = _mm512_shuffle_f32x4(r2, r3, 0xEE);
      _mm512_storeu_ps(out + 4 * p, _mm512_shuffle_f32x4(t0, t2, 0x88));
      if (blocks > 1)
        _mm512_storeu_ps(out + dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t0, t2, 0xDD));
      if (blocks > 2) {
        _mm512_storeu_ps(out + 2 * dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t1, t3, 0x88));
      }
      if (blocks > 3) {
        _mm512_storeu_ps(out + 3 * dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t1, t3, 0xDD));
      }
    }
#pragma GCC unroll 3
    for (int p = kPixels / 4 * 4; p < kPixels; ++p) {
      const __m512 r = clamped(p);
      _mm_storeu_ps(out + 4 * p, _mm512_castps512_ps128(r));
      if (blocks > 1) _mm_storeu_ps(out + dstBlockStride + 4 * p, _mm512_extractf32x4_ps(r, 1));
      if (blocks > 2) _mm_storeu_ps(out + 2 * dstBlockStride + 4 * p, _mm512_extractf32x4_ps(r, 2));
      if (blocks > 3) _mm_storeu_ps(out + 3 * dstBlockStride + 4 * p, _mm512_extractf32x4_ps(r, 3));
    }
  }
}

// fewChannelGroups for a run whose last group holds two blocks (eight outputs a pixel): its
// products go two pixels to a register, lanes 0 to 7 pixel 2i and lanes 8 to 15 pixel 2i + 1, so
// that none of its lanes computes on zeros. kFull whole groups before it go as in
// fewChannelGroups; kPixels is a multiple of four. A deep reduction (kDeep, the projections of many
// channels to 24 or 40) asks for the next pixels' values as fewChannelGroups does. Each output's
// sum is the same chain of products from its bias in increasing k, in another lane, so the values
// are the same bit for bit.
template <int kPixels, int kFull, int kStride, bool kDeep>
__attribute__((noinline)) void fewChannelHalfPairs(float* dst, size_t dstBlockStride,
                                                   const float* src, const int32_t* offsets,
                                                   size_t l, const float* W, const float* bias,
                                                   __m512 lower, __m512 upper) {
  static_assert(kPixels % 4 == 0, "the pairs are stored four pixels at a time");
  constexpr int kPairs = kPixels / 2;
  const size_t groupStride = 16 * l;
  const float* half = W + groupStride * kFull;  // eight floats a k
  constexpr __mmask16 kSecond = 0xFF00;
  __m512 acc[kFull > 0 ? kFull : 1][kPixels];
  __m512 pairs[kPairs];
#pragma GCC unroll 4
  for (int q = 0; q < kFull; ++q) {
    const __m512 start = bias != nullptr ? _mm512_loadu_ps(bias + 16 * q) : _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int p = 0; p < kPixels; ++p) acc[q][p] = start;
  }
  {
    const __m512 start = bias != nullptr
                             ? _mm512_broadcast_f32x8(_mm256_loadu_ps(bias + 16 * kFull))
                             : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int i = 0; i < kPairs; ++i) pairs[i] = start;
  }
  for (size_t k = 0; k < l; ++k) {
    const float* a = src + offsets[k];
    if constexpr (kDeep) prefetchNextPixelLines<kPixels, kStride>(a);
    __m512 weights[kFull > 0 ? kFull : 1];
#pragma GCC unroll 4
    for (int q = 0; q < kFull; ++q) {
      const float* w = W + groupStride * q + 8 * k;
      weights[q] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(w)),
                                      _mm256_loadu_ps(w + 8 * l), 1);
    }
    const __m512 halfWeights = _mm512_broadcast_f32x8(_mm256_loadu_ps(half + 8 * k));
#pragma GCC unroll 8
    for (int i = 0; i < kPairs; ++i) {
      const __m512 first = _mm512_set1_ps(a[4 * kStride * (2 * i)]);
      const __m512 second = _mm512_set1_ps(a[4 * kStride * (2 * i + 1)]);
#pragma GCC unroll 4
      for (int q = 0; q < kFull; ++q) {
        acc[q][2 * i] = _mm512_fmadd_ps(first, weights[q], acc[q][2 * i]);
        acc[q][2 * i + 1] = _mm512_fmadd_ps(second, weights[q], acc[q][2 * i + 1]);
      }
      pairs[i] = _mm512_fmadd_ps(_mm512_mask_mov_ps(first, kSecond, second), halfWeights, pairs[i]);
    }
  }
  auto clamp = [&](__m512 r) { return _mm512_max_ps(_mm512_min_ps(r, upper), lower); };
#pragma GCC unroll 4
  for (int q = 0; q < kFull; ++q) {
    float* out = dst + 4 * q * dstBlockStride;
#pragma GCC unroll 4
    for (int p = 0; p < kPixels; p += 4) {
      const __m512 r0 = clamp(acc[q][p]), r1 = clamp(acc[q][p + 1]);
      const __m512 r2 = clamp(acc[q][p + 2]), r3 = clamp(acc[q][p + 3]);
      const __m512 t0 = _mm512_shuffle_f32x4(r0, r1, 0x44), t1 = _mm512_shuffle_f32x4(r0, r1, 0xEE);
      const __m512 t2 = _mm512_shuffle_f32x4(r2, r3, 0x44), t3 = _mm512_shuffle_f32x4(r2, r3, 0xEE);
      _mm512_storeu_ps(out + 4 * p, _mm512_shuffle_f32x4(t0, t2, 0x88));
      _mm512_storeu_ps(out + dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t0, t2, 0xDD));
      _mm512_storeu_ps(out + 2 * dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t1, t3, 0x88));
      _mm512_storeu_ps(out + 3 * dstBlockStride + 4 * p, _mm512_shuffle_f32x4(t1, t3, 0xDD));
    }
  }
  // A pair's 128-bit lanes are the first block and the second of its first pixel, then of its
  // second: two pairs make four pixels of each block.
  float* out = dst + 4 * kFull * dstBlockStride;
#pragma GCC unroll 4
  for (int i = 0; i < kPairs; i += 2) {
    const __m512 r0 = clamp(pairs[i]), r1 = clamp(pairs[i + 1]);
    _mm512_storeu_ps(out + 8 * i, _mm512_shuffle_f32x4(r0, r1, 0x88));
    _mm512_storeu_ps(out + dstBlockStride + 8 * i, _mm512_shuffle_f32x4(r0, r1, 0xDD));
  }
}

// The channels of each tap of a window whose values lie as one input pixel's channels after
// another (value k = t x channels + c at offsets[t x channels] + c, each tap's first value at the
// start of a pixel): 1 to 4, else 0.
size_t tapChannels(const int32_t* offsets, size_t l) {
  size_t channels = 1;
  while (channels < 4 && channels < l && offsets[channels] == offsets[0] + int32_t(channels)) {
    ++channels;
  }
  if (l % channels != 0) return 0;
  for (size_t t = 0; t < l; t += channels) {
    if (offsets[t] % 4 != 0) return 0;
    for (size_t c = 1; c < channels; ++c) {
      if (offsets[t + c] != offsets[t] + int32_t(c)) return 0;
    }
  }
  return channels;
}

// fewChannelGroups for a run of a single group (one to four blocks, up to sixteen outputs a
// pixel) over taps of kChannels channels (tapChannels): a register holds one block's four outputs
// of four pixels, so that each value, taken from the four pixels' channels of its tap at once,
// feeds the kBlocks blocks' products, in place of one broadcast for every sixteen products (or,
// for a last group of fewer than four blocks, for fewer). Each output's sum is the same chain of
// products from its bias in increasing k, so the values are the same bit for bit; the output
// registers are whole C4 runs of four pixels of a block, and only the kBlocks blocks are stored. A
// deep reduction (kDeep) asks for the next pixels' values of each tap as fewChannelGroups does.
template <int kPixels, int kStride, int kChannels, int kBlocks, bool kDeep>
__attribute__((noinline)) void fewChannelQuads(float* dst, size_t dstBlockStride, const float* src,
                                               const int32_t* offsets, size_t l, const float* W,
                                               const float* bias, __m512 lower, __m512 upper) {
  static_assert(kPixels % 4 == 0, "four pixels a register");
  static_assert(kBlocks >= 1 && kBlocks <= 4, "one group");
  constexpr int kQuads = kPixels / 4;
  // Pixels 0 and 1 of the floats from the first, 2 and 3 of those from the twelfth on.
  const __m512i everyOther =
      _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 20, 21, 22, 23, 28, 29, 30, 31);
  // Block j's weights of k lie in pair j / 2 of the group, eight floats a k, its half j % 2; a
  // last block without a partner lies alone, four floats a k.
  auto weightsOf = [&](int j, size_t k) {
    const float* pair = W + 8 * l * static_cast<size_t>(j / 2);
    return (kBlocks % 2 == 1 && j == kBlocks - 1) ? pair + 4 * k : pair + 8 * k + 4 * (j % 2);
  };
  __m512 acc[kQuads][kBlocks];
#pragma GCC unroll 4
  for (int j = 0; j < kBlocks; ++j) {
    const __m512 start =
        bias != nullptr ? _mm512_broadcast_f32x4(_mm_loadu_ps(bias + 4 * j)) : _mm512_setzero_ps();
#pragma GCC unroll 4
    for (int q = 0; q < kQuads; ++q) acc[q][j] = start;
  }
  for (size_t t = 0; t < l; t += kChannels) {
    const float* a = src + offsets[t];
    if constexpr (kDeep) prefetchNextPixelLines<kPixels, kStride>(a);
    // Each quad's four pixels, all their channels, a 128-bit lane each: at stride 1 one load;
    // at stride 2 the first two pixels' floats and the last two's, none past the fourth pixel.
    __m512 pixels[kQuads];
#pragma GCC unroll 4
    for (int q = 0; q < kQuads; ++q) {
      const float* p = a + 4 * kStride * (4 * q);
      if constexpr (kStride == 1) {
        pixels[q] = _mm512_loadu_ps(p);
      } else {
        static_assert(kStride == 2, "strides 1 and 2");
        pixels[q] = _mm512_permutex2var_ps(_mm512_loadu_ps(p), everyOther, _mm512_loadu_ps(p + 12));
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < kChannels; ++c) {
      const size_t k = t + static_cast<size_t>(c);
      __m512 weights[kBlocks];
#pragma GCC unroll 4
      for (int j = 0; j < kBlocks; ++j)
        weights[j] = _mm512_broadcast_f32x4(_mm_loadu_ps(weightsOf(j, k)));
#pragma GCC unroll 4
      for (int q = 0; q < kQuads; ++q) {
        __m512 value;
        if (c == 0) value = _mm512_permute_ps(pixels[q], 0x00);
        if (c == 1) value = _mm512_permute_ps(pixels[q], 0x55);
        if (c == 2) value = _mm512_permute_ps(pixels[q], 0xAA);
        if (c == 3) value = _mm512_permute_ps(pixels[q], 0xFF);
#pragma GCC unroll 4
        for (int j = 0; j < kBlocks; ++j) acc[q][j] = _mm512_fmadd_ps(value, weights[j], acc[q][j]);
      }
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < kBlocks; ++j) {
#pragma GCC unroll 4
    for (int q = 0; q < kQuads; ++q) {
      _mm512_storeu_ps(dst + j * dstBlockStride + 16 * q,
                       _mm512_max_ps(_mm512_min_ps(acc[q][j], upper), lower));
    }
  }
}

// The lanes of the single-channel convolution (one_channel.h).
struct OneChannelLanes16 {
  using R = __m512;
  static constexpr size_t kLanes = 16;
  static R splat(float f) { return _mm512_set1_ps(f); }
  static R load(const float* p) { return _mm512_loadu_ps(p); }
  static R madd(R acc, R a, R b) { return _mm512_fmadd_ps(a, b, acc); }
  static R clamp(R r, R lower, R upper) { return _mm512_max_ps(_mm512_min_ps(r, upper), lower); }
  static void storeC4(float* p, R r, R fill, size_t n) {
    for (size_t q = 0; 4 * q < n; ++q) {
      const int i = static_cast<int>(4 * q);
      const __m512i index = _mm512_setr_epi32(i, i, i, i, i + 1, i + 1, i + 1, i + 1, i + 2, i + 2,
                                              i + 2, i + 2, i + 3, i + 3, i + 3, i + 3);
      const R pixels = _mm512_mask_permutexvar_ps(fill, 0x1111, index, r);
      const size_t floats = 4 * (n - 4 * q < 4 ? n - 4 * q : 4);
      _mm512_mask_storeu_ps(p + 16 * q, static_cast<__mmask16>((1u << floats) - 1), pixels);
    }
  }
  static void planes(float* p, size_t step, const float* c4) {
    // Channels 0 and 1, and 2 and 3, of pixels 0 to 7 and of 8 to 15, then their halves joined.
    const __m512i low = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i high =
        _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const R a0 = _mm512_loadu_ps(c4), a1 = _mm512_loadu_ps(c4 + 16);
    const R a2 = _mm512_loadu_ps(c4 + 32), a3 = _mm512_loadu_ps(c4 + 48);
    const R b0 = _mm512_permutex2var_ps(a0, low, a1), b1 = _mm512_permutex2var_ps(a0, high, a1);
    const R b2 = _mm512_permutex2var_ps(a2, low, a3), b3 = _mm512_permutex2var_ps(a2, high, a3);
    _mm512_storeu_ps(p, _mm512_shuffle_f32x4(b0, b2, 0x44));
    _mm512_storeu_ps(p + step, _mm512_shuffle_f32x4(b0, b2, 0xEE));
    _mm512_storeu_ps(p + 2 * step, _mm512_shuffle_f32x4(b1, b3, 0x44));
    _mm512_storeu_ps(p + 3 * step, _mm512_shuffle_f32x4(b1, b3, 0xEE));
  }
};

template <int kStride, bool kDeep>
void fewChannelRun16(float* dst, size_t dstBlockStride, const float* src, size_t count,
                     const int32_t* offsets, size_t l, const float* W, size_t hBlocks,
                     const float* bias, const float* postParameters) {
  const __m512 lower = _mm512_set1_ps(postParameters ? postParameters[2] : -FLT_MAX);
  const __m512 upper = _mm512_set1_ps(postParameters ? postParameters[3] : FLT_MAX);
  const size_t groups = (hBlocks + 3) / 4, lastBlocks = hBlocks - 4 * (groups - 1);
  const size_t whole = 4 * l * hBlocks;  // the weights' floats
  const size_t channels = tapChannels(offsets, l);
  size_t g = 0;
  // Three groups by eight pixels, and two by twelve or one by twelve where the run is a multiple
  // of twelve pixels (the direct product's runs), else two by eight or one by sixteen (the tiled
  // convolution's tiles of sixteen, which twelve would leave a tail of four): 24, 16 or 12 sums at
  // a time; by seven in place of eight as bySevens says below. Four groups go as two of two, not
  // three and one: a lone group's broadcasts feed only one product each.
  auto tile = [&](auto groupCount, auto pixelCount, auto partial) {
    constexpr int kGroups = decltype(groupCount)::value, kPixels = decltype(pixelCount)::value;
    constexpr bool kPartial = decltype(partial)::value;
    float* d = dst + 4 * g * dstBlockStride;
    const float* w = W + 16 * l * g;
    const float* b = bias ? bias + 16 * g : nullptr;
    size_t x = 0;
    // With a deep reduction, the last whole tile of pixels asks for the next groups' weights.
    const size_t last = kDeep && whole > product::kAheadWeightFloats && count >= kPixels
                            ? count - count % kPixels - kPixels
                            : count;
    if constexpr (kGroups == 1 && kPixels % 4 == 0) {
      auto quads = [&](auto channelCount, auto blockCount) {
        constexpr int kChannels = decltype(channelCount)::value;
        constexpr int kBlocks = decltype(blockCount)::value;
        // At least eight sums in flight: a group of fewer blocks takes more pixels a call, the
        // rest of the run as many as the other groups.
        constexpr int kWide = kPixels * kBlocks >= 32 ? kPixels : (32 / kBlocks + 3) / 4 * 4;
        for (; x + kWide <= count; x += kWide) {
          fewChannelQuads<kWide, kStride, kChannels, kBlocks, kDeep>(
              d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper);
        }
        if constexpr (kWide != kPixels) {
          for (; x + kPixels <= count; x += kPixels) {
            fewChannelQuads<kPixels, kStride, kChannels, kBlocks, kDeep>(
                d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper);
          }
        }
      };
      auto byChannels = [&](auto blockCount) {
        using std::integral_constant;
        if (channels == 3) quads(integral_constant<int, 3>{}, blockCount);
        if (channels == 4) quads(integral_constant<int, 4>{}, blockCount);
      };
      using std::integral_constant;
      if constexpr (!kPartial) {
        byChannels(integral_constant<int, 4>{});
      } else {
        if (lastBlocks == 1) byChannels(integral_constant<int, 1>{});
        if (lastBlocks == 2) byChannels(integral_constant<int, 2>{});
        if (lastBlocks == 3) byChannels(integral_constant<int, 3>{});
      }
    }
    // A deep reduction only behind whole groups, whose broadcasts also feed the pairs: alone, a
    // pair's two broadcasts and its blend for each multiply-add outweigh the lanes it saves (32
    // channels to 8 at 96 x 96 took 10 to 15 % longer).
    if constexpr (kPartial && (!kDeep || kGroups > 1) && kPixels % 4 == 0) {
      if (lastBlocks == 2) {
        // The tile that asks for the next groups' weights goes below.
        for (; x + kPixels <= count && x != last; x += kPixels) {
          fewChannelHalfPairs<kPixels, kGroups - 1, kStride, kDeep>(
              d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lower, upper);
        }
      }
    }
    for (; x + kPixels <= count; x += kPixels) {
      if (x == last) {
        const size_t from = std::min(whole, 16 * l * (g + kGroups));
        const size_t to = std::min(whole, 16 * l * (g + 2 * kGroups));
        fewChannelGroups<kPixels, kGroups, kPartial, kStride, kDeep, true>(
            d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lastBlocks, lower,
            upper, product::aheadLine<Fused512>(W + from), W + to);
        continue;
      }
      fewChannelGroups<kPixels, kGroups, kPartial, kStride, kDeep>(
          d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lastBlocks, lower,
          upper);
    }
    byCount<kPixels - 1>(count - x, [&](auto rest) {
      fewChannelGroups<decltype(rest)::value, kGroups, kPartial, kStride, kDeep>(
          d + 4 * x, dstBlockStride, src + 4 * kStride * x, offsets, l, w, b, lastBlocks, lower,
          upper);
    });
  };
  auto group = [&](auto groupCount, auto pixelCount) {
    constexpr int kGroups = decltype(groupCount)::value;
    if (g + kGroups == groups && lastBlocks != 4) {
      tile(groupCount, pixelCount, std::true_type{});
    } else {
      tile(groupCount, pixelCount, std::false_type{});
    }
    g += kGroups;
  };
  // A run of a multiple of seven pixels that eight would leave a tail of one or two (a 7 x 7
  // plane) goes by seven: the tail's few sums wait on each other's multiply-adds, where seven
  // pixels keep as many in flight as eight.
  const bool bySevens = count % 7 == 0 && (count % 8 == 1 || count % 8 == 2);
  using std::integral_constant;
  while (g + 3 <= groups && groups - g != 4) {
    if (bySevens) {
      group(integral_constant<int, 3>{}, integral_constant<int, 7>{});
    } else {
      group(integral_constant<int, 3>{}, integral_constant<int, 8>{});
    }
  }
  if (count % 12 == 0) {
    while (g + 2 <= groups) group(integral_constant<int, 2>{}, integral_constant<int, 12>{});
    if (g < groups) group(integral_constant<int, 1>{}, integral_constant<int, 12>{});
  } else if (bySevens) {
    while (g + 2 <= groups) group(integral_constant<int, 2>{}, integral_constant<int, 7>{});
    if (g < groups) group(integral_constant<int, 1>{}, integral_constant<int, 16>{});
  } else {
    while (g + 2 <= groups) group(integral_constant<int, 2>{}, integral_constant<int, 8>{});
    if (g < groups) group(integral_constant<int, 1>{}, integral_constant<int, 16>{});
  }
}

bool fewChannelConvolution16(float* dst, size_t dstBlockStride, const float* src, size_t count,
                             size_t stride, const int32_t* offsets, size_t l, const float* W,
                             size_t hBlocks, const float* bias, const float* postParameters) {
  switch (stride) {
    case 1:
      if (l > product::kPrefetchedDepth) {
        fewChannelRun16<1, true>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                 postParameters);
      } else {
        fewChannelRun16<1, false>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                  postParameters);
      }
      return true;
    case 2:
      fewChannelRun16<2, false>(dst, dstBlockStride, src, count, offsets, l, W, hBlocks, bias,
                                postParameters);
      return true;
    default:
      return false;
  }
}

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx512(CoreFunctions& table, VectorKernels& vectors) {
  product::install<Fused512>(table, vectors);
  table.packedMatMulPair = &product::packedMatMulPair<Fused512>;
  vectors.fewChannelConvolution = &fewChannelConvolution16;
  vectors.oneChannelRows = &one_channel::oneChannelRows<OneChannelLanes16>;
  vectors.planesFromC4 = &one_channel::planesFromC4<OneChannelLanes16>;
}

}  // namespace Tavro::levels
