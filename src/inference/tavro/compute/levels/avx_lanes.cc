// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise kernels over
// eight values, the per-channel kernels and the depthwise line with two neighbouring pixels of one
// channel block per register (at stride two, for windows three or five wide, each made of two
// four-lane loads; one per four-lane register at the other strides), the exponential's blocks of
// eight, the planar and C4 layout moves eight pixels at a time and max pooling two outputs a
// register. Without fused multiply-add, and every pixel summed over the window in the order of the
// four-lane twin, so each lane rounds as the twin's does. Compiled with AVX enabled; called only on
// a processor that has it. Only templates over the eight-lane type and functions of this file's own
// are instantiated here: an inline function shared with the other levels, compiled here, could
// stand in for theirs.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/vec8_avx.h"

namespace Tavro::levels {
namespace {

using simd::AvxVec8;

// 2 kRegisters output pixels of kRows lines from x on, their windows side by side, as kRegisters
// registers of two neighbouring pixels per line, and with kOdd one pixel more alone in both halves
// of a last register: independent sums, so that the additions of one tap do not wait on one
// another. Every sum adds its taps in the window's order.
template <size_t kRegisters, bool kOdd = false, size_t kRows = 1>
inline void depthwisePixels(float* out, const float* row, const float* weight, size_t x,
                            size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                            size_t dilateYStep, size_t srcHStep = 0, size_t dstHStep = 0) {
  constexpr size_t kSums = kRegisters + (kOdd ? 1 : 0);
  AvxVec8 acc[kRows][kSums];
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t j = 0; j < kSums; ++j) acc[r][j] = AvxVec8::zero();
  }
  const auto source = [&](size_t r, size_t fy, size_t fx) {
    return row + r * srcHStep + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
  };
  for (size_t fy = 0; fy < fh; ++fy) {
    for (size_t fx = 0; fx < fw; ++fx) {
      const AvxVec8 w = AvxVec8::repeat4(weight + (fy * fw + fx) * 4);
      for (size_t r = 0; r < kRows; ++r) {
        const float* s = source(r, fy, fx);
        for (size_t j = 0; j < kRegisters; ++j) {
          acc[r][j] = acc[r][j] + AvxVec8::load(s + 2 * j * srcWStep) * w;
        }
        if constexpr (kOdd) {
          const float* single = s + 2 * kRegisters * srcWStep;
          acc[r][kRegisters] = acc[r][kRegisters] + AvxVec8::loadHalves(single, single) * w;
        }
      }
    }
  }
  for (size_t r = 0; r < kRows; ++r) {
    float* line = out + r * dstHStep;
    for (size_t j = 0; j < kRegisters; ++j) acc[r][j].store(line + 4 * (x + 2 * j));
    if constexpr (kOdd) acc[r][kRegisters].storeLow(line + 4 * (x + 2 * kRegisters));
  }
}

// The last seven or fewer pixels of kRows lines from x on in one pass, their pairs and an odd one
// side by side.
template <size_t kRows>
inline void depthwiseTail(float* out, const float* row, const float* weight, size_t x, size_t count,
                          size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                          size_t dilateYStep, size_t srcHStep, size_t dstHStep) {
  const auto tail = [&](auto pairs, auto odd) {
    depthwisePixels<decltype(pairs)::value, decltype(odd)::value, kRows>(
        out, row, weight, x, srcWStep, fw, fh, dilateXStep, dilateYStep, srcHStep, dstHStep);
  };
  using std::integral_constant;
  using Even = std::false_type;
  using Odd = std::true_type;
  switch (count) {
    case 1:
      tail(integral_constant<size_t, 0>{}, Odd{});
      break;
    case 2:
      tail(integral_constant<size_t, 1>{}, Even{});
      break;
    case 3:
      tail(integral_constant<size_t, 1>{}, Odd{});
      break;
    case 4:
      tail(integral_constant<size_t, 2>{}, Even{});
      break;
    case 5:
      tail(integral_constant<size_t, 2>{}, Odd{});
      break;
    case 6:
      tail(integral_constant<size_t, 3>{}, Even{});
      break;
    case 7:
      tail(integral_constant<size_t, 3>{}, Odd{});
      break;
    default:
      break;
  }
}

