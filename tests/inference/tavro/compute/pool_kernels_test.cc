// Pooling and grid sampling of one C4 plane against loops written from the definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

// Both axes share one window size, stride and padding: output pixel ox covers k input columns from
// ox * stride - pad, and rows likewise, so windows may start before the input or run past it.
struct PoolCase {
  int iw, ih, ow, oh, k, stride, pad;
};

// In the 3x3 case with k 5 no window is ever whole, so every average there takes its divisor from
// the border rules.
const PoolCase kPoolCases[] = {
    {7, 9, 4, 5, 3, 2, 1},
    {5, 5, 5, 5, 3, 1, 1},
    {6, 4, 3, 2, 2, 2, 0},
    {3, 3, 3, 3, 5, 1, 2},
    {4, 4, 1, 1, 1, 3, 4},  // no valid input at all
    // Rows wide enough for interior windows to be pooled four at a time, with a rest.
    {19, 6, 10, 3, 3, 2, 1},
    {14, 5, 12, 3, 3, 1, 0},
    {20, 7, 9, 3, 5, 2, 1},
};

// Recomputes each lane of each output pixel from src and compares it with the kernel under all six
// pairs of padType and countType.
TEST(PoolKernels, AveragePoolDividesAsItsModeSays) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  for (const PoolCase& c : kPoolCases) {
    for (int padType : {0, 1}) {
      for (int countType : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " k" << c.k << " pad " << c.pad
                                        << " padType " << padType << " count " << countType);
        const auto src = randomFloats(4 * c.iw * c.ih, 1);
        std::vector<float> out(4 * c.ow * c.oh);
        core.averagePoolC4(src.data(), c.iw, c.ih, out.data(), c.ow, c.oh, c.k, c.k, c.stride,
                           c.stride, c.pad, c.pad, padType, countType);
        // A nonzero countType decides alone; at 0, padType 0 selects mode 1 and padType 1 selects
        // mode 2.
        const int mode = countType != 0 ? countType : (padType == 0 ? 1 : 2);
        for (int oy = 0; oy < c.oh; ++oy) {
          for (int ox = 0; ox < c.ow; ++ox) {
            const int sx = ox * c.stride - c.pad, sy = oy * c.stride - c.pad;
            for (int lane = 0; lane < 4; ++lane) {
              double sum = 0;
              float inOrder = 0.0f;  // the float sum in window order
              int valid = 0;
              for (int y = sy; y < sy + c.k; ++y) {
                for (int x = sx; x < sx + c.k; ++x) {
                  if (x < 0 || y < 0 || x >= c.iw || y >= c.ih) continue;
                  sum += src[4 * (y * c.iw + x) + lane];
                  inOrder += src[4 * (y * c.iw + x) + lane];
                  ++valid;
                }
              }
              // Window area clipped only at the far end of the padded input, so positions in the
              // padding count.
              const int padded =
                  (std::min(c.ih + c.pad, sy + c.k) - sy) * (std::min(c.iw + c.pad, sx + c.k) - sx);
              const bool interior = valid == c.k * c.k;
              // The first case's corner window starts at -1,-1 and has 4 of its 9 positions inside
              // the input: mode 1 divides by 9, mode 2 by 4.
              const int divisor = interior ? c.k * c.k : (mode == 1 ? padded : valid);
              // With no valid input mode 2 has divisor 0, and the output must be 0 rather than the
              // NaN of 0 / 0.
              const double expected = divisor > 0 ? sum / divisor : 0.0;
              EXPECT_NEAR(out[4 * (oy * c.ow + ox) + lane], expected, 1e-5) << ox << "," << oy;
              // A whole window adds in window order, whichever outputs it is pooled with.
              if (interior) {
                // Exact equality holds only if the kernel adds in this order and multiplies by the
                // rounded reciprocal: float addition is not associative, and dividing by 9 can
                // differ in the last bit.
                EXPECT_EQ(out[4 * (oy * c.ow + ox) + lane],
                          inOrder * (1.0f / static_cast<float>(c.k * c.k)))
                    << ox << "," << oy;
              }
            }
          }
        }
      }
    }
  }
}

