/*
 * Checks the integer arithmetic that stands in for real scales, exponentials and reciprocals. The
 * first tests take the rounding steps one by one, the later ones compare whole functions with
 * floating point. In Q31 an int32 stands for its value divided by 2^31.
 */
#include "inference/tavro/compute/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tavro {
namespace {

// 5 / 2 = 2.5 gives 3 and -5 / 2 gives -3, where a plain right shift of 5 would give 2. Exponent
// 31 is the far end: INT32_MAX / 2^31 is just below 1 and rounds to 1.
TEST(FixedPoint, RoundingDivisionTiesAwayFromZero) {
  const struct {
    int32_t x, exponent, expected;
  } cases[] = {{5, 1, 3},   {-5, 1, -3}, {4, 1, 2},   {-4, 1, -2},         {7, 0, 7},
               {-7, 0, -7}, {6, 2, 2},   {-6, 2, -2}, {INT32_MIN, 31, -1}, {INT32_MAX, 31, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(RoundingDivideByPOT(c.x, c.exponent), c.expected) << c.x << " >> " << c.exponent;
  }
}

TEST(FixedPoint, DoublingHighMultiplySaturatesTheOneOverflow) {
  // The result is a x b / 2^31. For this pair it is 2^31, one more than an int32 holds.
  EXPECT_EQ(fixedDoublingHighMul(INT32_MIN, INT32_MIN), INT32_MAX);
  EXPECT_EQ(fixedDoublingHighMul(1 << 30, 1 << 30), 1 << 29);
  EXPECT_EQ(fixedDoublingHighMul(-(1 << 30), 1 << 30), -(1 << 29));
  EXPECT_EQ(fixedDoublingHighMul(3, 1 << 30), 2);  // 1.5 rounds away from zero
}

// The scale is multiplier / 2^31 x 2^(left + right), with right zero or negative: 0.25 is 0.5 x
// 2^-1 and 1.0 is 0.5 x 2^1.
TEST(FixedPoint, MultiplierSplitsTheScaleIntoQ31AndShifts) {
  const struct {
    double real;
    int32_t multiplier, left, right;
  } cases[] = {{0.0, 0, 0, 0}, {0.5, 1 << 30, 0, 0}, {0.25, 1 << 30, 0, -1}, {1.0, 1 << 30, 1, 0}};
  for (const auto& c : cases) {
    const FixedPointMultiplier m = fixedPointMultiplier(c.real);
    EXPECT_EQ(m.multiplier, c.multiplier) << c.real;
    EXPECT_EQ(m.leftShift, c.left) << c.real;
    EXPECT_EQ(m.rightShift, c.right) << c.real;
  }
  // 1 - 2^-40 rounds up to 2^31 in Q31 and becomes 2^30 with one more left shift.
  const FixedPointMultiplier nearOne = fixedPointMultiplier(1.0 - std::ldexp(1.0, -40));
  EXPECT_EQ(nearOne.multiplier, 1 << 30);
  EXPECT_EQ(nearOne.leftShift, 1);
  // 2^-32 is 0.5 x 2^-31, a right shift of 31; 2^-33 would need 32 and is turned down.
  EXPECT_TRUE(isUsableMultiplier(fixedPointMultiplier(std::ldexp(1.0, -32))));
  EXPECT_FALSE(isUsableMultiplier(fixedPointMultiplier(std::ldexp(1.0, -33))));
}

TEST(FixedPoint, RequantizeFollowsTheRealScale) {
  for (double scale : {0.0037, 0.25, 0.9, 1.7, 3.0e-5}) {
    const FixedPointMultiplier m = fixedPointMultiplier(scale);
    for (int32_t acc : {0, 1, -1, 1234, -98765, 200000}) {
      // For 1234 x 0.25 the product step gives 617 and the shift by one 308.5, rounded to 309.
      const double exact = acc * scale;
      // Two roundings (of the product, then of the shift) stay within one output step.
      EXPECT_NEAR(requantize(acc, m.multiplier, m.leftShift, m.rightShift), exact, 1.0)
          << acc << " x " << scale;
    }
  }
}

TEST(FixedPoint, ExponentialAndReciprocalFollowTheirFunctions) {
  for (int bits : {4, 5}) {
    // exp(0) is 1, which Q31 can't hold, so the largest value stands for it.
    EXPECT_EQ(fixedExpNegative(0, bits), INT32_MAX);
    const double unit = std::ldexp(1.0, 31 - bits);
    for (double a = -(1 << bits) + 0.01; a < 0.0; a += 0.037) {
      const double got = fixedExpNegative(static_cast<int32_t>(a * unit), bits) / 2147483648.0;
      // The expected value uses the argument after its cut to an integer, so that cut is not
      // counted as an error of the function.
      EXPECT_NEAR(got, std::exp(static_cast<int32_t>(a * unit) / unit), 2e-7) << a;
    }
  }
  for (double x = 0.0; x < 1.0; x += 0.0123) {
    const double got =
        fixedReciprocalOnePlus(static_cast<int32_t>(x * 2147483647.0)) / 2147483648.0;
    EXPECT_NEAR(got, 1.0 / (1.0 + x), 2e-7) << x;
  }
}

}  // namespace
}  // namespace Tavro
