// The lanes of the wide kernels (wide_kernels.h): eight floats on AVX registers and sixteen on
// AVX-512 ones, each with its masked tail, so that one kernel body serves both widths and its
// last partial register reads and writes only the values it owns. Every operation rounds once,
// lane by lane, as the four-lane types of vec4.h do.
//
// Both are templates over a tag that each level file defines in its unnamed namespace: their
// instantiations then stay that file's own, compiled with its instruction set, and the link can
// never keep one level's copy for another's. Included only by the level files (those of the
// compute tables and of the 3x3 depthwise kernels); Lanes16 exists only where AVX-512 F is
// enabled.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace Tavro::levels {

// A C4 pixel is four floats: a register holds kPixels of them.
inline constexpr int kC4 = 4;
// The bits of 1.0f, the float of exponent zero.
inline constexpr int32_t kOneBits = 0x3f800000;

template <class Tag>
struct Lanes8 {
  using R = __m256;
  static constexpr int kLanes = 8;
  static constexpr int kPixels = kLanes / kC4;

  static R load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, R v) { _mm256_storeu_ps(p, v); }
  // The first n floats, n < kLanes; the lanes after them are zero and nothing after is read. Half
  // a register (a C4 pixel) goes as one four-lane move, which the masked ones cost more than.
  static R loadFirst(const float* p, int n) {
    if (n == kLanes / 2) return _mm256_zextps128_ps256(_mm_loadu_ps(p));
    return _mm256_maskload_ps(p, mask(n));
  }
  // Writes only the first n floats, n < kLanes.
  static void storeFirst(float* p, int n, R v) {
    if (n == kLanes / 2) return _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    _mm256_maskstore_ps(p, mask(n), v);
  }
  static R splat(float x) { return _mm256_set1_ps(x); }
  static R zero() { return _mm256_setzero_ps(); }
  // The four floats at p in every pixel of the register.
  static R repeat4(const float* p) {
    return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
  }
  // Whether a register of pixels moved on from two neighbours in registers (shiftPixels) is
  // cheaper than a load of it that straddles two cache lines.
  static constexpr bool kShiftsPixels = false;
  // The register of pixels kShift to kShift + kPixels - 1 of the pixels of lo then hi
  // (0 < kShift < kPixels).
  template <int kShift>
  static R shiftPixels(R lo, R hi) {
    static_assert(kShift == 1);
    return _mm256_permute2f128_ps(lo, hi, 0x21);
  }
  // Pixel i of the register from pixels[i].
  static R gatherPixels(const float* const pixels[kPixels]) {
    return _mm256_loadu2_m128(pixels[1], pixels[0]);
  }
  // Pixel i of the register from p + i step.
  static R gatherStrided(const float* p, ptrdiff_t step) { return _mm256_loadu2_m128(p + step, p); }
  // Pixel i of the register to p + i step.
  static void scatterStrided(float* p, ptrdiff_t step, R v) { _mm256_storeu2_m128(p + step, p, v); }
  // values[i] in the four lanes of pixel i.
  static R perPixel(const float values[kPixels]) {
    return _mm256_set_m128(_mm_set1_ps(values[1]), _mm_set1_ps(values[0]));
  }

  // A stride-two window's taps: pixel i of `even` is pixel 2 i of p, of `odd` pixel 2 i + 1, the
  // pixels read no further than the last one they take (2 kPixels - 1). Each register is a
  // four-lane load and an insert of the other, which take the load and shuffle pipes the sums
  // leave free.
  static void everyOtherPixelPair(const float* p, R& even, R& odd) {
    even = _mm256_loadu2_m128(p + 2 * kC4, p);
    odd = _mm256_loadu2_m128(p + 3 * kC4, p + kC4);
  }
  // Pixel i of the register is pixel 2 i of p, read no further than pixel 2 kPixels - 2.
  static R everyOtherPixel(const float* p) { return _mm256_loadu2_m128(p + 2 * kC4, p); }
  // The first n (< kPixels) pixels of everyOtherPixel, reading only pixels 0 to 2 n - 2; the
  // others are zero.
  static R everyOtherPixelFirst(const float* p, int n) {
    (void)n;  // one: the only count below two pixels
    return _mm256_zextps128_ps256(_mm_loadu_ps(p));
  }

  // The four pixels at p picked by kPick, pixel i of the result being pixel kPick[i] of them, in
  // kC4 / kPixels registers (two here): each register's two picks as one load when they are
  // the same pixel, else a four-lane load and an insert.
  template <int kPick0, int kPick1, int kPick2, int kPick3>
  static void pickPixels(const float* p, R out[kC4 / kPixels]) {
    out[0] = pickTwo<kPick0, kPick1>(p);
    out[1] = pickTwo<kPick2, kPick3>(p);
  }

  // Four registers of C4 pixels in memory order regrouped by fours: pixel i of out[k] is pixel
  // 4 i + k of them.
  static void pixelsByFour(const R in[4], R out[4]) {
    out[0] = _mm256_permute2f128_ps(in[0], in[2], 0x20);
    out[1] = _mm256_permute2f128_ps(in[0], in[2], 0x31);
    out[2] = _mm256_permute2f128_ps(in[1], in[3], 0x20);
    out[3] = _mm256_permute2f128_ps(in[1], in[3], 0x31);
  }

  // The pixels of a and b in turn: a0 b0 a1 b1 into lo and hi.
  static void interleavePixels(R a, R b, R& lo, R& hi) {
    lo = _mm256_permute2f128_ps(a, b, 0x20);
    hi = _mm256_permute2f128_ps(a, b, 0x31);
  }

  // The even pixels of a then b into even, the odd ones into odd: from a0 a1 and b0 b1, a0 b0 and
  // a1 b1.
  static void evenOddPixels(R a, R b, R& even, R& odd) { interleavePixels(a, b, even, odd); }

  // Four channels of kLanes pixels, channel j in c[j], as kLanes C4 pixels in p[0] .. p[3] (in
  // memory order), and back.
  static void toC4(const R c[4], R p[4]) {
    const R t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
    const R t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
    // Pixel i in the low half and pixel i + 4 in the high half.
    const R p0 = _mm256_shuffle_ps(t0, t2, 0x44), p1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const R p2 = _mm256_shuffle_ps(t1, t3, 0x44), p3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    p[0] = _mm256_permute2f128_ps(p0, p1, 0x20);
    p[1] = _mm256_permute2f128_ps(p2, p3, 0x20);
    p[2] = _mm256_permute2f128_ps(p0, p1, 0x31);
    p[3] = _mm256_permute2f128_ps(p2, p3, 0x31);
  }
  static void fromC4(const R p[4], R c[4]) {
    // Pixel i in the low half and pixel i + 4 in the high half.
    const R a0 = _mm256_permute2f128_ps(p[0], p[2], 0x20);
    const R a1 = _mm256_permute2f128_ps(p[0], p[2], 0x31);
    const R a2 = _mm256_permute2f128_ps(p[1], p[3], 0x20);
    const R a3 = _mm256_permute2f128_ps(p[1], p[3], 0x31);
    const R t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
    const R t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
    c[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    c[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    c[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    c[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
  }

  // Truncation toward zero to 32-bit integers, their floats, and 2^k as the float of exponent k
  // (k within the exponent's range).
  using I = __m256i;
  static I truncate(R a) { return _mm256_cvttps_epi32(a); }
  static R toFloat(I k) { return _mm256_cvtepi32_ps(k); }
  static R powerOfTwo(I k) {
    // AVX has no 256-bit integer shift or add: the two halves go through SSE2.
    const __m128i one = _mm_set1_epi32(kOneBits);
    const __m128i low = _mm256_castsi256_si128(k), high = _mm256_extractf128_si256(k, 1);
    return _mm256_castsi256_ps(_mm256_setr_m128i(_mm_add_epi32(one, _mm_slli_epi32(low, 23)),
                                                 _mm_add_epi32(one, _mm_slli_epi32(high, 23))));
  }

  static R add(R a, R b) { return _mm256_add_ps(a, b); }
  static R sub(R a, R b) { return _mm256_sub_ps(a, b); }
  static R mul(R a, R b) { return _mm256_mul_ps(a, b); }
  static R div(R a, R b) { return _mm256_div_ps(a, b); }
  // The operand order of vec4.h: with a NaN in either operand the second one is the result.
  static R min(R a, R b) { return _mm256_min_ps(a, b); }
  static R max(R a, R b) { return _mm256_max_ps(a, b); }
  // Lanes where m is below zero take a, the others b; NaN is never below zero.
  static R selectNegative(R m, R a, R b) {
    return select(_mm256_cmp_ps(m, _mm256_setzero_ps(), _CMP_LT_OQ), a, b);
  }
  // Lanes where x <= y take a, the others b; a NaN in x or y takes b.
  static R selectAtMost(R x, R y, R a, R b) {
    return select(_mm256_cmp_ps(x, y, _CMP_LE_OQ), a, b);
  }

 private:
  // Bitwise: the compiler takes a blend on AVX for a branch per lane.
  static R select(R mask, R a, R b) {
    return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
  }
  template <int kLow, int kHigh>
  static R pickTwo(const float* p) {
    if constexpr (kLow == kHigh) return repeat4(p + kC4 * kLow);
    return _mm256_loadu2_m128(p + kC4 * kHigh, p + kC4 * kLow);
  }
  // Lanes 0 .. n - 1 set: kLanes - n entries on in a row of ones then zeros.
  static constexpr int32_t kMaskRow[2 * kLanes] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                   0,  0,  0,  0,  0,  0,  0,  0};
  static __m256i mask(int n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskRow + kLanes - n));
  }
};

