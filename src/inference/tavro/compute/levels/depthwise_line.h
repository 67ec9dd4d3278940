// The depthwise convolution's line, one body for the levels from AVX up: neighbouring windows on
// the level's widest registers (wide_lanes.h: two pixels of one channel block on eight lanes, four
// on sixteen, a line's last pixels under a mask; on sixteen each window row's registers loaded
// once and the taps between them moved out of two neighbours in registers); at stride two, for
// windows three or five wide, the same registers of every other input pixel, which the lane type
// makes from its loads, and a masked last one; one pixel per four-lane register at the other
// strides. Every pixel is summed over the window in the order of the four-lane twin. Templates over
// the level's arithmetic policy `Ar` (Ar::madd(acc, a, b) is acc + a b on __m128,
// __m256 and, at AVX-512, __m512: a multiply and then an add at the AVX level, so each lane rounds
// as the twin's does; fused at the levels with FMA) and its lane type `L`, both defined in each
// level file's unnamed namespace so that every level's
// instantiations stay its own; it uses no inline function of another header, whose one copy the
// link keeps could then be any level's. Included only by the level files.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro::levels::depthwise {

// f(std::integral_constant<int, i>{}) for i from 0 to kCount - 1 in turn.
template <int kCount, class F>
inline void eachIndex(F f) {
  [&]<int... kIndex>(std::integer_sequence<int, kIndex...>) {
    (f(std::integral_constant<int, kIndex>{}), ...);
  }
  (std::make_integer_sequence<int, kCount>{});
}

// eachIndex, its calls inlined however large they are: the sums of a band stay in registers only
// while every call is.
template <int kCount, class F>
__attribute__((always_inline)) inline void eachIndexInlined(F f) {
  [&]<int... kIndex>(std::integer_sequence<int, kIndex...>) __attribute__((always_inline)) {
    (f(std::integral_constant<int, kIndex>{}), ...);
  }
  (std::make_integer_sequence<int, kCount>{});
}

// The registers from which depthwisePixels takes its neighbouring windows kWidth wide by
// depthwiseShiftedPixels: a window no wider than a register's pixels takes two of them, whose
// blocks its moved taps share.
template <class L, int kWidth>
inline constexpr int kShiftedFrom = kWidth > L::kPixels ? 1 : 2;

// depthwisePixels for neighbouring windows kWidth wide on a lane type with L::kShiftsPixels: tap
// fx of register j reads block j + fx / kPixels of the window row, the row's registers one after
// another, moved on by fx % kPixels pixels. Each block is loaded once and the moved ones are made
// from two neighbouring blocks in registers, where a load of each took two cache lines three
// times in four (a 5 x 5 window over one channel block at 28 x 28 took 1.45 us, 1.0 us this
// way). Out of line: inlined beside the line's other bodies, it made the narrow lines slower.
// Each sum adds its taps in the window's order from zero, as depthwisePixels's.
template <class Ar, class L, int kRegisters, int kRest, int kRows, int kWidth>
__attribute__((noinline)) void depthwiseShiftedPixels(float* out, const float* row,
                                                      const float* weight, size_t x, size_t fh,
                                                      size_t dilateYStep, size_t srcHStep,
                                                      size_t dstHStep) {
  using R = typename L::R;
  constexpr int kSums = kRegisters + (kRest > 0 ? 1 : 0);
  constexpr int kRestFloats = kC4 * kRest;
  R acc[kRows][kSums];
  for (int r = 0; r < kRows; ++r) {
    for (int j = 0; j < kSums; ++j) acc[r][j] = L::zero();
  }
  constexpr int kReach = kC4 * (kWidth - 1) + L::kLanes;  // the floats one register's taps read
  constexpr int kBlocks = kRegisters + (kReach - 1) / L::kLanes;
  constexpr int kLastFloats = kReach - L::kLanes * ((kReach - 1) / L::kLanes);
  for (size_t fy = 0; fy < fh; ++fy) {
    R w[kWidth];
#pragma GCC unroll 8
    for (int fx = 0; fx < kWidth; ++fx) w[fx] = L::repeat4(weight + (fy * kWidth + fx) * kC4);
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      const float* s = row + r * srcHStep + x * kC4 + fy * dilateYStep;
      R block[kBlocks];
#pragma GCC unroll 12
      for (int m = 0; m + 1 < kBlocks; ++m) block[m] = L::load(s + m * L::kLanes);
      block[kBlocks - 1] = kLastFloats == L::kLanes
                               ? L::load(s + (kBlocks - 1) * L::kLanes)
                               : L::loadFirst(s + (kBlocks - 1) * L::kLanes, kLastFloats);
      eachIndex<kRegisters>([&](auto j) {
        eachIndex<kWidth>([&](auto fx) {
          constexpr int kBlock = decltype(j)::value + decltype(fx)::value / L::kPixels;
          constexpr int kShift = decltype(fx)::value % L::kPixels;
          R taps;
          if constexpr (kShift == 0) {
            taps = block[kBlock];
          } else if constexpr (kShift == 2 && kLastFloats == L::kLanes) {
            // Half a register on: a load of its own, which leaves the shuffles fewer to wait on
            // (a 5 x 5 window over 32 channels at 96 x 96: 98 us, where all three moved taps
            // shuffled took 101 and all three loaded 126). Within the blocks loaded whole.
            taps = L::load(s + kBlock * L::kLanes + kShift * kC4);
          } else {
            taps = L::template shiftPixels<kShift>(block[kBlock], block[kBlock + 1]);
          }
          acc[r][decltype(j)::value] = Ar::madd(acc[r][decltype(j)::value], taps, w[fx]);
        });
      });
      if constexpr (kRest > 0) {
#pragma GCC unroll 8
        for (int fx = 0; fx < kWidth; ++fx) {
          acc[r][kRegisters] =
              Ar::madd(acc[r][kRegisters],
                       L::loadFirst(s + kRegisters * L::kLanes + fx * kC4, kRestFloats), w[fx]);
        }
      }
    }
  }
  for (int r = 0; r < kRows; ++r) {
    float* line = out + r * dstHStep + x * kC4;
    for (int j = 0; j < kRegisters; ++j) L::store(line + j * L::kLanes, acc[r][j]);
    if constexpr (kRest > 0) {
      L::storeFirst(line + kRegisters * L::kLanes, kRestFloats, acc[r][kRegisters]);
    }
  }
}

