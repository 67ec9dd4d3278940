// The source transform, the line and the unit of the 3x3 depthwise kernels on the level's widest
// registers, one body for the levels from AVX up. Templates over the level's lane type `L`
// (Lanes8 or Lanes16 of compute/levels/wide_lanes.h: two or four C4 pixels a register) and, for
// the products, its arithmetic policy `Ar` (Ar::madd(acc, a, b) is acc + a b on L's registers: a
// multiply and then an add at the AVX level, which keeps the four-lane members' rounding; fused at
// the levels with FMA), both defined in each level file's unnamed namespace so that every level's
// instantiations stay its own. Included only by those files.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro::depthwise3x3 {

// The floats of one pair's four transformed values (of one kernel row, or its weights).
inline constexpr int kPairFloats = 16;

// The pairs [from, to) of an input row, all wholly inside it; returns `to`. Pair u's values are
// d0 - d2, d1 + d2, d2 - d1 and d3 - d1 of its four input pixels: the pixels plus (d2, d2, d1, d1)
// times (-1, 1, -1, -1), which rounds as the twin's differences do, since the products are exact.
template <class L>
int32_t sourceInterior(const float* source, float* dest, int32_t from, int32_t to, int32_t padX) {
  using R = typename L::R;
  constexpr int kRegisters = kPairFloats / L::kLanes;
  static constexpr float kSigns[kPairFloats] = {-1, -1, -1, -1, 1,  1,  1,  1,
                                                -1, -1, -1, -1, -1, -1, -1, -1};
  R signs[kRegisters];
  for (int j = 0; j < kRegisters; ++j) signs[j] = L::load(kSigns + j * L::kLanes);
  const float* p = source + levels::kC4 * (2 * from - padX);
  // Pair u + 1 reads the two pixels after pair u's first two.
  for (int32_t u = from; u < to; ++u, p += 2 * levels::kC4) {
    R picked[kRegisters];
    L::template pickPixels<2, 2, 1, 1>(p, picked);
    float* d = dest + kPairFloats * u;
    for (int j = 0; j < kRegisters; ++j) {
      L::store(d + j * L::kLanes, L::add(L::load(p + j * L::kLanes), L::mul(picked[j], signs[j])));
    }
  }
  return to < from ? from : to;
}

// A row of outputs over kRows kernel rows, L::kPixels pairs at a time: the four registers of a
// group's transformed values of one kernel row, each times the matching weights, summed over the
// rows in order, then regrouped so that a register holds one value of every pair of the group.
// The last group's missing pairs read as zeros, and only its outputs are stored; the source
// transform writes the pair of a last odd pixel too.
template <class Ar, class L, int kRows>
void lineMultiply(const float* const* rows, const float* weight, float* dst, size_t outputWidth,
                  const float* bias, const float* postParameters) {
  using R = typename L::R;
  constexpr size_t kGroupPairs = L::kPixels;
  constexpr int kGroupFloats = kPairFloats * L::kPixels;  // four registers
  const R b = L::repeat4(bias);
  const R lower = L::splat(postParameters[2]);
  const R upper = L::splat(postParameters[3]);
  R w[kRows][4];
  for (int r = 0; r < kRows; ++r) {
    for (int j = 0; j < 4; ++j) {
      w[r][j] = L::load(weight + kPairFloats * r + (j * L::kLanes) % kPairFloats);
    }
  }
  // The group's outputs from pair u on, the first `floats` of its transformed values present, as
  // 2 kGroupPairs C4 pixels in lo and hi.
  auto group = [&](size_t u, int floats, R& lo, R& hi) {
    R v[4];
    for (int j = 0; j < 4; ++j) {
      if (j * L::kLanes >= floats) {
        v[j] = L::zero();
        continue;
      }
      const size_t at = kPairFloats * u + j * L::kLanes;
      v[j] = L::mul(w[0][j], L::load(rows[0] + at));
      for (int r = 1; r < kRows; ++r) v[j] = Ar::madd(v[j], w[r][j], L::load(rows[r] + at));
    }
    // s[k]: value k of every pair of the group.
    R s[4];
    L::pixelsByFour(v, s);
    const R out0 = L::add(L::add(L::add(s[0], s[1]), s[2]), b);
    const R out1 = L::add(L::add(L::sub(s[1], s[2]), s[3]), b);
    L::interleavePixels(L::max(L::min(out0, upper), lower), L::max(L::min(out1, upper), lower), lo,
                        hi);
  };
  size_t u = 0;
  for (; 2 * (u + kGroupPairs) <= outputWidth; u += kGroupPairs) {
    R lo, hi;
    group(u, kGroupFloats, lo, hi);
    L::store(dst + 8 * u, lo);
    L::store(dst + 8 * u + L::kLanes, hi);
  }
  if (2 * u == outputWidth) return;
  // Fewer than 2 kGroupPairs pixels left, in as many pairs as hold them.
  const int floatsLeft = static_cast<int>(levels::kC4 * (outputWidth - 2 * u));
  const int pairsLeft = (floatsLeft + 2 * levels::kC4 - 1) / (2 * levels::kC4);
  R lo, hi;
  group(u, kPairFloats * pairsLeft, lo, hi);
  if (floatsLeft < L::kLanes) return L::storeFirst(dst + 8 * u, floatsLeft, lo);
  L::store(dst + 8 * u, lo);
  if (floatsLeft > L::kLanes) L::storeFirst(dst + 8 * u + L::kLanes, floatsLeft - L::kLanes, hi);
}

template <class Ar, class L>
void depthwise3x3Line(const float* const rows[3], const float* weight, float* dst,
                      size_t outputWidth, const float* bias, const float* postParameters) {
  lineMultiply<Ar, L, 3>(rows, weight, dst, outputWidth, bias, postParameters);
}

// More than three kernel rows go to `rest`, the four-lane unit.
template <class Ar, class L>
void depthwise3x3Unit(const float* const* rows, const float* weight, float* dst, int32_t rowCount,
                      int32_t outputWidth, const float* bias, const float* postParameters,
                      void (*rest)(const float* const* rows, const float* weight, float* dst,
                                   int32_t rowCount, int32_t outputWidth, const float* bias,
                                   const float* postParameters)) {
  if (rowCount <= 0 || outputWidth <= 0) return;
  const auto width = static_cast<size_t>(outputWidth);
  if (rowCount == 1) return lineMultiply<Ar, L, 1>(rows, weight, dst, width, bias, postParameters);
  if (rowCount == 2) return lineMultiply<Ar, L, 2>(rows, weight, dst, width, bias, postParameters);
  if (rowCount == 3) return lineMultiply<Ar, L, 3>(rows, weight, dst, width, bias, postParameters);
  rest(rows, weight, dst, rowCount, outputWidth, bias, postParameters);
}

}  // namespace Tavro::depthwise3x3
