/*
 * Checks the in-place exponential, the matrix sigmoid and the quartic solver against values
 * computed with the standard library or known in closed form. Edge inputs pin down what happens at
 * overflow, underflow, unsupported element types and repeated roots. The tests share no state, and
 * the random one has a fixed seed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "inference/aai/toolkit/math_functions.h"
#include "test_matrices.h"

namespace {

using aai_test::TestMatrix;

TEST(AaiExp, StaysWithinOnePartInATrillionAndSaturatesCleanly) {
  std::vector<double> x;
  for (double v = -700; v <= 700; v += 0.37) x.push_back(v);
  for (double v : {0.0, 1.0, -1.0, 1e-9, 0.5, 709.0}) x.push_back(v);
  std::vector<double> y = x;
  aai_exp_real64(y.data(), static_cast<int64_t>(y.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const long double expected = std::exp(static_cast<long double>(x[i]));
    ASSERT_LE(std::fabs((y[i] - expected) / expected), 1e-12L) << x[i];
  }
  // e^-710 is about 4.5e-309 and e^-745 about 5e-324, both below the smallest normal double,
  // 2.2e-308, so zero is expected for them just as for -2000.
  double edges[] = {800, 2000, -2000, -710, -745, std::numeric_limits<double>::infinity()};
  aai_exp_real64(edges, 6);
  EXPECT_TRUE(std::isinf(edges[0]));
  EXPECT_TRUE(std::isinf(edges[1]));
  EXPECT_EQ(edges[2], 0.0);
  EXPECT_EQ(edges[3], 0.0);  // no subnormal results
  EXPECT_EQ(edges[4], 0.0);
  EXPECT_TRUE(std::isinf(edges[5]));
}

TEST(AaiSigmoid, WritesEveryElementAndSaturatesAtOne) {
  for (uint32_t type : {6u, 7u}) {
    SCOPED_TRACE(type);
    TestMatrix s(2, 4, type, 1), d(2, 4, type, 3);
    // e^88.8 exceeds the largest float and e^800 the largest double, so a formula such as e^x / (1
    // + e^x) would give inf / inf, which is NaN.
    const double inputs[] = {0, -20, 3, -3, 100, 800, -800, 88.8};
    for (int i = 0; i < 8; ++i) s.set(i / 4, i % 4, inputs[i]);
    ASSERT_EQ(aai_matrix_sigmoid(d.get(), s.get()), 0);
    for (int i = 0; i < 8; ++i) {
      const double expected = 1.0 / (1.0 + std::exp(-inputs[i]));
      const double got = d.at(i / 4, i % 4);
      ASSERT_FALSE(std::isnan(got)) << inputs[i];
      EXPECT_NEAR(got, expected, type == 7 ? 1e-12 : 1e-6) << inputs[i];
    }
    EXPECT_EQ(d.at(0, 0), 0.5);
    // The 1e-6 tolerance above would also accept 0 here; this one demands the small value itself.
    EXPECT_NEAR(d.at(0, 1), 2.06e-9, 0.01e-9);
    ASSERT_EQ(aai_matrix_sigmoid(s.get(), s.get()), 0);  // in place
    EXPECT_EQ(s.at(0, 0), 0.5);
  }
  TestMatrix bytes(1, 4, 0), out(1, 4, 0), wrong(2, 4, 6);
  bytes.get()->data[0] = 9;
  // Type 0 is refused with 4, yet the input byte must still arrive in the output.
  EXPECT_EQ(aai_matrix_sigmoid(out.get(), bytes.get()), 4);
  EXPECT_EQ(out.get()->data[0], 9);
  EXPECT_EQ(aai_matrix_sigmoid(wrong.get(), bytes.get()), 1);
}

TEST(AaiQuartic, FindsSeparatedRealRootsAndTheRealPartsOfComplexOnes) {
  double roots[4];
  const double product[] = {1, -10, 35, -50, 24};
  // Coefficients run from x^4 down, here (x-1)(x-2)(x-3)(x-4), and the roots come back largest
  // first.
  aai_solve_quartic(product, roots);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(roots[i], 4 - i, 1e-9);

  std::mt19937 rng(17);
  std::uniform_real_distribution<double> dist(-10, 10);
  for (int trial = 0; trial < 200; ++trial) {
    double r[4];
    // Roots closer than 0.5 are drawn again, since nearly equal roots magnify rounding errors in
    // the coefficients.
    do {
      for (double& v : r) v = dist(rng);
      std::sort(r, r + 4);
    } while (r[1] - r[0] < 0.5 || r[2] - r[1] < 0.5 || r[3] - r[2] < 0.5);
    const double scale = dist(rng) > 0 ? 2.5 : -0.75;
    const double c[] = {
        scale, -scale * (r[0] + r[1] + r[2] + r[3]),
        scale * (r[0] * r[1] + r[0] * r[2] + r[0] * r[3] + r[1] * r[2] + r[1] * r[3] + r[2] * r[3]),
        -scale *
            (r[0] * r[1] * r[2] + r[0] * r[1] * r[3] + r[0] * r[2] * r[3] + r[1] * r[2] * r[3]),
        scale * r[0] * r[1] * r[2] * r[3]};
    aai_solve_quartic(c, roots);
    std::sort(roots, roots + 4);
    for (int i = 0; i < 4; ++i) ASSERT_NEAR(roots[i], r[i], 1e-9) << trial;
  }

  // x^4 + 1 has the roots (±1 ± i) / sqrt(2), so each real part is ±0.7071.
  const double plus_one[] = {1, 0, 0, 0, 1};
  aai_solve_quartic(plus_one, roots);
  for (double v : roots) EXPECT_NEAR(std::fabs(v), std::sqrt(0.5), 1e-12);

  // Both once gave NaN: a zero cube root, and w = 0 in a biquadratic.
  const double minus_one[] = {1, 0, 0, 0, -1};
  aai_solve_quartic(minus_one, roots);
  std::sort(roots, roots + 4);
  // The pair ±i contributes its real part, 0, twice.
  const double expected_minus_one[] = {-1, 0, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(roots[i], expected_minus_one[i], 1e-12);
  const double fourfold[] = {1, -4, 6, -4, 1};
  aai_solve_quartic(fourfold, roots);
  for (double v : roots) EXPECT_NEAR(v, 1.0, 1e-12);
}

}  // namespace