// Sixteen output pixels at a time as eight registers of two, then eight, then the last seven or
// fewer in one pass. A line narrower than sixteen pixels runs beside the next line, two lines'
// sums side by side, since the sums of a narrow line alone would wait on one another.
void depthwiseLine(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                   size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                   size_t srcHStep, size_t dstHStep) {
  // Taken for neighbouring windows only: a step the compiler knows leaves the registers that the
  // offsets of a group's loads would take to the sums.
  (void)srcWStep;
  constexpr size_t kStep = 4;  // one C4 pixel
  size_t y = 0;
  if (width < 16) {
    for (; y + 2 <= height; y += 2) {
      const float* row = src + y * srcHStep;
      float* out = dst + y * dstHStep;
      size_t x = 0;
      if (width >= 8) {
        depthwisePixels<4, false, 2>(out, row, weight, x, kStep, fw, fh, dilateXStep, dilateYStep,
                                     srcHStep, dstHStep);
        x += 8;
      }
      depthwiseTail<2>(out, row, weight, x, width - x, kStep, fw, fh, dilateXStep, dilateYStep,
                       srcHStep, dstHStep);
    }
  }
  for (; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
      depthwisePixels<8>(out, row, weight, x, kStep, fw, fh, dilateXStep, dilateYStep);
    }
    if (x + 8 <= width) {
      depthwisePixels<4>(out, row, weight, x, kStep, fw, fh, dilateXStep, dilateYStep);
      x += 8;
    }
    depthwiseTail<1>(out, row, weight, x, width - x, kStep, fw, fh, dilateXStep, dilateYStep, 0, 0);
  }
}

// kPixels output pixels from `out` on, one per four-lane register, their windows kStep floats
// apart (0: srcWStep): the pixels of a register that are not side by side in memory would take a
// lane-crossing shuffle or insert each, dearer than the product they feed. Each sum adds its taps
// in the window's order from zero, as the twin's.
template <int kPixels, size_t kStep>
__attribute__((noinline)) void depthwiseFour(float* out, const float* row, const float* weight,
                                             size_t srcWStep, size_t fw, size_t fh,
                                             size_t dilateXStep, size_t dilateYStep) {
  const size_t step = kStep != 0 ? kStep : srcWStep;
  __m128 acc[kPixels];
#pragma GCC unroll 12
  for (int p = 0; p < kPixels; ++p) acc[p] = _mm_setzero_ps();
  for (size_t fy = 0; fy < fh; ++fy) {
    const float* tapRow = row + fy * dilateYStep;
    const float* w = weight + fy * fw * 4;
    for (size_t fx = 0; fx < fw; ++fx) {
      const __m128 tapWeight = _mm_loadu_ps(w + 4 * fx);
      const float* tap = tapRow + fx * dilateXStep;
#pragma GCC unroll 12
      for (int p = 0; p < kPixels; ++p) {
        acc[p] = _mm_add_ps(acc[p], _mm_mul_ps(_mm_loadu_ps(tap + p * step), tapWeight));
      }
    }
  }
#pragma GCC unroll 12
  for (int p = 0; p < kPixels; ++p) _mm_storeu_ps(out + 4 * p, acc[p]);
}

// The line of windows that are not side by side, twelve pixels at a time.
template <size_t kStep>
void depthwiseFourLine(float* dst, const float* src, const float* weight, size_t width,
                       size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                       size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr int kPixels = 12;
  for (size_t y = 0; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + kPixels <= width; x += kPixels) {
      depthwiseFour<kPixels, kStep>(out + 4 * x, row + x * srcWStep, weight, srcWStep, fw, fh,
                                    dilateXStep, dilateYStep);
    }
    byCount<kPixels - 1>(width - x, [&](auto rest) {
      depthwiseFour<decltype(rest)::value, kStep>(out + 4 * x, row + x * srcWStep, weight, srcWStep,
                                                  fw, fh, dilateXStep, dilateYStep);
    });
  }
}