// kRegisters registers of L::kPixels neighbouring output pixels of kRows lines from x on, and
// with kRest > 0 one register more of the kRest pixels after them, loaded and stored under a
// mask: independent sums, so that the additions of one tap do not wait on one another. Every sum
// adds its taps in the window's order from zero. The window is kWidth taps side by side when
// kWidth > 0 (fw and dilateXStep are then kWidth and one pixel), else fw taps dilateXStep apart.
template <class Ar, class L, int kRegisters, int kRest, int kRows, int kWidth>
inline void depthwisePixels(float* out, const float* row, const float* weight, size_t x, size_t fw,
                            size_t fh, size_t dilateXStep, size_t dilateYStep, size_t srcHStep,
                            size_t dstHStep) {
  if constexpr (kWidth > 0 && L::kShiftsPixels && kRegisters >= kShiftedFrom<L, kWidth>) {
    return depthwiseShiftedPixels<Ar, L, kRegisters, kRest, kRows, kWidth>(
        out, row, weight, x, fh, dilateYStep, srcHStep, dstHStep);
  }
  using R = typename L::R;
  constexpr int kSums = kRegisters + (kRest > 0 ? 1 : 0);
  constexpr int kRestFloats = kC4 * kRest;
  R acc[kRows][kSums];
  for (int r = 0; r < kRows; ++r) {
    for (int j = 0; j < kSums; ++j) acc[r][j] = L::zero();
  }
  if constexpr (kWidth > 0) {
    // Tap fx of register j + 1 reads the pixels that tap fx + kPixels of register j reads: with a
    // window row's weights in registers and the sums taken register by register, the compiler
    // loads each of those once for up to kWidth / kPixels + 1 products, where tap by tap every
    // product took a load of its own (a 5 x 5 window over 240 channels at 28 x 28 took 189 us,
    // 171 us this way).
    for (size_t fy = 0; fy < fh; ++fy) {
      R w[kWidth];
#pragma GCC unroll 8
      for (int fx = 0; fx < kWidth; ++fx) w[fx] = L::repeat4(weight + (fy * kWidth + fx) * kC4);
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) {
        const float* s = row + r * srcHStep + x * kC4 + fy * dilateYStep;
#pragma GCC unroll 8
        for (int j = 0; j < kRegisters; ++j) {
#pragma GCC unroll 8
          for (int fx = 0; fx < kWidth; ++fx) {
            acc[r][j] = Ar::madd(acc[r][j], L::load(s + j * L::kLanes + fx * kC4), w[fx]);
          }
        }
        if constexpr (kRest > 0) {
#pragma GCC unroll 8
          for (int fx = 0; fx < kWidth; ++fx) {
            acc[r][kRegisters] =
                Ar::madd(acc[r][kRegisters],
                         L::loadFirst(s + kRegisters * L::kLanes + fx * kC4, kRestFloats), w[fx]);
          }
        }
      }
    }
  }
  for (size_t fy = 0; kWidth == 0 && fy < fh; ++fy) {
    for (size_t fx = 0; fx < fw; ++fx) {
      const R w = L::repeat4(weight + (fy * fw + fx) * kC4);
      for (int r = 0; r < kRows; ++r) {
        const float* s = row + r * srcHStep + x * kC4 + fy * dilateYStep + fx * dilateXStep;
        for (int j = 0; j < kRegisters; ++j) {
          acc[r][j] = Ar::madd(acc[r][j], L::load(s + j * L::kLanes), w);
        }
        if constexpr (kRest > 0) {
          acc[r][kRegisters] = Ar::madd(acc[r][kRegisters],
                                        L::loadFirst(s + kRegisters * L::kLanes, kRestFloats), w);
        }
      }
    }
  }
  for (int r = 0; r < kRows; ++r) {
    float* line = out + r * dstHStep + x * kC4;
    for (int j = 0; j < kRegisters; ++j) L::store(line + j * L::kLanes, acc[r][j]);
    if constexpr (kRest > 0) {
      L::storeFirst(line + kRegisters * L::kLanes, kRestFloats, acc[r][kRegisters]);
    }
  }
}

// The last `count` pixels, fewer than kTail registers' worth, of kRows lines from x on in one
// pass: their whole registers and a masked one side by side.
template <class Ar, class L, int kTail, int kRows, int kWidth>
inline void depthwiseTail(float* out, const float* row, const float* weight, size_t x, size_t count,
                          size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep,
                          size_t srcHStep, size_t dstHStep) {
  byCount<kTail * L::kPixels - 1>(count, [&](auto pixels) {
    constexpr int kCount = decltype(pixels)::value;
    depthwisePixels<Ar, L, kCount / L::kPixels, kCount % L::kPixels, kRows, kWidth>(
        out, row, weight, x, fw, fh, dilateXStep, dilateYStep, srcHStep, dstHStep);
  });
}

// A line of neighbouring windows, eight registers of L::kPixels pixels at a time, then four, then
// the rest in one pass; kWidth as for depthwisePixels. A line narrower than eight registers runs
// beside the next line, two lines' sums side by side, since the sums of a narrow line alone would
// wait on one another.
template <class Ar, class L, int kWidth>
void depthwiseLine(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                   size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                   size_t srcHStep, size_t dstHStep) {
  // Taken for neighbouring windows only: a step the compiler knows leaves the registers that the
  // offsets of a group's loads would take to the sums.
  (void)srcWStep;
  constexpr size_t kGroup = 8 * L::kPixels, kHalfGroup = 4 * L::kPixels;
  size_t y = 0;
  if (width < kGroup) {
    for (; y + 2 <= height; y += 2) {
      const float* row = src + y * srcHStep;
      float* out = dst + y * dstHStep;
      size_t x = 0;
      if (width >= kHalfGroup) {
        depthwisePixels<Ar, L, 4, 0, 2, kWidth>(out, row, weight, x, fw, fh, dilateXStep,
                                                dilateYStep, srcHStep, dstHStep);
        x += kHalfGroup;
      }
      depthwiseTail<Ar, L, 4, 2, kWidth>(out, row, weight, x, width - x, fw, fh, dilateXStep,
                                         dilateYStep, srcHStep, dstHStep);
    }
  }
  for (; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + kGroup <= width; x += kGroup) {
      depthwisePixels<Ar, L, 8, 0, 1, kWidth>(out, row, weight, x, fw, fh, dilateXStep, dilateYStep,
                                              0, 0);
    }
    if (x + kHalfGroup <= width) {
      depthwisePixels<Ar, L, 4, 0, 1, kWidth>(out, row, weight, x, fw, fh, dilateXStep, dilateYStep,
                                              0, 0);
      x += kHalfGroup;
    }
    depthwiseTail<Ar, L, 4, 1, kWidth>(out, row, weight, x, width - x, fw, fh, dilateXStep,
                                       dilateYStep, 0, 0);
  }
}

// kPixels output pixels from `out` on, one per four-lane register, their windows kStep floats
// apart (0: srcWStep): the pixels of a register that are not side by side in memory would take a
// lane-crossing shuffle or insert each, dearer than the product they feed. Each sum adds its taps
// in the window's order from zero, as the twin's.
template <class Ar, int kPixels, size_t kStep>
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
        acc[p] = Ar::madd(acc[p], _mm_loadu_ps(tap + p * step), tapWeight);
      }
    }
  }
#pragma GCC unroll 12
  for (int p = 0; p < kPixels; ++p) _mm_storeu_ps(out + 4 * p, acc[p]);
}

// The line of windows that are not side by side, twelve pixels at a time.
template <class Ar, size_t kStep>
void depthwiseFourLine(float* dst, const float* src, const float* weight, size_t width,
                       size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                       size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr int kPixels = 12;
  for (size_t y = 0; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + kPixels <= width; x += kPixels) {
      depthwiseFour<Ar, kPixels, kStep>(out + 4 * x, row + x * srcWStep, weight, srcWStep, fw, fh,
                                        dilateXStep, dilateYStep);
    }
    byCount<kPixels - 1>(width - x, [&](auto rest) {
      depthwiseFour<Ar, decltype(rest)::value, kStep>(out + 4 * x, row + x * srcWStep, weight,
                                                      srcWStep, fw, fh, dilateXStep, dilateYStep);
    });
  }
}

