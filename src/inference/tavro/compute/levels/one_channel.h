// The convolution to a single output channel on its input's channel planes (OneChannelRows), one
// body for the levels with fused multiply-add: output pixels side by side on the lanes, each tap of
// each channel a plain load of its plane's row and one product with the tap's weight, broadcast.
// Templates over the level's lane type `V`, defined in each level file's unnamed namespace so that
// every level's instantiations stay its own:
//
//   V::R, V::kLanes          the register and its floats
//   V::splat(f), V::load(p)  f on every lane; kLanes floats from p
//   V::madd(acc, a, b)       acc + a b, rounded once
//   V::clamp(r, lo, hi)      max(min(r, hi), lo) lane by lane
//   V::storeC4(p, r, fill, n)  lane i of r as C4 pixel i from p on, its other three lanes `fill`,
//                            for the first n pixels (n at most kLanes)
//   V::planes(p, step, c4)   kLanes C4 pixels from c4 on as kLanes floats of each of the four
//                            planes p, p + step, p + 2 step, p + 3 step
//
// Included only by the level files.
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <type_traits>

#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro::levels::one_channel {

// kRegisters registers of V::kLanes neighbouring output pixels of kRows output rows, the first
// `count` pixels of each stored: each input row of the band is loaded once for every output row
// whose window holds it (a row a register for each product took two of the first-level cache's
// reads for one product, most loads crossing a line). Each sum starts from the bias and adds its
// products in increasing k (window row by row, tap by tap, each tap's channels in turn), as the
// packed product of the gathered input does.
template <class V, int kRegisters, int kRows>
__attribute__((noinline)) void rowPixels(float* dst, size_t dstRowStep, size_t count,
                                         const float* row, size_t planeStep, size_t rowStep,
                                         size_t channels, size_t kernelX, size_t kernelY,
                                         const float* weights, size_t weightStep, float bias,
                                         typename V::R lower, typename V::R upper,
                                         typename V::R fill) {
  using R = typename V::R;
  R acc[kRows][kRegisters];
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < kRegisters; ++j) acc[r][j] = V::splat(bias);
  }
  const size_t tapStep = channels * weightStep;  // from one tap's weights to the next's
  const size_t weightRowStep = kernelX * tapStep;
  for (size_t t = 0; t + 1 < kernelY + kRows; ++t) {
    // Output row r takes this input row as its window row t - r.
    bool takes[kRows];
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) takes[r] = t >= static_cast<size_t>(r) && t - r < kernelY;
    for (size_t kx = 0; kx < kernelX; ++kx) {
      const float* tap = row + t * rowStep + kx;
      const float* w = weights + kx * tapStep + t * weightRowStep;
      for (size_t c = 0; c < channels; ++c, w += weightStep) {
        const float* s = tap + c * planeStep;
        R values[kRegisters];
#pragma GCC unroll 8
        for (int j = 0; j < kRegisters; ++j) values[j] = V::load(s + j * V::kLanes);
#pragma GCC unroll 4
        for (int r = 0; r < kRows; ++r) {
          if (!takes[r]) continue;
          const R weight = V::splat(*(w - r * weightRowStep));
#pragma GCC unroll 8
          for (int j = 0; j < kRegisters; ++j) acc[r][j] = V::madd(acc[r][j], values[j], weight);
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < kRegisters; ++j) {
      const size_t first = static_cast<size_t>(j) * V::kLanes;
      if (first >= count) break;
      const size_t n = count - first < V::kLanes ? count - first : V::kLanes;
      V::storeC4(dst + r * dstRowStep + 4 * first, V::clamp(acc[r][j], lower, upper), fill, n);
    }
  }
}

// The rows and registers of pixels a pass of rowPixels takes: eight registers, so that the
// products of one value do not wait on one another; on sixteen lanes two rows, whose 16 sums stay
// in the 32 registers beside a row's loads (8 channels to 1 at 256 x 256, 3 x 3, one thread of the
// Zen 5: 118 us, where a row at a time took 130 and four rows of four registers 145; on eight lanes
// a row at a time took 176 to 180 us, two rows of four 189 to 198).
template <class V>
inline constexpr int kRowsTogether = V::kLanes == 16 ? 2 : 1;
template <class V>
inline constexpr int kRegistersTogether = 8;

// OneChannelRows on V's registers: kRegistersTogether registers of pixels of kRowsTogether rows at
// a time, and the rest of the rows and of a row in one pass each.
template <class V>
void oneChannelRows(float* dst, const float* planes, size_t planeStep, size_t rowStep, size_t width,
                    size_t rows, size_t channels, size_t kernelX, size_t kernelY,
                    const float* weights, size_t weightStep, float bias,
                    const float* postParameters) {
  using R = typename V::R;
  const R lower = V::splat(postParameters ? postParameters[2] : -FLT_MAX);
  const R upper = V::splat(postParameters ? postParameters[3] : FLT_MAX);
  const R fill = V::clamp(V::splat(0.0f), lower, upper);
  constexpr int kRegisters = kRegistersTogether<V>;
  constexpr size_t kGroup = kRegisters * V::kLanes;
  constexpr int kRows = kRowsTogether<V>;
  const size_t dstRowStep = 4 * width;
  auto band = [&](auto rowCount, size_t y) {
    constexpr int kBandRows = decltype(rowCount)::value;
    const float* row = planes + y * rowStep;
    float* out = dst + y * dstRowStep;
    size_t x = 0;
    for (; x + kGroup <= width; x += kGroup) {
      rowPixels<V, kRegisters, kBandRows>(out + 4 * x, dstRowStep, kGroup, row + x, planeStep,
                                          rowStep, channels, kernelX, kernelY, weights, weightStep,
                                          bias, lower, upper, fill);
    }
    const size_t rest = width - x;
    byCount<kRegisters - 1>((rest + V::kLanes - 1) / V::kLanes, [&](auto registers) {
      rowPixels<V, decltype(registers)::value, kBandRows>(
          out + 4 * x, dstRowStep, rest, row + x, planeStep, rowStep, channels, kernelX, kernelY,
          weights, weightStep, bias, lower, upper, fill);
    });
  };
  size_t y = 0;
  for (; y + kRows <= rows; y += kRows) band(std::integral_constant<int, kRows>{}, y);
  byCount<kRows - 1>(rows - y, [&](auto rowCount) { band(rowCount, y); });
}

// PlanesFromC4 on V's registers, the last pixels one by one.
template <class V>
void planesFromC4(float* planes, size_t planeStep, const float* c4, size_t pixels) {
  size_t i = 0;
  for (; i + V::kLanes <= pixels; i += V::kLanes) V::planes(planes + i, planeStep, c4 + 4 * i);
  for (; i < pixels; ++i) {
    for (size_t j = 0; j < 4; ++j) planes[j * planeStep + i] = c4[4 * i + j];
  }
}

}  // namespace Tavro::levels::one_channel