// kPairs pairs of neighbouring output pixels at stride two, kWidth taps wide, from `out` on, and
// with kOdd one pixel more alone in both halves of a last register. The two pixels a tap reads for
// a pair lie two pixels apart: each input pixel of a window row is loaded once into a four-lane
// register, and a tap's register of the pair is made of two of them by an insert, which takes a
// pipe the sums leave free. Each sum adds its taps in the window's order from zero, as the twin's.
template <int kWidth, int kPairs, bool kOdd>
__attribute__((noinline)) void depthwisePairsStrideTwo(float* out, const float* row,
                                                       const float* weight, size_t fh,
                                                       size_t dilateYStep) {
  constexpr int kSums = kPairs + (kOdd ? 1 : 0);
  __m256 acc[kSums];
#pragma GCC unroll 8
  for (int p = 0; p < kSums; ++p) acc[p] = _mm256_setzero_ps();
  for (size_t fy = 0; fy < fh; ++fy) {
    const float* tapRow = row + fy * dilateYStep;
    __m256 w[kWidth];
#pragma GCC unroll 8
    for (int fx = 0; fx < kWidth; ++fx) {
      w[fx] = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(weight + (fy * kWidth + fx) * 4));
    }
    // Pixel i of the row from the first pair's window on. Pair p's windows take pixels 4p to
    // 4p + kWidth + 1, of which those before 4 (p - 1) + kWidth + 2 the pair before loaded; the
    // odd pixel's window takes 4p to 4p + kWidth - 1.
    __m128 pixel[4 * kSums + kWidth + 2];
#pragma GCC unroll 8
    for (int p = 0; p < kSums; ++p) {
      const bool single = kOdd && p == kPairs;
      const int from = p == 0 ? 0 : 4 * (p - 1) + kWidth + 2;
      const int last = single ? 4 * p + kWidth - 1 : 4 * p + kWidth + 1;
#pragma GCC unroll 8
      for (int i = from; i <= last; ++i) {
        pixel[i] = _mm_loadu_ps(tapRow + 4 * i);
        // Loaded once into a register: folded into the inserts, each would be loaded twice.
        asm("" : "+x"(pixel[i]));
      }
#pragma GCC unroll 8
      for (int fx = 0; fx < kWidth; ++fx) {
        const __m128 second = single ? pixel[4 * p + fx] : pixel[4 * p + fx + 2];
        const __m256 pixels =
            _mm256_insertf128_ps(_mm256_castps128_ps256(pixel[4 * p + fx]), second, 1);
        acc[p] = _mm256_add_ps(acc[p], _mm256_mul_ps(pixels, w[fx]));
      }
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) _mm256_storeu_ps(out + 8 * p, acc[p]);
  if constexpr (kOdd) _mm_storeu_ps(out + 8 * kPairs, _mm256_castps256_ps128(acc[kPairs]));
}

// A line at stride two of a window kWidth wide, without dilation across: kPairs pairs at a time,
// then the pairs left and an odd last pixel together.
template <int kWidth, int kPairs>
void depthwiseStrideTwoLine(float* dst, const float* src, const float* weight, size_t width,
                            size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                            size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  (void)srcWStep, (void)fw, (void)dilateXStep;
  constexpr size_t kPixelStep = 8;  // two C4 pixels
  for (size_t y = 0; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + 2 * kPairs <= width; x += 2 * kPairs) {
      depthwisePairsStrideTwo<kWidth, kPairs, false>(out + 4 * x, row + x * kPixelStep, weight, fh,
                                                     dilateYStep);
    }
    // The 2 kPairs - 1 or fewer pixels left: their pairs, and the odd one with them.
    byCount<2 * kPairs - 1>(width - x, [&](auto rest) {
      constexpr int kRest = decltype(rest)::value;
      depthwisePairsStrideTwo<kWidth, kRest / 2, kRest % 2 == 1>(out + 4 * x, row + x * kPixelStep,
                                                                 weight, fh, dilateYStep);
    });
  }
}

void convDepthwiseLine(float* dst, const float* src, const float* weight, size_t width,
                       size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                       size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr size_t kPixel = 4;  // one C4 pixel
  auto line = depthwiseFourLine<0>;
  if (srcWStep == kPixel) line = depthwiseLine;
  if (srcWStep == 2 * kPixel) line = depthwiseFourLine<2 * kPixel>;
  // Three- and five-tap windows at stride two go by pairs, six and four at a time: as many sums as
  // keep the additions from waiting on one another, within the registers beside the row's pixels
  // and weights. Five taps leave room for fewer sums, which on a line shorter than 16 wait on one
  // another longer than the pixel-a-register line's.
  if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 3) {
    line = depthwiseStrideTwoLine<3, 6>;
  }
  if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 5 && width >= 16) {
    line = depthwiseStrideTwoLine<5, 4>;
  }
  line(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
       dstHStep);
}