// kRegisters registers of L::kPixels neighbouring output pixels at stride two, kWidth taps wide,
// from `out` on, and with kRest > 0 one register more of the kRest pixels after them, stored under
// a mask. A tap's pixels for a register lie two apart: the lane type makes them from its loads
// (L::everyOtherPixelPair, the even and odd taps of one window row side by side), reading no
// pixel past the window. Each sum adds its taps in the window's order from zero, as the twin's.
template <class Ar, class L, int kWidth, int kRegisters, int kRest>
__attribute__((noinline)) void depthwiseStrideTwoPixels(float* out, const float* row,
                                                        const float* weight, size_t fh,
                                                        size_t dilateYStep) {
  using R = typename L::R;
  constexpr int kSums = kRegisters + (kRest > 0 ? 1 : 0);
  // The input floats from one register's first window to the next's: 2 kPixels pixels.
  constexpr size_t kRegisterStep = 2 * L::kLanes;
  R acc[kSums];
#pragma GCC unroll 8
  for (int r = 0; r < kSums; ++r) acc[r] = L::zero();
  // Five taps wide, with four pixels a register and L::kShiftsPixels, the window row's registers
  // are loaded once, block m its pixels 4 m to 4 m + 3, the last one only as far as the windows
  // reach (three pixels): register r's taps are the even and odd pixels of blocks 2 r and 2 r + 1,
  // those moved on by one pixel into block 2 r + 2, and the even pixels of blocks 2 r + 1 and
  // 2 r + 2. A line of 28 took 2.3 us, 1.7 us this way; three taps wide, where the loads it saves
  // are fewer, it took 3 to 20 % longer.
  constexpr bool kShifted = L::kShiftsPixels && L::kPixels == 4 && kRegisters > 0 && kWidth == 5;
  // Three taps wide the same way: register r's taps are the even and odd pixels of blocks 2 r and
  // 2 r + 1 and those even pixels moved on by one into block 2 r + 2, whose first pixel alone the
  // last register reads. Each window row then takes two loads and three shuffles a register, where
  // the pairs of every other pixel had taken four loads, most across two cache lines.
  constexpr bool kShiftedThree =
      L::kShiftsPixels && L::kPixels == 4 && kRegisters >= 4 && kWidth == 3;
  for (size_t fy = 0; fy < fh; ++fy) {
    const float* tapRow = row + fy * dilateYStep;
    R w[kWidth];
#pragma GCC unroll 8
    for (int fx = 0; fx < kWidth; ++fx) w[fx] = L::repeat4(weight + (fy * kWidth + fx) * kC4);
    if constexpr (kShifted) {
      constexpr int kBlocks = 2 * kRegisters + 1;
      R block[kBlocks];
#pragma GCC unroll 16
      for (int m = 0; m + 1 < kBlocks; ++m) block[m] = L::load(tapRow + m * L::kLanes);
      block[kBlocks - 1] = L::loadFirst(tapRow + (kBlocks - 1) * L::kLanes, kC4 * 3);
#pragma GCC unroll 8
      for (int r = 0; r < kRegisters; ++r) {
        const R far = block[2 * r + 2];
        R even, odd;
        L::evenOddPixels(block[2 * r], block[2 * r + 1], even, odd);
        acc[r] = Ar::madd(acc[r], even, w[0]);
        acc[r] = Ar::madd(acc[r], odd, w[1]);
        acc[r] = Ar::madd(acc[r], L::template shiftPixels<1>(even, far), w[2]);
        const R farOn = L::template shiftPixels<1>(far, far);
        acc[r] = Ar::madd(acc[r], L::template shiftPixels<1>(odd, farOn), w[3]);
        R farEven, farOdd;
        L::evenOddPixels(block[2 * r + 1], far, farEven, farOdd);
        acc[r] = Ar::madd(acc[r], farEven, w[4]);
      }
    }
    if constexpr (kShiftedThree) {
      constexpr int kBlocks = 2 * kRegisters + 1;
      R block[kBlocks];
#pragma GCC unroll 16
      for (int m = 0; m + 1 < kBlocks; ++m) block[m] = L::load(tapRow + m * L::kLanes);
      block[kBlocks - 1] = L::loadFirst(tapRow + (kBlocks - 1) * L::kLanes, kC4);
#pragma GCC unroll 8
      for (int r = 0; r < kRegisters; ++r) {
        R even, odd;
        L::evenOddPixels(block[2 * r], block[2 * r + 1], even, odd);
        acc[r] = Ar::madd(acc[r], even, w[0]);
        acc[r] = Ar::madd(acc[r], odd, w[1]);
        acc[r] = Ar::madd(acc[r], L::template shiftPixels<1>(even, block[2 * r + 2]), w[2]);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; !kShifted && !kShiftedThree && r < kRegisters; ++r) {
      const float* p = tapRow + r * kRegisterStep;
#pragma GCC unroll 8
      for (int fx = 0; fx + 1 < kWidth; fx += 2) {
        R even, odd;
        L::everyOtherPixelPair(p + kC4 * fx, even, odd);
        acc[r] = Ar::madd(acc[r], even, w[fx]);
        acc[r] = Ar::madd(acc[r], odd, w[fx + 1]);
      }
      if constexpr (kWidth % 2 == 1) {
        acc[r] = Ar::madd(acc[r], L::everyOtherPixel(p + kC4 * (kWidth - 1)), w[kWidth - 1]);
      }
    }
    if constexpr (kRest > 0) {
      const float* p = tapRow + kRegisters * kRegisterStep;
#pragma GCC unroll 8
      for (int fx = 0; fx < kWidth; ++fx) {
        acc[kRegisters] =
            Ar::madd(acc[kRegisters], L::everyOtherPixelFirst(p + kC4 * fx, kRest), w[fx]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRegisters; ++r) L::store(out + r * L::kLanes, acc[r]);
  if constexpr (kRest > 0)
    L::storeFirst(out + kRegisters * L::kLanes, kC4 * kRest, acc[kRegisters]);
}

// Whether depthwiseStrideTwoRowPair runs on L's registers.
template <class L>
inline constexpr bool kStrideTwoRowPairs = L::kShiftsPixels&& L::kPixels == 4;

// Two neighbouring output rows of a kWidth x kWidth window (three or five) at stride two,
// kRegisters registers of L::kPixels pixels each, from `out` on (the second row dstHStep floats
// on): the kWidth + 2 input rows both windows read, rowStep floats apart, are taken once each,
// those in the middle by both rows. A window row's taps come as in depthwiseStrideTwoPixels, so
// a row both windows share takes its loads and shuffles once for two rows' products, and the two
// rows' sums, twice as many, do not wait on one another: 144 channels at 112 x 112 to 56 x 56,
// 3 x 3, took 600 to 630 us with their expansion where they had taken 650 to 680; 5 x 5, 144
// channels at 56 x 56 to 28 x 28 over the step's copy of their rows took 68 to 69 us where a row
// at a time had taken 79 to 82 (one thread, medians of three alternated rounds). Each sum adds
// its taps in the window's order from zero, as the twin's.
template <class Ar, class L, int kWidth, int kRegisters>
__attribute__((noinline)) void depthwiseStrideTwoRowPair(float* out, const float* row,
                                                         const float* weight, size_t rowStep,
                                                         size_t dstHStep) {
  static_assert(kWidth == 3 || kWidth == 5);
  using R = typename L::R;
  R acc[2][kRegisters];
#pragma GCC unroll 8
  for (int r = 0; r < kRegisters; ++r) acc[0][r] = acc[1][r] = L::zero();
  eachIndexInlined<2 + kWidth>([&](auto tIndex) __attribute__((always_inline)) {
    constexpr int t = decltype(tIndex)::value;
    const float* tapRow = row + t * rowStep;
    // Block m holds pixels 4 m to 4 m + 3; the last only the pixels the windows reach (one, or
    // three five taps wide).
    constexpr int kBlocks = 2 * kRegisters + 1;
    R block[kBlocks];
#pragma GCC unroll 16
    for (int m = 0; m + 1 < kBlocks; ++m) block[m] = L::load(tapRow + m * L::kLanes);
    block[kBlocks - 1] = L::loadFirst(tapRow + (kBlocks - 1) * L::kLanes, kC4 * (kWidth - 2));
#pragma GCC unroll 8
    for (int r = 0; r < kRegisters; ++r) {
      R taps[kWidth];
      L::evenOddPixels(block[2 * r], block[2 * r + 1], taps[0], taps[1]);
      taps[2] = L::template shiftPixels<1>(taps[0], block[2 * r + 2]);
      if constexpr (kWidth == 5) {
        const R far = block[2 * r + 2];
        taps[3] = L::template shiftPixels<1>(taps[1], L::template shiftPixels<1>(far, far));
        R farOdd;
        L::evenOddPixels(block[2 * r + 1], far, taps[4], farOdd);
      }
      // Row t is window row t of the first output row and window row t - 2 of the second.
      eachIndexInlined<2>([&](auto outIndex) __attribute__((always_inline)) {
        constexpr int o = decltype(outIndex)::value;
        constexpr int fy = t - 2 * o;
        if constexpr (fy >= 0 && fy < kWidth) {
          const float* w = weight + fy * kWidth * kC4;
#pragma GCC unroll 8
          for (int fx = 0; fx < kWidth; ++fx) {
            acc[o][r] = Ar::madd(acc[o][r], taps[fx], L::repeat4(w + fx * kC4));
          }
        }
      });
    }
  });
#pragma GCC unroll 8
  for (int r = 0; r < kRegisters; ++r) {
    L::store(out + r * L::kLanes, acc[0][r]);
    L::store(out + dstHStep + r * L::kLanes, acc[1][r]);
  }
}

// A line at stride two of a window kWidth wide, without dilation across: kRegisters registers at
// a time, then the pixels left in one pass, their whole registers and a masked one. A 3 x 3 or
// 5 x 5 window whose output rows lie two window rows apart runs two output rows at a time where
// the level's registers take depthwiseStrideTwoRowPair, a last masked register and a last odd row
// apart.
template <class Ar, class L, int kWidth, int kRegisters>
void depthwiseStrideTwoLine(float* dst, const float* src, const float* weight, size_t width,
                            size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                            size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  (void)srcWStep, (void)fw, (void)dilateXStep;
  constexpr size_t kGroup = kRegisters * L::kPixels;
  constexpr size_t kPixelStep = 2 * kC4;  // an output pixel's window two input pixels on
  size_t y = 0;
  if constexpr ((kWidth == 3 || kWidth == 5) && kStrideTwoRowPairs<L>) {
    if (fh == kWidth && srcHStep == 2 * dilateYStep) {
      for (; y + 2 <= height; y += 2) {
        const float* row = src + y * srcHStep;
        float* out = dst + y * dstHStep;
        size_t x = 0;
        for (; x + kGroup <= width; x += kGroup) {
          depthwiseStrideTwoRowPair<Ar, L, kWidth, kRegisters>(out + kC4 * x, row + x * kPixelStep,
                                                               weight, dilateYStep, dstHStep);
        }
        byCount<kGroup - 1>(width - x, [&](auto rest) {
          constexpr int kRest = decltype(rest)::value;
          constexpr int kWhole = kRest / L::kPixels, kLast = kRest % L::kPixels;
          if constexpr (kWhole > 0) {
            depthwiseStrideTwoRowPair<Ar, L, kWidth, kWhole>(out + kC4 * x, row + x * kPixelStep,
                                                             weight, dilateYStep, dstHStep);
          }
          if constexpr (kLast > 0) {
            const size_t at = x + kWhole * L::kPixels;
            for (size_t r = 0; r < 2; ++r) {
              depthwiseStrideTwoPixels<Ar, L, kWidth, 0, kLast>(
                  out + r * dstHStep + kC4 * at, row + r * srcHStep + at * kPixelStep, weight, fh,
                  dilateYStep);
            }
          }
        });
      }
    }
  }
  for (; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    size_t x = 0;
    for (; x + kGroup <= width; x += kGroup) {
      depthwiseStrideTwoPixels<Ar, L, kWidth, kRegisters, 0>(out + kC4 * x, row + x * kPixelStep,
                                                             weight, fh, dilateYStep);
    }
    byCount<kGroup - 1>(width - x, [&](auto rest) {
      constexpr int kRest = decltype(rest)::value;
      depthwiseStrideTwoPixels<Ar, L, kWidth, kRest / L::kPixels, kRest % L::kPixels>(
          out + kC4 * x, row + x * kPixelStep, weight, fh, dilateYStep);
    });
  }
}

// Stride two, kWidth (three or five) taps side by side, on sixteen lanes: each input row that the
// windows read is split once into its even pixels and its odd ones, which tap fx of every window
// then reads as plain loads (the even pixels from fx / 2 on for an even fx, the odd ones for an
// odd fx), in place of the moves and shuffles that made a register's taps from its window row's
// loads for every output row that reads it. kRows output rows run side by side, kRegisters
// registers of L::kPixels pixels each and with kRest > 0 one register more of the kRest pixels
// after them, stored under a mask. even[r * fh + fy] and odd[r * fh + fy] are row fy of output
// row r's window, split. Each sum adds its taps in the window's order from zero, as the twin's.
template <class Ar, class L, int kWidth, int kRegisters, int kRest, int kRows>
__attribute__((noinline)) void depthwiseSplitPixels(float* out, const float* const* even,
                                                    const float* const* odd, const float* weight,
                                                    size_t x, size_t fh, size_t dstHStep) {
  using R = typename L::R;
  constexpr int kSums = kRegisters + (kRest > 0 ? 1 : 0);
  R acc[kRows][kSums];
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < kSums; ++j) acc[r][j] = L::zero();
  }
  for (size_t fy = 0; fy < fh; ++fy) {
    R w[kWidth];
#pragma GCC unroll 8
    for (int fx = 0; fx < kWidth; ++fx) w[fx] = L::repeat4(weight + (fy * kWidth + fx) * kC4);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      const float* e = even[r * fh + fy] + x * kC4;
      const float* o = odd[r * fh + fy] + x * kC4;
      // Each half's registers loaded once; a tap fx / 2 pixels on is moved out of two of them.
      R eb[kSums + 1], ob[kSums + 1];
#pragma GCC unroll 9
      for (int j = 0; j <= kSums; ++j) {
        eb[j] = L::load(e + j * L::kLanes);
        ob[j] = L::load(o + j * L::kLanes);
      }
      eachIndex<kSums>([&](auto index) {
        constexpr int j = decltype(index)::value;
        eachIndex<kWidth>([&](auto tap) {
          constexpr int fx = decltype(tap)::value;
          constexpr int kBlock = j + fx / 2 / L::kPixels, kShift = fx / 2 % L::kPixels;
          const R* half = fx % 2 == 0 ? eb : ob;
          R taps;
          if constexpr (kShift == 0) {
            taps = half[kBlock];
          } else {
            taps = L::template shiftPixels<kShift>(half[kBlock], half[kBlock + 1]);
          }
          acc[r][j] = Ar::madd(acc[r][j], taps, w[fx]);
        });
      });
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
    float* line = out + r * dstHStep + x * kC4;
#pragma GCC unroll 8
    for (int j = 0; j < kRegisters; ++j) L::store(line + j * L::kLanes, acc[r][j]);
    if constexpr (kRest > 0) {
      L::storeFirst(line + kRegisters * L::kLanes, kC4 * kRest, acc[r][kRegisters]);
    }
  }
}

// The input rows of a stride-two line, each split into its even and odd pixels (see
// depthwiseSplitPixels) over kChunk output pixels' windows at a time, in a ring of kRing rows:
// input row i (the window row fy of output row y is row 2 y + fy) is split once, into slot
// i % kRing, and kept while the next output rows read it (the rows of a window two rows on are
// three of its five). A row's halves end in a register of zeros, so that a whole register's load
// of the last pixels reads only what the row's split wrote.
template <class L, int kWidth>
class SplitRows {
 public:
  static constexpr size_t kChunk = 4 * L::kPixels;
  static constexpr size_t kMostTapRows = 5;
  static constexpr size_t kMostRows = 2;  // output rows run side by side
  // The rows one group of output rows reads: two a row on, and a window's.
  static constexpr size_t kRing = 8;
  static_assert(kRing >= 2 * (kMostRows - 1) + kMostTapRows);
  // The pixels of each half: a chunk's windows, the register they run into and the zeros after.
  static constexpr size_t kHalfPixels =
      (kChunk + (kWidth - 1) / 2 + 2 * L::kPixels - 1) / L::kPixels * L::kPixels + L::kPixels;

  // Splits input rows up to `end` (exclusive) not split yet, row i at first + i * rowStep,
  // `pixels` input pixels each.
  void splitTo(size_t end, const float* first, size_t rowStep, size_t pixels) {
    for (; mNext < end; ++mNext) {
      split(first + mNext * rowStep, pixels, mEven[mNext % kRing], mOdd[mNext % kRing]);
    }
  }
  // Starts again at input row 0.
  void restart() { mNext = 0; }
  const float* even(size_t row) const { return mEven[row % kRing]; }
  const float* odd(size_t row) const { return mOdd[row % kRing]; }

 private:
  static void split(const float* row, size_t pixels, float* even, float* odd) {
    using R = typename L::R;
    constexpr size_t kPair = 2 * L::kPixels;  // input pixels of one even and one odd register
    size_t i = 0;
    for (; i + kPair <= pixels; i += kPair) {
      R e, o;
      L::evenOddPixels(L::load(row + i * kC4), L::load(row + i * kC4 + L::kLanes), e, o);
      L::store(even + i / 2 * kC4, e);
      L::store(odd + i / 2 * kC4, o);
    }
    if (i < pixels) {
      // Only the pixels the windows read, the lanes after them zeros.
      const size_t floats = (pixels - i) * kC4;
      const int low = static_cast<int>(floats < L::kLanes ? floats : L::kLanes);
      const int high = static_cast<int>(floats > L::kLanes ? floats - L::kLanes : 0);
      R e, o;
      L::evenOddPixels(L::loadFirst(row + i * kC4, low),
                       high > 0 ? L::loadFirst(row + i * kC4 + L::kLanes, high) : L::zero(), e, o);
      L::store(even + i / 2 * kC4, e);
      L::store(odd + i / 2 * kC4, o);
      i += kPair;
    }
    L::store(even + i / 2 * kC4, L::zero());
    L::store(odd + i / 2 * kC4, L::zero());
  }

  alignas(64) float mEven[kRing][kHalfPixels * kC4];
  alignas(64) float mOdd[kRing][kHalfPixels * kC4];
  size_t mNext = 0;
};

// A line at stride two of a window kWidth (three or five) wide, without dilation across, at most
// SplitRows::kMostTapRows rows high, on split rows: kChunk output pixels at a time, each chunk's
// rows split once. Its output rows are two window rows apart (srcHStep is 2 dilateYStep) or it is
// one row. A line narrower than a chunk runs two output rows side by side, since the sums of a
// few registers alone would wait on one another.
template <class Ar, class L, int kWidth>
void depthwiseSplitLine(float* dst, const float* src, const float* weight, size_t width,
                        size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                        size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  (void)srcWStep, (void)fw, (void)dilateXStep, (void)srcHStep;
  using Rows = SplitRows<L, kWidth>;
  constexpr size_t kChunk = Rows::kChunk;
  Rows rows;
  for (size_t x0 = 0; x0 < width; x0 += kChunk) {
    const size_t count = width - x0 < kChunk ? width - x0 : kChunk;
    const size_t pixels = 2 * (count - 1) + kWidth;
    const float* from = src + 2 * x0 * kC4;
    rows.restart();
    const size_t rowsTogether = count < kChunk ? Rows::kMostRows : 1;
    for (size_t y = 0; y < height; y += rowsTogether) {
      const size_t together = height - y < rowsTogether ? height - y : rowsTogether;
      rows.splitTo(2 * (y + together - 1) + fh, from, dilateYStep, pixels);
      const float* even[Rows::kMostRows * Rows::kMostTapRows];
      const float* odd[Rows::kMostRows * Rows::kMostTapRows];
      for (size_t r = 0; r < together; ++r) {
        for (size_t fy = 0; fy < fh; ++fy) {
          even[r * fh + fy] = rows.even(2 * (y + r) + fy);
          odd[r * fh + fy] = rows.odd(2 * (y + r) + fy);
        }
      }
      float* out = dst + y * dstHStep + x0 * kC4;
      byCount<kChunk>(count, [&](auto run) {
        constexpr int kCount = decltype(run)::value;
        constexpr int kRegisters = kCount / L::kPixels, kRest = kCount % L::kPixels;
        if constexpr (kCount < kChunk) {
          if (together == 2) {
            return depthwiseSplitPixels<Ar, L, kWidth, kRegisters, kRest, 2>(out, even, odd, weight,
                                                                             0, fh, dstHStep);
          }
        }
        depthwiseSplitPixels<Ar, L, kWidth, kRegisters, kRest, 1>(out, even, odd, weight, 0, fh,
                                                                  dstHStep);
      });
    }
  }
}

// Output rows y0 to y0 + kRows - 1 of one plane `width` pixels wide and `height` high, of a
// kWidth x kWidth window at stride one whose border is kWidth / 2 pixels of zeros on every side
// (convDepthwisePlanes), over the strip of columns from x0 on: kRegisters registers a row, the
// last under a mask where the strip ends the row. `src` is input row srcFrom and `out` output row
// y0, rows of `width` pixels one after the other. Each input row the band reads is loaded once and
// its taps made from its registers and its neighbours' (a register of zeros past the plane), each
// tap then taken by every output row whose window holds it: the border costs no copy, and a small
// plane no call a row (1152 channels at 7 x 7 took 25 us for a 5 x 5 window where a copy of each
// plane with its border and the line over it had taken 39 to 40, and 14 us for a 3 x 3 window
// where the rows through F(2, 3) had taken 40; 672 channels at 14 x 14, 5 x 5, took 44 us where
// they had taken 55 to 56; one thread of the Zen 5, medians of three alternated rounds). A wider
// plane runs strip by strip, each band of rows across all of them, so that its rows stay in the
// cache. Rows and pixels outside the plane are registers of zeros, as the twin's taps there; every
// sum adds its taps in the window's order from zero, as the twin's.
template <class Ar, class L, int kWidth, int kRegisters, int kRows>
__attribute__((noinline)) void depthwisePlaneRows(float* out, const float* src, const float* weight,
                                                  int y0, int width, int height, int srcFrom,
                                                  int x0) {
  using R = typename L::R;
  constexpr int kPad = kWidth / 2;
  static_assert(kPad <= L::kPixels, "a window's half reaches one register past the strip");
  const ptrdiff_t rowFloats = static_cast<ptrdiff_t>(width) * kC4;
  const int stripEnd = x0 + kRegisters * L::kPixels;
  const int lastFloats = (std::min(width, stripEnd) - x0 - (kRegisters - 1) * L::kPixels) * kC4;
  // The floats of the register after the strip that lie inside the row, and whether the one
  // before it does (a strip starts a whole number of registers on).
  const int nextFloats = std::min(std::max(width - stripEnd, 0) * kC4, L::kLanes);
  const bool previous = x0 > 0;
  R acc[kRows][kRegisters];
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < kRegisters; ++j) acc[r][j] = L::zero();
  }
  // Input row y0 - kPad + t of the band, zeros outside the plane.
  eachIndexInlined<kRows + kWidth - 1>([&](auto tIndex) __attribute__((always_inline)) {
    constexpr int t = decltype(tIndex)::value;
    const int iy = y0 - kPad + t;
    // The row's registers between its neighbours on either side.
    R raw[kRegisters + 2];
#pragma GCC unroll 6
    for (int m = 0; m < kRegisters + 2; ++m) raw[m] = L::zero();
    const bool inside = iy >= 0 && iy < height;
    const float* s =
        inside ? src + (iy - srcFrom) * rowFloats + static_cast<ptrdiff_t>(x0) * kC4 : src;
    if (inside) {
      if (previous) raw[0] = L::load(s - L::kLanes);
#pragma GCC unroll 4
      for (int m = 0; m + 1 < kRegisters; ++m) raw[m + 1] = L::load(s + m * L::kLanes);
      raw[kRegisters] = L::loadFirst(s + (kRegisters - 1) * L::kLanes, lastFloats);
      if (nextFloats > 0)
        raw[kRegisters + 1] = L::loadFirst(s + kRegisters * L::kLanes, nextFloats);
    }
    eachIndexInlined<kWidth>([&](auto fxIndex) __attribute__((always_inline)) {
      constexpr int fx = decltype(fxIndex)::value;
      // Register j's tap fx reads the pixels from kPixels j + fx - kPad on.
      constexpr int kOffset = fx - kPad;
      constexpr int kBlock = (kOffset + 8 * L::kPixels) / L::kPixels - 8;
      constexpr int kShift = kOffset - kBlock * L::kPixels;
      R taps[kRegisters];
#pragma GCC unroll 4
      for (int j = 0; j < kRegisters; ++j) {
        if constexpr (kShift == 0) {
          taps[j] = raw[j + 1 + kBlock];
        } else if (kOffset < 0 && j > 0) {
          // Pixels before the register's own, all inside the strip where the register is whole:
          // a load of their own, which leaves the shuffles fewer (the 3 x 3 stride-one layers of
          // six bench networks took about 8 % less than with every moved tap shuffled).
          if (j + 1 < kRegisters || lastFloats == L::kLanes) {
            taps[j] = inside ? L::load(s + (j * L::kPixels + kOffset) * kC4) : L::zero();
          } else {
            taps[j] = L::template shiftPixels<kShift>(raw[j + 1 + kBlock], raw[j + 2 + kBlock]);
          }
        } else {
          taps[j] = L::template shiftPixels<kShift>(raw[j + 1 + kBlock], raw[j + 2 + kBlock]);
        }
      }
      eachIndexInlined<kRows>([&](auto rIndex) __attribute__((always_inline)) {
        constexpr int r = decltype(rIndex)::value;
        constexpr int fy = t - r;
        if constexpr (fy >= 0 && fy < kWidth) {
          const R w = L::repeat4(weight + (fy * kWidth + fx) * kC4);
#pragma GCC unroll 4
          for (int j = 0; j < kRegisters; ++j) acc[r][j] = Ar::madd(acc[r][j], taps[j], w);
        }
      });
    });
  });
#pragma GCC unroll 16
  for (int r = 0; r < kRows; ++r) {
    float* line = out + r * rowFloats + static_cast<ptrdiff_t>(x0) * kC4;
#pragma GCC unroll 4
    for (int j = 0; j + 1 < kRegisters; ++j) L::store(line + j * L::kLanes, acc[r][j]);
    L::storeFirst(line + (kRegisters - 1) * L::kLanes, lastFloats, acc[r][kRegisters - 1]);
  }
}