// Clamping picks the same maximum as skipping outside positions whenever the window touches the
// input, since the edge pixel is then in the window too. Only the case without valid input tells
// them apart: its position -4 clamps to pixel 0,0.
TEST(PoolKernels, MaxPoolClampsBorderPositionsToTheEdge) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  for (const PoolCase& c : kPoolCases) {
    SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " k" << c.k << " pad " << c.pad);
    auto src = randomFloats(4 * c.iw * c.ih, 2);
    src[5] = NAN;  // a NaN never wins
    std::vector<float> out(4 * c.ow * c.oh);
    core.maxPoolC4(src.data(), c.iw, c.ih, out.data(), c.ow, c.oh, c.k, c.k, c.stride, c.stride,
                   c.pad, c.pad);
    for (int oy = 0; oy < c.oh; ++oy) {
      for (int ox = 0; ox < c.ow; ++ox) {
        for (int lane = 0; lane < 4; ++lane) {
          // Comparing with > from a finite start leaves a NaN out, because any comparison with NaN
          // is false.
          float best = -16777216.0f;
          for (int fy = 0; fy < c.k; ++fy) {
            for (int fx = 0; fx < c.k; ++fx) {
              const int y = std::clamp(oy * c.stride - c.pad + fy, 0, c.ih - 1);
              const int x = std::clamp(ox * c.stride - c.pad + fx, 0, c.iw - 1);
              const float v = src[4 * (y * c.iw + x) + lane];
              if (v > best) best = v;
            }
          }
          EXPECT_EQ(out[4 * (oy * c.ow + ox) + lane], best) << ox << "," << oy;
        }
      }
    }
  }
  // Values below the start value give the start value.
  std::vector<float> low(4 * 9, -1e30f), out(4);
  // One 3x3 window covers the whole input, so every candidate is -1e30 and none replaces the start
  // value.
  core.maxPoolC4(low.data(), 3, 3, out.data(), 1, 1, 3, 3, 1, 1, 0, 0);
  EXPECT_EQ(out, std::vector<float>(4, -16777216.0f));
}

// Coordinates come as x, y pairs while sizes are passed height first, so 5, 7 means x spans 7
// columns and y 5 rows.
TEST(GridSample, MapsNormalisedCoordinatesAndInterpolates) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  const float grid[4] = {-1.0f, -1.0f, 1.0f, 1.0f};
  float aligned[4], unaligned[4];
  // Aligned, -1 and 1 are the centres of the edge pixels: x = 1 gives (1 + 1) / 2 * (7 - 1) = 6.
  core.gridSampleComputeCoordinates(aligned, grid, 5, 7, 1, 2, 4, true);
  // Unaligned, they are the outer borders, half a pixel further out: x = 1 gives ((1 + 1) * 7 - 1)
  // / 2 = 6.5.
  core.gridSampleComputeCoordinates(unaligned, grid, 5, 7, 1, 2, 4, false);
  EXPECT_EQ((std::vector<float>(aligned, aligned + 4)), (std::vector<float>{0, 0, 6, 4}));
  EXPECT_EQ((std::vector<float>(unaligned, unaligned + 4)),
            (std::vector<float>{-0.5f, -0.5f, 6.5f, 4.5f}));

  const size_t inH = 5, inW = 6;
  const auto input = randomFloats(4 * inH * inW, 3);
  auto pixel = [&](int h, int w, int lane) { return input[4 * (h * inW + w) + lane]; };
  // Four x, y points: on a pixel, between four pixels, far outside, and half a pixel past the last
  // column.
  const float points[] = {2.0f, 3.0f, 1.25f, 2.5f, -40.0f, 100.0f, 5.5f, 0.2f};
  for (bool zeros : {false, true}) {
    float out[16];
    core.gridSampleInterpolateC4(out, input.data(), points, inH, inW, 4, false, zeros);
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_EQ(out[lane], pixel(3, 2, lane));  // an integral point is that pixel exactly
      // x 1.25 weighs columns 1 and 2 by 0.75 and 0.25; y 2.5 weighs rows 2 and 3 equally.
      const double top = 0.75 * pixel(2, 1, lane) + 0.25 * pixel(2, 2, lane);
      const double bottom = 0.75 * pixel(3, 1, lane) + 0.25 * pixel(3, 2, lane);
      EXPECT_NEAR(out[4 + lane], 0.5 * top + 0.5 * bottom, 1e-6);
      // Without zeros, (-40, 100) clamps to column 0 of the last row, 4.
      EXPECT_EQ(out[8 + lane], zeros ? 0.0f : pixel(4, 0, lane));  // far outside
    }
    float nearest[16];
    core.gridSampleInterpolateC4(nearest, input.data(), points, inH, inW, 4, true, zeros);
    for (int lane = 0; lane < 4; ++lane) {
      // 2.5 must go up to row 3; rounding halves to even would give row 2.
      EXPECT_EQ(nearest[4 + lane], pixel(3, 1, lane));
      // x 5.5 rounds to column 6, just outside the 6 columns: zero, or clamped to column 5.
      EXPECT_EQ(nearest[12 + lane], zeros ? 0.0f : pixel(0, 5, lane));
    }
  }
}

}  // namespace
}  // namespace Tavro