// Two pixels of a C4 plane per register, the last odd one in both halves; f(v) gives a pixel
// pair's result.
template <class F>
inline void pixelPairs(float* out, const float* in, size_t planeSize, F f) {
  size_t x = 0;
  for (; x + 2 <= planeSize; x += 2) f(AvxVec8::load(in + 4 * x)).store(out + 4 * x);
  if (x < planeSize) f(AvxVec8::loadHalves(in + 4 * x, in + 4 * x)).storeLow(out + 4 * x);
}

void scaleAndBiasC4(float* dst, const float* src, const float* bias, const float* scale,
                    size_t planeSize, size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const AvxVec8 s = AvxVec8::repeat4(scale + 4 * z), b = AvxVec8::repeat4(bias + 4 * z);
    pixelPairs(dst + z * planeSize * 4, src + z * planeSize * 4, planeSize,
               [&](AvxVec8 v) { return v * s + b; });
  }
}

void preluC4(float* dst, const float* src, const float* slope, size_t planeSize,
             size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const AvxVec8 s = AvxVec8::repeat4(slope + 4 * z);
    pixelPairs(dst + z * planeSize * 4, src + z * planeSize * 4, planeSize,
               [&](AvxVec8 v) { return selectNegative(v, v * s, v); });
  }
}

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

// Max pooling of a C4 plane with two neighbouring outputs a register. Every lane takes the
// maximum of its window in the window's order, starting from the four-lane twin's start value
// and with the window's value as the first operand, so that NaN and signed zeros come out as
// there; a window that reaches beyond the input reads the nearest edge pixels, as there.
constexpr float kMaxPoolStart = -16777216.0f;

// One output, each window position clamped into the input.
inline void maxPoolPixel(const float* src, int32_t iw, int32_t ih, float* out, int32_t sx,
                         int32_t sy, int32_t kw, int32_t kh) {
  __m128 best = _mm_set1_ps(kMaxPoolStart);
  for (int32_t fy = 0; fy < kh; ++fy) {
    const int32_t y = sy + fy < 0 ? 0 : (sy + fy >= ih ? ih - 1 : sy + fy);
    for (int32_t fx = 0; fx < kw; ++fx) {
      const int32_t x = sx + fx < 0 ? 0 : (sx + fx >= iw ? iw - 1 : sx + fx);
      best = _mm_max_ps(_mm_loadu_ps(src + 4 * (y * iw + x)), best);
    }
  }
  _mm_storeu_ps(out, best);
}

// 2 kRegisters outputs whose windows lie in the input, the first window at `window`. A window
// two wide at stride two reads the four pixels of two outputs' line as two loads, whose halves
// regroup into each tap's pair; at any other width and stride each tap is two four-lane loads.
template <int kRegisters>
inline void maxPoolRun(const float* window, int32_t iw, int32_t kw, int32_t kh, int32_t sw,
                       float* out) {
  __m256 best[kRegisters];
  for (int r = 0; r < kRegisters; ++r) best[r] = _mm256_set1_ps(kMaxPoolStart);
  if (kw == 2 && sw == 2) {
    for (int32_t fy = 0; fy < kh; ++fy) {
      const float* row = window + 4 * fy * iw;
      for (int r = 0; r < kRegisters; ++r) {
        const __m256 near = _mm256_loadu_ps(row + 16 * r);
        const __m256 far = _mm256_loadu_ps(row + 16 * r + 8);
        best[r] = _mm256_max_ps(_mm256_permute2f128_ps(near, far, 0x20), best[r]);
        best[r] = _mm256_max_ps(_mm256_permute2f128_ps(near, far, 0x31), best[r]);
      }
    }
  } else {
    for (int32_t fy = 0; fy < kh; ++fy) {
      const float* row = window + 4 * fy * iw;
      for (int32_t fx = 0; fx < kw; ++fx) {
        for (int r = 0; r < kRegisters; ++r) {
          const float* first = row + 4 * (2 * r * sw + fx);
          best[r] = _mm256_max_ps(_mm256_loadu2_m128(first + 4 * sw, first), best[r]);
        }
      }
    }
  }
  for (int r = 0; r < kRegisters; ++r) _mm256_storeu_ps(out + 8 * r, best[r]);
}