// The widest strip of a plane that depthwisePlaneRows takes on L's registers: four registers a
// row, whose sums for as many rows as fit beside a row's registers and taps stay in registers.
template <class L>
inline constexpr size_t kPlaneMostWidth = 4 * L::kPixels;

// The depthwisePlaneWidth of a level that gives convDepthwisePlanes planes of any width.
inline constexpr size_t kAnyPlaneWidth = static_cast<size_t>(std::numeric_limits<int>::max());

// The sums of a band's rows, which stay in registers beside a row's registers and taps and a
// weight: of the 32 AVX-512 registers or the 16 AVX ones.
template <class L>
inline constexpr int kPlaneSums = L::kLanes == 16 ? 14 : 8;

// Output rows [firstRow, endRow) of one plane, kPlaneSums / kRegisters rows a band, kRegisters
// registers a strip (the last strip of a wider plane as many as its pixels take).
template <class Ar, class L, int kWidth, int kRegisters>
void depthwisePlaneBands(float* dst, const float* src, const float* weight, int width, int height,
                         int firstRow, int endRow, int srcFrom) {
  constexpr int kRows = kPlaneSums<L> / kRegisters > 0 ? kPlaneSums<L> / kRegisters : 1;
  constexpr int kStrip = kRegisters * L::kPixels;
  // The strips before the last, and the registers of the last.
  const int whole = (width - 1) / kStrip;
  const int lastRegisters = (width - whole * kStrip + L::kPixels - 1) / L::kPixels;
  auto band = [&](auto rows, int y) {
    constexpr int kBandRows = decltype(rows)::value;
    float* out = dst + static_cast<size_t>(y - firstRow) * width * kC4;
    for (int s = 0; s < whole; ++s) {
      depthwisePlaneRows<Ar, L, kWidth, kRegisters, kBandRows>(out, src, weight, y, width, height,
                                                               srcFrom, s * kStrip);
    }
    byCount<kRegisters>(static_cast<size_t>(lastRegisters), [&](auto count) {
      constexpr int kLast = decltype(count)::value;
      if constexpr (kLast > 0) {
        depthwisePlaneRows<Ar, L, kWidth, kLast, kBandRows>(out, src, weight, y, width, height,
                                                            srcFrom, whole * kStrip);
      }
    });
  };
  int y = firstRow;
  for (; y + kRows <= endRow; y += kRows) band(std::integral_constant<int, kRows>{}, y);
  byCount<kRows - 1>(static_cast<size_t>(endRow - y), [&](auto rest) {
    if constexpr (decltype(rest)::value > 0) band(rest, y);
  });
}

