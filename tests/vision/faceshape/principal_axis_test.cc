#include "vision/faceshape/principal_axis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace bellis::algorithm {
namespace {

constexpr int kN = 16;

// f(x) = (x - m)^T Q^T D Q (x - m), Q a seeded random rotation, D from 1 to 4.
struct RotatedQuadratic {
  std::vector<double> q;  // kN x kN, rows orthonormal
  std::vector<double> d;
  std::vector<double> m;

  explicit RotatedQuadratic(unsigned seed) : q(kN * kN), d(kN), m(kN) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    for (double& v : q) v = normal(random);
    for (int i = 0; i < kN; ++i) {  // Gram-Schmidt
      for (int j = 0; j < i; ++j) {
        double dot = 0;
        for (int k = 0; k < kN; ++k) dot += q[i * kN + k] * q[j * kN + k];
        for (int k = 0; k < kN; ++k) q[i * kN + k] -= dot * q[j * kN + k];
      }
      double norm = 0;
      for (int k = 0; k < kN; ++k) norm += q[i * kN + k] * q[i * kN + k];
      for (int k = 0; k < kN; ++k) q[i * kN + k] /= std::sqrt(norm);
    }
    std::uniform_real_distribution<double> centre(-20, 20);
    for (int i = 0; i < kN; ++i) {
      d[i] = 1 + 3.0 * i / (kN - 1);
      m[i] = centre(random);
    }
  }

  static float Value(const float* x, int n, void* context) {
    const auto& f = *static_cast<const RotatedQuadratic*>(context);
    EXPECT_EQ(n, kN);
    double sum = 0;
    for (int i = 0; i < kN; ++i) {
      double y = 0;
      for (int k = 0; k < kN; ++k) y += f.q[i * kN + k] * (x[k] - f.m[k]);
      sum += f.d[i] * y * y;
    }
    return static_cast<float>(sum);
  }
};

TEST(PrincipalAxis, SolvesARotatedWellConditionedQuadratic) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    RotatedQuadratic f(seed);
    std::vector<float> x(kN, 0.0f);
    const PrincipalAxisResult result =
        MinimisePrincipalAxis(0.003f, 200.0f, kN, x.data(), &RotatedQuadratic::Value, &f);
    EXPECT_FALSE(result.svd_failed);
    for (int i = 0; i < kN; ++i) EXPECT_NEAR(x[i], f.m[i], 0.01) << i;
    // The value returned is the value at the point returned.
    EXPECT_FLOAT_EQ(result.minimum, RotatedQuadratic::Value(x.data(), kN, &f));
    EXPECT_GT(result.evaluations, kN);
  }
}

TEST(PrincipalAxis, RunsTheSameWayEveryTime) {
  // The random steps are seeded on every call: two runs from one start agree to the last bit.
  RotatedQuadratic f(7);
  std::vector<float> a(kN, 0.0f);
  std::vector<float> b(kN, 0.0f);
  const PrincipalAxisResult ra =
      MinimisePrincipalAxis(0.003f, 200.0f, kN, a.data(), &RotatedQuadratic::Value, &f);
  const PrincipalAxisResult rb =
      MinimisePrincipalAxis(0.003f, 200.0f, kN, b.data(), &RotatedQuadratic::Value, &f);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ra.evaluations, rb.evaluations);
}

TEST(PrincipalAxis, FindsTheValleyFloorOfACurvedFunction) {
  // Rosenbrock's valley in two dimensions, where the directions must turn with the valley.
  const auto rosenbrock = [](const float* x, int, void*) {
    const float a = 1 - x[0];
    const float b = x[1] - x[0] * x[0];
    return a * a + 100 * b * b;
  };
  float x[2] = {-1.2f, 1.0f};
  const PrincipalAxisResult result = MinimisePrincipalAxis(1e-4f, 1.0f, 2, x, rosenbrock, nullptr);
  EXPECT_NEAR(x[0], 1.0f, 0.02f);
  EXPECT_NEAR(x[1], 1.0f, 0.04f);
  EXPECT_LT(result.minimum, 1e-3f);
}

}  // namespace
}  // namespace bellis::algorithm
