// The one-dimensional Winograd transforms against their matrices: the source tables and the
// destination rule with the points 0, 1, -1, 2, -2, 3, -3 and the point at infinity.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/tavro/compute/block_kernels.h"
#include "inference/tavro/compute/kernel_test_support.h"
#include "support/log_capture.h"

namespace Tavro {
namespace {

// Row i gives output i as a weighted sum of the input vectors: row 1 is s1 + s2. Read as
// coefficients from the lowest power up, a row of these tables is a polynomial that vanishes at
// the finite points of the other rows.
const std::vector<std::vector<float>> kSource4 = {
    {1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
const std::vector<std::vector<float>> kSource6 = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0},
                                                  {0, 4, -4, -1, 1, 0}, {0, -2, -1, 2, 1, 0},
                                                  {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
// Row 3 is x(x + 2)(x² - 1)(x² - 9), which among the points is nonzero only at 2. Row 4 belongs to
// -2 and differs only in the signs of the odd columns; the last row vanishes at all seven finite
// points.
const std::vector<std::vector<float>> kSource8 = {
    {36, 0, -49, 0, 14, 0, -1, 0}, {0, 36, 36, -13, -13, 1, 1, 0}, {0, -36, 36, 13, -13, -1, 1, 0},
    {0, 18, 9, -20, -10, 2, 1, 0}, {0, -18, 9, 20, -10, -2, 1, 0}, {0, 12, 4, -15, -5, 3, 1, 0},
    {0, -12, 4, 15, -5, -3, 1, 0}, {0, -36, 0, 49, 0, -14, 0, 1}};

// Aᵀ: row k holds p^k for the finite points and 1 for the point at infinity in the last row.
std::vector<std::vector<float>> destinationMatrix(int alpha, int unit) {
  // Seven finite points are enough for alpha up to 8, the largest size that may be passed here.
  const float points[] = {0, 1, -1, 2, -2, 3, -3};
  std::vector<std::vector<float>> m(unit, std::vector<float>(alpha, 0.0f));
  for (int k = 0; k < unit; ++k) {
    for (int j = 0; j < alpha - 1; ++j) m[k][j] = k == 0 ? 1.0f : std::pow(points[j], k);
    // The point at infinity contributes to the highest power alone. For alpha 4 and unit 2 the
    // rows are {1, 1, 1, 0} and {0, 1, -1, 1}.
    m[k][alpha - 1] = k == unit - 1 ? 1.0f : 0.0f;
  }
  return m;
}

// Runs a kernel on spread-out vectors and compares each lane with the plain matrix product. The
// matrix alone fixes the sizes: its columns are the inputs and its rows the outputs. A null kernel
// ends this helper before the call.
void expectTransform(WinogradTransform kernel, const std::vector<std::vector<float>>& matrix) {
  ASSERT_NE(kernel, nullptr);
  const size_t rows = matrix.size(), columns = matrix[0].size();
  const auto s = kernel_testing::randomFloats(4 * columns * 3, 7, -4.0f, 4.0f);
  std::vector<float> d(4 * rows * 2, -99.0f);
  kernel(s.data(), d.data(), 12, 8);  // strides: 3 and 2 vectors
  for (size_t i = 0; i < rows; ++i) {
    for (int lane = 0; lane < 4; ++lane) {
      double expected = 0.0, magnitude = 0.0;
      for (size_t j = 0; j < columns; ++j) {
        expected += double{matrix[i][j]} * s[j * 12 + lane];
        magnitude += std::abs(double{matrix[i][j]} * s[j * 12 + lane]);
      }
      // Large terms can cancel to a small sum, so the tolerance follows the sum of the absolute
      // terms and not the result.
      EXPECT_NEAR(d[i * 8 + lane], expected, 1e-6 * magnitude + 1e-6) << "row " << i;
      // The second vector of each output row lies in the gap left by the stride and must keep its
      // fill value.
      EXPECT_EQ(d[i * 8 + 4 + lane], -99.0f);
    }
  }
}

TEST(WinogradTransforms, EqualTheirMatrices) {
  expectTransform(chooseWinogradSourceTransform(4, 4), kSource4);
  expectTransform(chooseWinogradSourceTransform(6, 6), kSource6);
  expectTransform(chooseWinogradSourceTransform(8, 8), kSource8);
  for (int alpha : {4, 6, 8}) {
    for (int unit = 2; unit < alpha; ++unit) {
      SCOPED_TRACE(testing::Message() << "alpha " << alpha << " unit " << unit);
      expectTransform(chooseWinogradDestTransform(alpha, unit), destinationMatrix(alpha, unit));
    }
  }
}

// A source transform needs both sizes equal and known; a destination transform needs 2 <= unit <
// alpha.
TEST(WinogradTransforms, ChoosersAnswerOnlyForTheirSizes) {
  EXPECT_EQ(chooseWinogradSourceTransform(5, 5), nullptr);
  EXPECT_EQ(chooseWinogradSourceTransform(4, 6), nullptr);
  EXPECT_EQ(chooseWinogradDestTransform(8, 8), nullptr);
  EXPECT_EQ(chooseWinogradDestTransform(6, 1), nullptr);
  EXPECT_EQ(chooseWinogradDestTransform(5, 2), nullptr);

  // The capture has to exist before the lookups below, since the messages of the failed ones are
  // compared as a whole.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_NE(chooseWinogradSourceTransformPack(4, 4, 16, 1, 4), nullptr);
  EXPECT_NE(chooseWinogradSourceTransformPack(8, 8, 16, 1, 4), nullptr);
  EXPECT_EQ(chooseWinogradSourceTransformPack(4, 4, 8, 1, 4), nullptr);
  EXPECT_NE(chooseWinogradSourceTransformPack(6, 6, 12, 1, 4), nullptr);
  EXPECT_EQ(chooseWinogradSourceTransformPack(5, 5, 12, 1, 4), nullptr);
  // Just the two refused lookups leave a line, in call order. The message names the pack sizes and
  // not the transform size, so the 5 x 5 request shows up as ePack:12.
  EXPECT_EQ(log.Said("Tavro"),
            "Can not find function for ePack:8, packCUnit:4\n"
            "Can not find function for ePack:12, packCUnit:4\n");
}

TEST(WinogradTransforms, FusedSourcePackTransformsTwelveTiles) {
  const WinogradTransformPack fused = chooseWinogradSourceTransformPack(4, 4, 12, 1, 4);
  ASSERT_NE(fused, nullptr);
  const auto s = kernel_testing::randomFloats(12 * 4 * 4, 8);
  std::vector<float> d(4 * 60);
  // Tiles lie one after another in the source, 16 floats each. A destination row holds 4 channels
  // of 12 tiles, 48 floats, within a stride of 60.
  fused(s.data(), d.data(), 60);
  const WinogradTransform plain = chooseWinogradSourceTransform(4, 4);
  for (int t = 0; t < 12; ++t) {
    float tile[16];
    plain(s.data() + 16 * t, tile, 4, 4);
    for (int i = 0; i < 4; ++i) {
      // Tiles move fastest, then channels: row 3, channel 1, tile 2 is at 180 + 12 + 2 = 194.
      // Equality is exact, so the fused kernel must round just as the plain one does.
      for (int c = 0; c < 4; ++c) EXPECT_EQ(d[i * 60 + 12 * c + t], tile[4 * i + c]);
    }
  }
}

// The 16-tile kernel reads its tiles interleaved: vector i of tile t at 4 (16 i + t).
TEST(WinogradTransforms, FusedSourcePackTransformsSixteenInterleavedTiles) {
  for (const int alpha : {4, 6, 8}) {
    SCOPED_TRACE(alpha);
    const WinogradTransformPack fused = chooseWinogradSourceTransformPack(alpha, alpha, 16, 1, 4);
    ASSERT_NE(fused, nullptr);
    const auto s = kernel_testing::randomFloats(static_cast<size_t>(16) * alpha * 4, 9);
    const size_t stride = 70;
    std::vector<float> d(alpha * stride, -5.0f);
    fused(s.data(), d.data(), stride);
    const WinogradTransform plain = chooseWinogradSourceTransform(alpha, alpha);
    for (int t = 0; t < 16; ++t) {
      std::vector<float> tile(static_cast<size_t>(alpha) * 4);
      // The plain kernel reads the same interleaved tile with a stride of 64 floats, one vector
      // out of every sixteen: vector 1 of tile 3 starts at 4 * (16 + 3) = 76.
      plain(s.data() + 4 * t, tile.data(), 4 * 16, 4);
      for (int i = 0; i < alpha; ++i) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(d[i * stride + 16 * c + t], tile[4 * i + c]);
      }
    }
    for (int i = 0; i < alpha; ++i) {
      // A row holds 16 * 4 = 64 values; the six floats left up to the stride must stay untouched.
      for (size_t k = 64; k < stride; ++k) EXPECT_EQ(d[i * stride + k], -5.0f);
    }
  }
}

TEST(WinogradTransforms, SpecifiedExamples) {
  float s[16], d[16];
  for (int j = 0; j < 4; ++j) std::fill_n(s + 4 * j, 4, static_cast<float>(j + 1));
  chooseWinogradSourceTransform(4, 4)(s, d, 4, 4);
  for (int lane = 0; lane < 4; ++lane) {
    // Inputs 1, 2, 3, 4 give 1 - 3 = -2, 2 + 3 = 5, 3 - 2 = 1 and 4 - 2 = 2.
    EXPECT_EQ((std::vector<float>{d[lane], d[4 + lane], d[8 + lane], d[12 + lane]}),
              (std::vector<float>{-2, 5, 1, 2}));
  }
  float impulse[32] = {}, out[32];
  std::fill_n(impulse, 4, 1.0f);
  chooseWinogradSourceTransform(8, 8)(impulse, out, 4, 4);
  // An impulse in the first vector returns the first column of the 8-point table: 36, then zeros.
  EXPECT_EQ(out[0], 36.0f);
  for (int i = 4; i < 32; ++i) EXPECT_EQ(out[i], 0.0f);
  float last[24] = {}, five[20];
  // Vector 5 is the point at infinity, which reaches only the last of the five outputs.
  std::fill_n(last + 20, 4, 1.0f);
  chooseWinogradDestTransform(6, 5)(last, five, 4, 4);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(five[i], 0.0f);
  EXPECT_EQ(five[16], 1.0f);
}

}  // namespace
}  // namespace Tavro