// CoreFunctions::convDepthwisePlanes on L's registers (see depthwisePlaneRows): planes no wider
// than kPlaneMostWidth in one strip, wider ones in strips of that width.
template <class Ar, class L>
void convDepthwisePlanes(float* dst, const float* src, const float* weight, size_t planes,
                         size_t width, size_t height, size_t kernel, size_t firstRow, size_t endRow,
                         size_t srcFrom, size_t srcPlaneStep, size_t dstPlaneStep) {
  const size_t registers =
      std::min((width + L::kPixels - 1) / L::kPixels, kPlaneMostWidth<L> / L::kPixels);
  auto bands = depthwisePlaneBands<Ar, L, 3, 1>;
  byCount<4>(registers, [&](auto count) {
    constexpr int kRegisters = decltype(count)::value;
    if constexpr (kRegisters > 0) {
      bands = kernel == 5 ? depthwisePlaneBands<Ar, L, 5, kRegisters>
                          : depthwisePlaneBands<Ar, L, 3, kRegisters>;
    }
  });
  const size_t weightPlane = kernel * kernel * kC4;
  for (size_t p = 0; p < planes; ++p) {
    bands(dst + p * dstPlaneStep, src + p * srcPlaneStep, weight + p * weightPlane,
          static_cast<int>(width), static_cast<int>(height), static_cast<int>(firstRow),
          static_cast<int>(endRow), static_cast<int>(srcFrom));
  }
}

