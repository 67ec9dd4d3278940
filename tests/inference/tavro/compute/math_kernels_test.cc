/*
 * Checks the float and small integer math kernels against the standard library in double
 * precision, or against short exact lists. Approximating kernels get a tolerance, while those that
 * do plain arithmetic or pick a value are compared exactly. Many lengths are not multiples of
 * four, so that leftover elements are covered along with whole groups.
 */
#include "inference/tavro/compute/math_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

TEST(MathKernels, ExponentialFollowsTheLibraryOnBothPathsAndClamps) {
  for (size_t count : {size_t{7}, size_t{8}, size_t{13}, size_t{40}}) {
    SCOPED_TRACE(count);
    auto src = randomFloats(count, 1, -20.0f, 20.0f);
    const float offset[2] = {1.5f, -1.0f};
    std::vector<float> dst(count);
    expWithOffset(dst.data(), src.data(), offset, count);
    for (size_t i = 0; i < count; ++i) {
      const double expected = std::exp(double{src[i]} * 1.5);
      // The kernel gives exp(src * offset[0]) + offset[1], so adding 1 undoes the -1 offset. For
      // strongly negative inputs dst is close to -1 and the exponential is lost in float rounding,
      // hence the absolute 1e-6 beside the relative bound.
      EXPECT_NEAR(dst[i] + 1.0, expected, 3e-4 * expected + 1e-6) << src[i];
    }
  }
  const float plain[2] = {1.0f, 0.0f};
  for (size_t count : {size_t{4}, size_t{8}}) {  // the division path and the block path
    // The exponent is held to -87..87 and NaN counts as -87, so both inputs must give equal
    // results. Unclamped, exp(100) is about 2.7e43 and would overflow a float.
    std::vector<float> src(count, 100.0f), big(count), limit(count);
    src[1] = -100.0f;
    src[2] = std::numeric_limits<float>::quiet_NaN();
    expWithOffset(big.data(), src.data(), plain, count);
    std::vector<float> edges(count, 87.0f);
    edges[1] = -87.0f;
    edges[2] = -87.0f;
    expWithOffset(limit.data(), edges.data(), plain, count);
    EXPECT_EQ(big, limit);
    EXPECT_NEAR(big[0], 6.0760302e37, 6.1e37 * 3e-4);
  }
}

TEST(MathKernels, ActivationsFollowTheirFormulas) {
  const auto x = randomFloats(37, 2, -6.0f, 6.0f);
  std::vector<float> tanhOut(37), sigmoidOut(37), erfOut(37), tanhGelu(37), sinOut(37);
  tanhFloat(tanhOut.data(), x.data(), 37);
  sigmoidFloat(sigmoidOut.data(), x.data(), 37);
  geluErfFloat(erfOut.data(), x.data(), 37);
  geluTanhFloat(tanhGelu.data(), x.data(), 37);
  sinFloat(sinOut.data(), x.data(), 37);
  for (size_t i = 0; i < 37; ++i) {
    const double v = x[i];
    EXPECT_NEAR(tanhOut[i], std::tanh(v), 2e-4);
    EXPECT_NEAR(sigmoidOut[i], 1.0 / (1.0 + std::exp(-v)), 1e-4);
    EXPECT_NEAR(erfOut[i], 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))), 1e-6);
    const double u = std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v);
    // The rational tanh of the kernel is good to about 2e-4 near the origin.
    EXPECT_NEAR(tanhGelu[i], 0.5 * v * (1.0 + std::tanh(u)), 5e-4);
    EXPECT_EQ(sinOut[i], std::sin(x[i]));
  }

  // The true sigmoid of -100 is near 3.7e-44. The kernel stops at about exp(-87) = 1.6e-38, which
  // is what the check expects.
  const float edges[] = {-100.0f, 100.0f};
  float out[2];
  sigmoidFloat(out, edges, 2);
  EXPECT_NEAR(out[0], 1.6e-38, 1e-39);
  EXPECT_EQ(out[1], 1.0f);

  // Just above u = 5 the kernel takes t = 1; at u = 5 exactly the rational formula, which is close.
  const float geluIn[] = {4.0f, 3.8f};
  // For 4.0 u is about 5.47, so t = 1 and the result is exactly 0.5 * 4 * 2 = 4. For 3.8 u is
  // about 4.99, just inside the rational formula.
  float geluOut[2];
  geluTanhFloat(geluOut, geluIn, 2);
  EXPECT_EQ(geluOut[0], 4.0f);
  EXPECT_NEAR(geluOut[1], 3.8f, 1e-3);

  const float swishIn[] = {-3.0f, 3.0f, 0.0f, 1.0f, -4.0f};
  float swish[5];
  hardSwishFloat(swish, swishIn, 5);
  EXPECT_EQ((std::vector<float>(swish, swish + 5)),
            (std::vector<float>{0.0f, 3.0f, 0.0f, 0.6666667f, 0.0f}));
}

