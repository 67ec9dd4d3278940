/*
 * Checks the bilinear stretch of byte masks and the lookup table that can sharpen its result.
 * Selected table entries and a tiny step image are compared with fixed numbers, then a reference
 * written out in the test recomputes each output pixel for several sizes. That reference must do
 * its float arithmetic in the same order as the upsampler, because the comparison is exact.
 */
#include "inference/segmentation/mask_upsampler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace air {
namespace {

TEST(MaskUpsampler, SharpenTableHasItsTellingEntries) {
  const MaskUpsampler upsampler;
  // Pairs of an input level and its sharpened level. 42 and 43 enclose the point where the output
  // leaves 0, 201 and 202 the one where it reaches 255.
  const std::pair<int, int> entries[] = {{0, 0},     {42, 0},    {43, 1},    {64, 3},    {96, 29},
                                         {110, 70},  {127, 150}, {128, 155}, {140, 204}, {160, 242},
                                         {192, 254}, {201, 254}, {202, 255}, {255, 255}};
  for (const auto& [v, expected] : entries) EXPECT_EQ(upsampler.sharpenTable()[v], expected) << v;
}

TEST(MaskUpsampler, StretchesAStepWithAndWithoutTheTable) {
  MaskUpsampler upsampler;
  const uint8_t source[] = {0, 255, 0, 255};
  uint8_t plain[9] = {}, sharpened[9] = {};
  upsampler.resize(source, 2, 2, 2, plain, 3, 3, 3, 1, true, false);
  upsampler.resize(source, 2, 2, 2, sharpened, 3, 3, 3, 1, true, true);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(plain[y * 3 + 0], 0);
    // The middle sample lies halfway, at 127.5, and is cut to 127.
    EXPECT_EQ(plain[y * 3 + 1], 127);
    EXPECT_EQ(plain[y * 3 + 2], 255);
    // The table is applied after the cut to a byte: entry 127 holds 150.
    EXPECT_EQ(sharpened[y * 3 + 1], 150);
  }
}

// Every row must be written whichever worker holds it, with row lengths beyond the widths, and
// cached tables must follow a change of one side only.
TEST(MaskUpsampler, MatchesTheDefinitionAcrossGeometriesAndPaddedRows) {
  std::mt19937 random(3);
  MaskUpsampler upsampler;
  const struct {
    int sw, sh, dw, dh;
    // The order matters, since one upsampler serves all cases. The second changes only the height,
    // the fourth only the alignment and the fifth only the width, so a table kept by too narrow a
    // key would give wrong pixels.
    bool aligned;
  } cases[] = {{4, 4, 9, 3, true},     {4, 4, 9, 17, true},    {16, 9, 40, 17, true},
               {16, 9, 40, 17, false}, {16, 9, 41, 17, false}, {5, 7, 5, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh
                                    << (c.aligned ? " aligned" : " half-pixel"));
    const int source_row = c.sw + 3, destination_row = c.dw + 5;
    std::vector<uint8_t> source(static_cast<size_t>(source_row) * c.sh);
    for (uint8_t& v : source) v = static_cast<uint8_t>(random());
    std::vector<uint8_t> out(static_cast<size_t>(destination_row) * c.dh, 7);
    upsampler.resize(source.data(), c.sw, c.sh, source_row, out.data(), c.dw, c.dh, destination_row,
                     1, c.aligned, false);
    // Gives the left source index and the weight of its right neighbour. The far end is expressed
    // as the last but one index with weight 1, so that index + 1 stays inside the source.
    auto axis = [&](int i, int source_size, int destination_size) {
      float p;
      if (c.aligned) {
        if (i == 0) return std::pair{0, 0.0f};
        if (i == destination_size - 1) return std::pair{source_size - 2, 1.0f};
        // For 4 to 9 the step is 3 / 8, so i = 3 falls on 1.125: index 1, weight 0.125.
        p = i * (static_cast<float>(source_size - 1) / static_cast<float>(destination_size - 1));
      } else {
        // For 16 to 40 the scale is 0.4: i = 10 falls on 3.7, while i = 0 falls on -0.3 and i = 39
        // on 15.3, which are held to the ends.
        p = (i + 0.5f) * (static_cast<float>(source_size) / destination_size) - 0.5f;
        if (p < 0) return std::pair{0, 0.0f};
        if (p >= source_size - 1) return std::pair{source_size - 2, 1.0f};
      }
      return std::pair{static_cast<int>(p), p - static_cast<int>(p)};
    };
    for (int y = 0; y < c.dh; ++y) {
      const auto [ry, fy] = axis(y, c.sh, c.dh);
      for (int x = 0; x < c.dw; ++x) {
        const auto [rx, fx] = axis(x, c.sw, c.dw);
        auto s = [&](int xx, int yy) { return static_cast<float>(source[yy * source_row + xx]); };
        const float top = s(rx, ry) + (s(rx + 1, ry) - s(rx, ry)) * fx;
        const float bottom = s(rx, ry + 1) + (s(rx + 1, ry + 1) - s(rx, ry + 1)) * fx;
        ASSERT_EQ(out[y * destination_row + x], static_cast<int>(top + (bottom - top) * fy))
            << x << "," << y;
      }
      // The 5 bytes past each row's width must keep their fill.
      for (int x = c.dw; x < destination_row; ++x) ASSERT_EQ(out[y * destination_row + x], 7);
    }
  }
}

TEST(MaskUpsampler, WritesNothingForMoreThanOneChannel) {
  MaskUpsampler upsampler;
  const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[18] = {};
  upsampler.resize(source, 2, 2, 4, out, 3, 3, 6, 2, true, false);
  for (uint8_t v : out) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace air