// The input rows convDepthwiseBlocks holds copied at most, in a ring: a 5 x 5 window's and the
// row after them, over which the next output row's first new row is copied.
inline constexpr size_t kBlockRows = 6;

// kCount neighbouring output pixels of one row of L::kPixels planes at once, a kKernel x kKernel
// window at stride two, over rows of pixels that hold every plane's channels side by side
// (convDepthwiseBlocks's copy): a tap is one load of the lane type's width, whatever the stride,
// each input pixel of a window row loaded once for every output pixel whose window holds it, and
// no lane of any product zero where the planes are whole. rows[fy] is window row fy of the first
// pixel; `weight` the window's taps [kKernel][kKernel] a register each, the planes side by side.
// Pixel n goes to out + kC4 n of each plane, dstPlaneStep floats apart. Each sum adds its taps
// in the window's order from zero, as the twin's.
template <class Ar, class L, int kKernel, int kCount>
__attribute__((noinline)) void depthwiseBlockPixels(float* out, size_t dstPlaneStep,
                                                    const float* const* rows, size_t x,
                                                    const float* weight) {
  using R = typename L::R;
  R acc[kCount];
#pragma GCC unroll 8
  for (int n = 0; n < kCount; ++n) acc[n] = L::zero();
  for (int fy = 0; fy < kKernel; ++fy) {
    const float* s = rows[fy] + 2 * x * L::kLanes;
    R w[kKernel];
#pragma GCC unroll 5
    for (int fx = 0; fx < kKernel; ++fx) w[fx] = L::load(weight + (fy * kKernel + fx) * L::kLanes);
    // Input pixel p of the row is tap p - 2 n of pixel n.
    eachIndex<2 * (kCount - 1) + kKernel>([&](auto pIndex) {
      constexpr int p = decltype(pIndex)::value;
      const R tap = L::load(s + p * L::kLanes);
      eachIndex<kCount>([&](auto nIndex) {
        constexpr int n = decltype(nIndex)::value;
        constexpr int fx = p - 2 * n;
        if constexpr (fx >= 0 && fx < kKernel) acc[n] = Ar::madd(acc[n], tap, w[fx]);
      });
    });
  }
#pragma GCC unroll 8
  for (int n = 0; n < kCount; ++n) {
    L::scatterStrided(out + kC4 * (x + n), dstPlaneStep, acc[n]);
  }
}