TEST(MathKernels, SoftmaxSumsToOneAndASingleValueGivesOne) {
  const auto x = randomFloats(11, 3, -5.0f, 5.0f);
  std::vector<float> out(11);
  softmaxRow(out.data(), x.data(), 11);
  double total = 0.0, reference = 0.0;
  for (float v : x) reference += std::exp(double{v});
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_NEAR(out[i], std::exp(double{x[i]}) / reference, 5e-4);
    total += out[i];
  }
  EXPECT_NEAR(total, 1.0, 1e-5);
  const float one = 42.0f;
  float single = 0.0f;
  softmaxRow(&single, &one, 1);
  EXPECT_EQ(single, 1.0f);
}

TEST(MathKernels, ScaleBiasAndLeakyReluCoverTheTailToo) {
  const auto x = randomFloats(11, 4);
  std::vector<float> scaled(11), leaky(11);
  scaleAndBiasFloat(scaled.data(), x.data(), 11, 0.5f, -2.0f);
  leakyReluFloat(leaky.data(), x.data(), 11, 0.1f);
  for (size_t i = 0; i < 11; ++i) {
    // The bias argument comes before the scale. Multiplying by -2 is exact in float, so a fused
    // multiply-add gives the same bits as two separate steps.
    EXPECT_EQ(scaled[i], x[i] * -2.0f + 0.5f);
    EXPECT_EQ(leaky[i], x[i] < 0 ? x[i] * 0.1f : x[i]);
  }
}

TEST(MathKernels, LayerNormUsesGammaAndBetaOnlyTogether) {
  const float x[4] = {1, 2, 3, 6};
  const float gamma[4] = {2, 2, 2, 2}, beta[4] = {1, 1, 1, 1};
  float plain[4], affine[4], gammaOnly[4];
  layerNormRow(plain, x, nullptr, nullptr, 4, 0.0f);
  layerNormRow(affine, x, gamma, beta, 4, 0.0f);
  layerNormRow(gammaOnly, x, gamma, nullptr, 4, 0.0f);
  const double mean = 3.0, sd = std::sqrt((4.0 + 1.0 + 0.0 + 9.0) / 4.0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(plain[i], (x[i] - mean) / sd, 1e-6);
    EXPECT_NEAR(affine[i], (x[i] - mean) / sd * 2 + 1, 1e-6);
    // Gamma without beta is ignored, so the row comes out merely normalized, with no doubling.
    EXPECT_EQ(gammaOnly[i], plain[i]);
  }
}

TEST(MathKernels, ArgMaxTakesTheFirstMaximumAndIgnoresNaN) {
  const float values[8] = {1, 5, 5, 2, std::numeric_limits<float>::quiet_NaN(), 0, 5, 4};
  float best = 0;
  int32_t at = -1;
  findMaxIndexFloat(values, &best, &at, 2);
  EXPECT_EQ(best, 5.0f);
  EXPECT_EQ(at, 1);
  const int32_t ints[4] = {-3, -1, -1, -2};
  int32_t bestInt = 0;
  // The values are all negative while bestInt starts at 0, so a kernel that began its search from
  // the caller's value would return 0.
  findMaxIndexInt32(ints, &bestInt, &at, 1);
  EXPECT_EQ(bestInt, -1);
  EXPECT_EQ(at, 1);
}

TEST(MathKernels, ReduceUnitsFoldPairsIntoLanes) {
  const float src[16] = {1, 9, 2, 3, -1, -2, 7, 0, 4, 4, 10, -5, 0, 0, 8, 8};
  float highest[4] = {0, 0, 0, 0}, lowest[4] = {0, 0, 0, 0};
  // The count is in units of eight floats, and pair i of a unit goes to lane i. Lane 1 sees (2, 3)
  // and (10, -5), giving 10 and -5. The initial zeros take part too: the lowest of lane 0 is 0
  // although its smallest source is 1.
  reduceMaxUnits(src, highest, 2);
  reduceMinUnits(src, lowest, 2);
  EXPECT_EQ((std::vector<float>(highest, highest + 4)), (std::vector<float>{9, 10, 0, 8}));
  EXPECT_EQ((std::vector<float>(lowest, lowest + 4)), (std::vector<float>{0, -5, -2, 0}));
}

TEST(MathKernels, SmallIntegerKernels) {
  const int8_t in[4] = {-128, -1, 0, 127};
  int8_t out[4];
  reluInt8(out, in, 4);
  EXPECT_EQ((std::vector<int8_t>(out, out + 4)), (std::vector<int8_t>{0, 0, 0, 127}));

  // Two rows of one C4 pixel; the destination row step of 11 bytes rounds down to 5 elements.
  const uint8_t src[12] = {0, 1, 2, 255, 9, 9, 9, 9, 10, 20, 30, 40};
  std::vector<int16_t> dst(10, -1);
  // Subtracts 10 from the bytes, so 255 becomes 245, which needs int16. The second row is read
  // from byte 8 and written from element 5, leaving the -1 at elements 4 and 9 alone.
  uint8ToInt16WithOffset(dst.data(), src, 10, 1, 2, 11, 8);
  EXPECT_EQ(dst, (std::vector<int16_t>{-10, -9, -8, 245, -1, 0, 10, 20, 30, -1}));
}

}  // namespace
}  // namespace Tavro