#if defined(__AVX512F__)
template <class Tag>
struct Lanes16 {
  using R = __m512;
  static constexpr int kLanes = 16;
  static constexpr int kPixels = kLanes / kC4;

  static R load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, R v) { _mm512_storeu_ps(p, v); }
  static R loadFirst(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void storeFirst(float* p, int n, R v) { _mm512_mask_storeu_ps(p, mask(n), v); }
  static R splat(float x) { return _mm512_set1_ps(x); }
  static R zero() { return _mm512_setzero_ps(); }
  static R repeat4(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }
  static constexpr bool kShiftsPixels = true;
  template <int kShift>
  static R shiftPixels(R lo, R hi) {
    static_assert(kShift > 0 && kShift < kPixels);
    return _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(hi), _mm512_castps_si512(lo), kC4 * kShift));
  }
  static R gatherPixels(const float* const pixels[kPixels]) {
    R r = _mm512_castps128_ps512(_mm_loadu_ps(pixels[0]));
    r = _mm512_insertf32x4(r, _mm_loadu_ps(pixels[1]), 1);
    r = _mm512_insertf32x4(r, _mm_loadu_ps(pixels[2]), 2);
    return _mm512_insertf32x4(r, _mm_loadu_ps(pixels[3]), 3);
  }
  static R gatherStrided(const float* p, ptrdiff_t step) {
    R r = _mm512_castps128_ps512(_mm_loadu_ps(p));
    r = _mm512_insertf32x4(r, _mm_loadu_ps(p + step), 1);
    r = _mm512_insertf32x4(r, _mm_loadu_ps(p + 2 * step), 2);
    return _mm512_insertf32x4(r, _mm_loadu_ps(p + 3 * step), 3);
  }
  static void scatterStrided(float* p, ptrdiff_t step, R v) {
    _mm_storeu_ps(p, _mm512_castps512_ps128(v));
    _mm_storeu_ps(p + step, _mm512_extractf32x4_ps(v, 1));
    _mm_storeu_ps(p + 2 * step, _mm512_extractf32x4_ps(v, 2));
    _mm_storeu_ps(p + 3 * step, _mm512_extractf32x4_ps(v, 3));
  }
  static R perPixel(const float values[kPixels]) {
    const __m512i spread = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    return _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(values)));
  }

  // Two loads of four pixels each, their even pixels and their odd ones: a shuffle a register.
  // The second load takes only the pixels used (to 2 kPixels - 1, or 2 kPixels - 2 for the even
  // pixels alone).
  static void everyOtherPixelPair(const float* p, R& even, R& odd) {
    evenOddPixels(load(p), load(p + kLanes), even, odd);
  }
  static R everyOtherPixel(const float* p) {
    constexpr int kEven = 0x88;
    return _mm512_shuffle_f32x4(load(p), loadFirst(p + kLanes, kLanes - kC4), kEven);
  }
  static R everyOtherPixelFirst(const float* p, int n) {
    constexpr int kEven = 0x88;
    // Pixels 0 to 2 n - 2, the first load's and the rest of them in the second's; the pixels
    // after them read as zeros, so the lanes after pixel n - 1 are zero.
    const int floats = kC4 * (2 * n - 1);
    const R low = floats >= kLanes ? load(p) : loadFirst(p, floats);
    const R high = floats > kLanes ? loadFirst(p + kLanes, floats - kLanes) : zero();
    return _mm512_shuffle_f32x4(low, high, kEven);
  }

  // One load and one shuffle.
  template <int kPick0, int kPick1, int kPick2, int kPick3>
  static void pickPixels(const float* p, R out[kC4 / kPixels]) {
    constexpr int kOrder = kPick0 | kPick1 << 2 | kPick2 << 4 | kPick3 << 6;
    const R four = load(p);
    out[0] = _mm512_shuffle_f32x4(four, four, kOrder);
  }

  static void pixelsByFour(const R in[4], R out[4]) {
    // Pixels 0 1 4 5, 2 3 6 7, 8 9 12 13 and 10 11 14 15, then every other one of two of them.
    constexpr int kLowHalves = 0x44, kHighHalves = 0xEE, kEven = 0x88, kOdd = 0xDD;
    const R t0 = _mm512_shuffle_f32x4(in[0], in[1], kLowHalves);
    const R t1 = _mm512_shuffle_f32x4(in[0], in[1], kHighHalves);
    const R t2 = _mm512_shuffle_f32x4(in[2], in[3], kLowHalves);
    const R t3 = _mm512_shuffle_f32x4(in[2], in[3], kHighHalves);
    out[0] = _mm512_shuffle_f32x4(t0, t2, kEven);
    out[1] = _mm512_shuffle_f32x4(t0, t2, kOdd);
    out[2] = _mm512_shuffle_f32x4(t1, t3, kEven);
    out[3] = _mm512_shuffle_f32x4(t1, t3, kOdd);
  }

  static void interleavePixels(R a, R b, R& lo, R& hi) {
    // a0 a1 b0 b1 and a2 a3 b2 b3, then their middle pixels swapped.
    constexpr int kLowHalves = 0x44, kHighHalves = 0xEE, kMiddleSwapped = 0xD8;
    const R low = _mm512_shuffle_f32x4(a, b, kLowHalves);
    const R high = _mm512_shuffle_f32x4(a, b, kHighHalves);
    lo = _mm512_shuffle_f32x4(low, low, kMiddleSwapped);
    hi = _mm512_shuffle_f32x4(high, high, kMiddleSwapped);
  }

  static void evenOddPixels(R a, R b, R& even, R& odd) {
    constexpr int kEven = 0x88, kOdd = 0xDD;
    even = _mm512_shuffle_f32x4(a, b, kEven);
    odd = _mm512_shuffle_f32x4(a, b, kOdd);
  }

  static void toC4(const R c[4], R p[4]) {
    const R t0 = _mm512_unpacklo_ps(c[0], c[1]), t1 = _mm512_unpackhi_ps(c[0], c[1]);
    const R t2 = _mm512_unpacklo_ps(c[2], c[3]), t3 = _mm512_unpackhi_ps(c[2], c[3]);
    // Lane q of p_i is pixel 4 q + i.
    const R p0 = _mm512_shuffle_ps(t0, t2, 0x44), p1 = _mm512_shuffle_ps(t0, t2, 0xEE);
    const R p2 = _mm512_shuffle_ps(t1, t3, 0x44), p3 = _mm512_shuffle_ps(t1, t3, 0xEE);
    const R u0 = _mm512_shuffle_f32x4(p0, p1, 0x44), u1 = _mm512_shuffle_f32x4(p2, p3, 0x44);
    const R u2 = _mm512_shuffle_f32x4(p0, p1, 0xEE), u3 = _mm512_shuffle_f32x4(p2, p3, 0xEE);
    p[0] = _mm512_shuffle_f32x4(u0, u1, 0x88);
    p[1] = _mm512_shuffle_f32x4(u0, u1, 0xDD);
    p[2] = _mm512_shuffle_f32x4(u2, u3, 0x88);
    p[3] = _mm512_shuffle_f32x4(u2, u3, 0xDD);
  }
  static void fromC4(const R p[4], R c[4]) {
    // Pixels 0 2 4 6, 1 3 5 7, 8 10 12 14 and 9 11 13 15, then lane q of a_i pixel 4 q + i.
    const R v0 = _mm512_shuffle_f32x4(p[0], p[1], 0x88),
            v1 = _mm512_shuffle_f32x4(p[0], p[1], 0xDD);
    const R v2 = _mm512_shuffle_f32x4(p[2], p[3], 0x88),
            v3 = _mm512_shuffle_f32x4(p[2], p[3], 0xDD);
    const R a0 = _mm512_shuffle_f32x4(v0, v2, 0x88), a1 = _mm512_shuffle_f32x4(v1, v3, 0x88);
    const R a2 = _mm512_shuffle_f32x4(v0, v2, 0xDD), a3 = _mm512_shuffle_f32x4(v1, v3, 0xDD);
    const R t0 = _mm512_unpacklo_ps(a0, a1), t1 = _mm512_unpackhi_ps(a0, a1);
    const R t2 = _mm512_unpacklo_ps(a2, a3), t3 = _mm512_unpackhi_ps(a2, a3);
    c[0] = _mm512_shuffle_ps(t0, t2, 0x44);
    c[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
    c[2] = _mm512_shuffle_ps(t1, t3, 0x44);
    c[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
  }

  using I = __m512i;
  static I truncate(R a) { return _mm512_cvttps_epi32(a); }
  static R toFloat(I k) { return _mm512_cvtepi32_ps(k); }
  static R powerOfTwo(I k) {
    return _mm512_castsi512_ps(
        _mm512_add_epi32(_mm512_set1_epi32(kOneBits), _mm512_slli_epi32(k, 23)));
  }

  static R add(R a, R b) { return _mm512_add_ps(a, b); }
  static R sub(R a, R b) { return _mm512_sub_ps(a, b); }
  static R mul(R a, R b) { return _mm512_mul_ps(a, b); }
  static R div(R a, R b) { return _mm512_div_ps(a, b); }
  static R min(R a, R b) { return _mm512_min_ps(a, b); }
  static R max(R a, R b) { return _mm512_max_ps(a, b); }
  static R selectNegative(R m, R a, R b) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(m, _mm512_setzero_ps(), _CMP_LT_OQ), b, a);
  }
  static R selectAtMost(R x, R y, R a, R b) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, y, _CMP_LE_OQ), b, a);
  }

 private:
  static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1); }
};
#endif

}  // namespace Tavro::levels