// Input row `line` (pixel 0 of plane 0) of L::kPixels planes srcPlaneStep floats apart, `count`
// pixels, into `d` with the planes' channels side by side, pixel by pixel: L::kPixels pixels of
// every plane at a time regrouped in registers, the last ones a pixel at a time.
template <class L>
inline void blockRow(float* d, const float* line, size_t srcPlaneStep, size_t count) {
  using R = typename L::R;
  constexpr size_t kPixels = L::kPixels;
  size_t i = 0;
  for (; i + kPixels <= count; i += kPixels) {
    R in[kPixels], out[kPixels];
#pragma GCC unroll 4
    for (size_t b = 0; b < kPixels; ++b) in[b] = L::load(line + b * srcPlaneStep + i * kC4);
    if constexpr (kPixels == 4) {
      L::pixelsByFour(in, out);
    } else {
      static_assert(kPixels == 2);
      L::interleavePixels(in[0], in[1], out[0], out[1]);
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < kPixels; ++k) L::store(d + (i + k) * L::kLanes, out[k]);
  }
  for (; i < count; ++i) {
    L::store(d + i * L::kLanes, L::gatherStrided(line + i * kC4, srcPlaneStep));
  }
}

// CoreFunctions::convDepthwiseBlocks on L's registers, a window kKernel square: each input row
// the output rows read copied once, with the planes' channels side by side and zeros where the
// window leaves the input, into a ring of kKernel + 1 rows (the fewest keep the copy and the input
// rows it reads in the first level's cache: a ring of eight rows had taken 67 to 70 us for the
// 144 channels below, six 61 to 64); then eight output pixels at a time.
// On one thread of the Zen 5 (medians of alternated rounds, load about 30) 5 x 5 windows over 144
// channels at 56 x 56 to 28 x 28 took 68 to 69 us where the rows of each plane's copy, two output
// rows at a time, had taken 76 to 79, 672 channels at 14 x 14 to 7 x 7 30 to 32 where the split
// rows had taken 45 to 47, and 3 x 3 windows over 240 channels at 28 x 28 to 14 x 14 17.5 to 18
// where 22 to 23; at AVX2-FMA, two planes at a time, 144 channels 88 us where 141.
template <class Ar, class L, int kKernel>
void depthwiseBlocks(float* dst, size_t dstPlaneStep, const float* src, size_t srcPlaneStep,
                     const float* weight, size_t iw, size_t ih, size_t ow, ptrdiff_t padX,
                     ptrdiff_t padY, size_t firstRow, size_t endRow, float* scratch) {
  constexpr size_t kRing = kKernel + 1;
  static_assert(kRing <= kBlockRows);
  constexpr size_t kLanes = L::kLanes;
  constexpr size_t kWeightPlane = kKernel * kKernel * kC4;
  float* taps = scratch;
  for (int t = 0; t < kKernel * kKernel; ++t) {
    L::store(taps + t * kLanes, L::gatherStrided(weight + t * kC4, kWeightPlane));
  }
  const size_t width = 2 * (ow - 1) + kKernel;  // the pixels of a copied row
  const size_t rowFloats = width * kLanes;
  float* ring = scratch + kKernel * kKernel * kLanes;
  // The copied row's pixels [inFrom, inEnd) come from the input, the others are zeros.
  const ptrdiff_t wide = static_cast<ptrdiff_t>(width);
  const ptrdiff_t inFrom = padX > 0 ? (padX < wide ? padX : wide) : 0;
  const ptrdiff_t inEnd =
      padX + static_cast<ptrdiff_t>(iw) < wide ? padX + static_cast<ptrdiff_t>(iw) : wide;
  // Window row 0 of output row y is input row 2 y - padY, copied row 2 y of the output rows.
  const auto copy = [&](size_t r) {
    float* d = ring + (r % kRing) * rowFloats;
    const ptrdiff_t iy = static_cast<ptrdiff_t>(r) - padY;
    if (iy < 0 || iy >= static_cast<ptrdiff_t>(ih) || inFrom >= inEnd) {
      for (size_t i = 0; i < width; ++i) L::store(d + i * kLanes, L::zero());
      return;
    }
    for (ptrdiff_t i = 0; i < inFrom; ++i) L::store(d + i * kLanes, L::zero());
    blockRow<L>(d + inFrom * kLanes, src + (static_cast<size_t>(iy) * iw + (inFrom - padX)) * kC4,
                srcPlaneStep, static_cast<size_t>(inEnd - inFrom));
    for (size_t i = static_cast<size_t>(inEnd); i < width; ++i) L::store(d + i * kLanes, L::zero());
  };
  size_t copied = 2 * firstRow;
  for (size_t y = firstRow; y < endRow; ++y) {
    for (; copied < 2 * y + kKernel; ++copied) copy(copied);
    const float* rows[kKernel];
    for (int fy = 0; fy < kKernel; ++fy) rows[fy] = ring + ((2 * y + fy) % kRing) * rowFloats;
    float* out = dst + (y - firstRow) * ow * kC4;
    size_t x = 0;
    for (; x + 8 <= ow; x += 8) {
      depthwiseBlockPixels<Ar, L, kKernel, 8>(out, dstPlaneStep, rows, x, taps);
    }
    byCount<7>(ow - x, [&](auto rest) {
      depthwiseBlockPixels<Ar, L, kKernel, decltype(rest)::value>(out, dstPlaneStep, rows, x, taps);
    });
  }
}