void maxPoolC4(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
               int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
               int32_t padH) {
  if (iw <= 0 || ih <= 0) {
    for (int32_t i = 0; i < ow * oh; ++i) _mm_storeu_ps(dst + 4 * i, _mm_set1_ps(kMaxPoolStart));
    return;
  }
  // The outputs first to last whose windows lie in the input's width.
  int32_t first = 0;
  while (first < ow && first * strideW - padW < 0) ++first;
  int32_t end = ow;
  while (end > first && (end - 1) * strideW - padW + kw > iw) --end;
  const bool runs = kw > 0 && kh > 0 && strideW > 0;
  for (int32_t oy = 0; oy < oh; ++oy) {
    const int32_t sy = oy * strideH - padH;
    float* line = dst + 4 * oy * ow;
    const bool inside = runs && sy >= 0 && sy + kh <= ih;
    int32_t ox = 0;
    for (; ox < (inside ? first : ow); ++ox) {
      maxPoolPixel(src, iw, ih, line + 4 * ox, ox * strideW - padW, sy, kw, kh);
    }
    if (!inside) continue;
    const float* row = src + 4 * sy * iw;
    for (; ox + 8 <= end; ox += 8) {
      maxPoolRun<4>(row + 4 * (ox * strideW - padW), iw, kw, kh, strideW, line + 4 * ox);
    }
    for (; ox + 2 <= end; ox += 2) {
      maxPoolRun<1>(row + 4 * (ox * strideW - padW), iw, kw, kh, strideW, line + 4 * ox);
    }
    for (; ox < ow; ++ox) {
      maxPoolPixel(src, iw, ih, line + 4 * ox, ox * strideW - padW, sy, kw, kh);
    }
  }
}

// Two output pixels a register: each half weighs its own column's two pixels, 1 - g and g
// rounded as the four-lane twin rounds them.
void bilinearColumnsC4(float* result, const float* line, const int32_t* positions,
                       const float* fractions, size_t columns) {
  size_t j = 0;
  for (; j + 2 <= columns; j += 2) {
    const float g0 = fractions[j], g1 = fractions[j + 1];
    const __m256 left =
        _mm256_loadu2_m128(line + positions[2 * j + 2] * 4, line + positions[2 * j] * 4);
    const __m256 right =
        _mm256_loadu2_m128(line + positions[2 * j + 3] * 4, line + positions[2 * j + 1] * 4);
    const __m256 near = _mm256_set_m128(_mm_set1_ps(1.0f - g1), _mm_set1_ps(1.0f - g0));
    const __m256 far = _mm256_set_m128(_mm_set1_ps(g1), _mm_set1_ps(g0));
    _mm256_storeu_ps(result + 4 * j,
                     _mm256_add_ps(_mm256_mul_ps(left, near), _mm256_mul_ps(right, far)));
  }
  if (j < columns) {
    const float g = fractions[j];
    const __m128 left = _mm_loadu_ps(line + positions[2 * j] * 4);
    const __m128 right = _mm_loadu_ps(line + positions[2 * j + 1] * 4);
    _mm_storeu_ps(result + 4 * j, _mm_add_ps(_mm_mul_ps(left, _mm_set1_ps(1.0f - g)),
                                             _mm_mul_ps(right, _mm_set1_ps(g))));
  }
}

void bilinearRows(float* result, const float* top, const float* bottom, float f, size_t count) {
  const AvxVec8 near = AvxVec8::splat(f), far = AvxVec8::splat(1.0f - f);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    (AvxVec8::load(bottom + j) * near + AvxVec8::load(top + j) * far).store(result + j);
  }
  if (j < count) {
    (AvxVec8::loadHalves(bottom + j, bottom + j) * near +
     AvxVec8::loadHalves(top + j, top + j) * far)
        .storeLow(result + j);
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
  table.convDepthwiseLine = &convDepthwiseLine;
  table.scaleAndBiasC4 = &scaleAndBiasC4;
  table.preluC4 = &preluC4;
  table.packC4 = &packC4;
  table.unpackC4 = &unpackC4;
  table.maxPoolC4 = &maxPoolC4;
  vectors.bilinearColumnsC4 = &bilinearColumnsC4;
  vectors.bilinearRows = &bilinearRows;
  vectors.expWithOffsetBlocks8 = &expBlocks8;
  vectors.hardSwish = &bodies::hardSwish<AvxVec8>;
  vectors.fusedSum = &bodies::fusedSum<AvxVec8>;
  vectors.chooseBinaryLanes = &bodies::chooseBinaryLanes<AvxVec8>;
  vectors.chooseWinogradSourcePair = &WinogradPairChoosers<WinogradHalves>::source;
  vectors.chooseWinogradDestPair = &WinogradPairChoosers<WinogradHalves>::dest;
}

}  // namespace Tavro::levels