// CoreFunctions::convDepthwiseBlocks: a window three or five pixels square.
template <class Ar, class L>
void convDepthwiseBlocks(float* dst, size_t dstPlaneStep, const float* src, size_t srcPlaneStep,
                         const float* weight, size_t iw, size_t ih, size_t ow, size_t kernel,
                         ptrdiff_t padX, ptrdiff_t padY, size_t firstRow, size_t endRow,
                         float* scratch) {
  (kernel == 5 ? depthwiseBlocks<Ar, L, 5>
               : depthwiseBlocks<Ar, L, 3>)(dst, dstPlaneStep, src, srcPlaneStep, weight, iw, ih,
                                            ow, padX, padY, firstRow, endRow, scratch);
}

// The narrowest line of a five-tap window at stride two that takes depthwiseStrideTwoLine four
// registers at a time (see convDepthwiseLine), and of those the lines that run two output rows at
// a time on L's registers (0 for none).
inline constexpr size_t kFiveWideLine = 16;
template <class L>
inline constexpr size_t kFiveRowPairsWidth = kStrideTwoRowPairs<L> ? kFiveWideLine : 0;

// The line at any stride: neighbouring windows and three- and five-tap windows at stride two on
// L's registers (Lanes8 or Lanes16 of wide_lanes.h), the others on four-lane ones. Neighbouring
// windows three or five taps wide, undilated, take the line of that width.
template <class Ar, class L>
void convDepthwiseLine(float* dst, const float* src, const float* weight, size_t width,
                       size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                       size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr size_t kPixel = 4;  // one C4 pixel
  auto line = depthwiseFourLine<Ar, 0>;
  if (srcWStep == kPixel) line = depthwiseLine<Ar, L, 0>;
  if (srcWStep == kPixel && dilateXStep == kPixel && fw == 5) line = depthwiseLine<Ar, L, 5>;
  if (srcWStep == kPixel && dilateXStep == kPixel && fw == 3) line = depthwiseLine<Ar, L, 3>;
  if (srcWStep == 2 * kPixel) line = depthwiseFourLine<Ar, 2 * kPixel>;
  // Three- and five-tap windows at stride two go six and four registers at a time: as many sums
  // as keep the additions from waiting on one another, within the sixteen AVX registers beside
  // the row's pixels and weights. A five-tap line shorter than 16 goes six at a time on eight
  // lanes, where it took 14 to 15 % less time than on the pixel-a-register line (672 channels at
  // 7 x 7, with and without fused multiply-add), and keeps the pixel-a-register line on sixteen.
  // (Eight registers for the longer five-tap lines gained 1 to 5 % at some widths and lost as
  // much at others.)
  if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 3) {
    line = depthwiseStrideTwoLine<Ar, L, 3, 6>;
  }
  if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 5 && width >= kFiveWideLine) {
    line = depthwiseStrideTwoLine<Ar, L, 5, 4>;
  }
  if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 5 && width < kFiveWideLine &&
      L::kLanes == 8) {
    line = depthwiseStrideTwoLine<Ar, L, 5, 6>;
  }
  // On sixteen lanes a five-tap line at stride two shorter than 16 takes split rows
  // (depthwiseSplitLine) in place of a pixel a four-lane register: 672 channels at 14 x 14 to
  // 7 x 7 took 47 us where they had taken 53 (fastest of 400 runs, one thread, alternated). A
  // longer one keeps the registers of every other pixel: 144 channels at 56 x 56 to 28 x 28 took
  // 109 to 112 us on split rows, 105 to 106 on those.
  if constexpr (L::kLanes == 16) {
    if (srcWStep == 2 * kPixel && dilateXStep == kPixel && fw == 5 && width < kFiveWideLine &&
        fh <= SplitRows<L, 5>::kMostTapRows && (height == 1 || srcHStep == 2 * dilateYStep)) {
      line = depthwiseSplitLine<Ar, L, 5>;
    }
  }
  line(dst, src, weight, width, srcWStep, fw, fh, dilateXStep, dilateYStep, height, srcHStep,
       dstHStep);
}

}  // namespace Tavro::levels::depthwise
