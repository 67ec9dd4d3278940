/*
 * Checks the matrix product, identity, transpose, add, linear solve and row or column sums against
 * results worked out in the tests. ExpectProduct carries most of the product coverage: it builds
 * seeded operands, keeps a copy of C, calls aai_gemm and compares elements with a plain loop under
 * a rounding bound. The other tests use small matrices with known answers or residuals. Refusals
 * are checked through the return code and in places the captured log, so a LogCapture has to exist
 * before the call it observes.
 */
#include "inference/aai/toolkit/blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "nexo/effects/aai_toolkit.h"
#include "support/log_capture.h"
#include "test_matrices.h"

namespace {

using aai_test::TestMatrix;

// Type 7 holds doubles and type 6, the other one used with it, floats. The bound has to scale with
// the rounding unit of the elements, not with that of the double reference loop.
double Epsilon(uint32_t type) {
  return type == 7 ? std::numeric_limits<double>::epsilon()
                   : static_cast<double>(std::numeric_limits<float>::epsilon());
}

// Holds C = alpha op(A) op(B) + beta C0 against a naive double loop, within
// (K + 2) eps of the sum of absolute terms.
void ExpectProduct(int32_t m, int32_t n, int32_t k, bool ta, bool tb, uint32_t type, double alpha,
                   double beta, int32_t pad, bool nan_in_c) {
  SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k << " ta " << ta << " tb " << tb
                                  << " type " << type << " alpha " << alpha << " beta " << beta);
  // Seeding from the shape alone makes a failure repeatable and starts each type and transpose
  // form from the same generator state.
  std::mt19937 rng(m * 7919 + n * 31 + k);
  // Stored dimensions swap under a transpose so that op(A) stays m x k and op(B) k x n: a 2x3x1
  // product with ta set stores A as 1 x 2. B is padded by one more than A and C, so the strides
  // are not all derived from one padding.
  TestMatrix a(ta ? k : m, ta ? m : k, type, pad);
  TestMatrix b(tb ? n : k, tb ? k : n, type, pad + 1);
  TestMatrix c(m, n, type, pad);
  a.FillRandom(rng);
  b.FillRandom(rng);
  if (nan_in_c) {
    // With beta 0 the old C must not take part: adding even zero times it would leave NaN in the
    // result.
    c.FillAll(std::numeric_limits<double>::quiet_NaN());
  } else {
    c.FillRandom(rng);
  }
  // aai_gemm overwrites C, so the beta term needs the values from before the call.
  std::vector<double> c0(static_cast<size_t>(m) * n);
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j) c0[i * n + j] = c.at(i, j);
  }
  int result = 0;
  if (type == 7) {
    result = aai_gemm(c.get(), a.get(), ta, b.get(), tb, &alpha, &beta);
  } else {
    // The scalars go by pointer and must match the element type. Values such as -0.5 and 0.25 are
    // exact as floats, so the double reference works with the same numbers.
    const float alpha32 = static_cast<float>(alpha), beta32 = static_cast<float>(beta);
    result = aai_gemm(c.get(), a.get(), ta, b.get(), tb, &alpha32, &beta32);
  }
  ASSERT_EQ(result, 0);
  const double eps = Epsilon(type);
  int failures = 0;
  // Stops after five bad elements, since one wrong tile in a large shape would otherwise flood the
  // output.
  for (int32_t i = 0; i < m && failures < 5; ++i) {
    for (int32_t j = 0; j < n && failures < 5; ++j) {
      double sum = 0, magnitude = 0;
      for (int32_t p = 0; p < k; ++p) {
        const double term = (ta ? a.at(p, i) : a.at(i, p)) * (tb ? b.at(j, p) : b.at(p, j));
        sum += term;
        magnitude += std::fabs(term);
      }
      double expected = alpha * sum;
      // For k = 9 this allows 11 eps times |alpha| times the sum of |terms|. Using magnitudes
      // rather than the sum keeps the bound meaningful when terms cancel.
      double bound = (k + 2) * eps * std::fabs(alpha) * magnitude;
      if (beta != 0) {
        expected += beta * c0[i * n + j];
        bound += 2 * eps * std::fabs(beta * c0[i * n + j]);
      }
      const double got = c.at(i, j);
      // The negated comparison also fails on NaN, which a plain "greater than" test would let
      // through.
      if (!(std::fabs(got - expected) <= bound + 1e-300)) {
        ++failures;
        ADD_FAILURE() << "C(" << i << ", " << j << ") = " << got << ", expected " << expected
                      << " within " << bound;
      }
    }
  }
}

TEST(AaiGemm, MatchesANaiveLoopOnBothSidesOfTheBlockingLimit) {
  const struct {
    int32_t m, n, k;
  } shapes[] = {
      {1, 1, 1},       {2, 3, 1},    {3, 1, 5},      {5, 7, 9}, {17, 13, 11},
      {9, 33, 3},      {64, 64, 64}, {5, 13, 10001},  // blocked: edge tiles in both directions
      {300, 301, 300},                                // blocked, across one inner block
      {530, 29, 520},  // blocked: a second row block and a second inner block
  };
  for (const auto& s : shapes) {
    for (uint32_t type : {6u, 7u}) {
      // Bit 1 of t transposes A and bit 0 transposes B, so t = 2 is A transposed and B as stored.
      for (int t = 0; t < 4; ++t) {
        ExpectProduct(s.m, s.n, s.k, t & 2, t & 1, type, 1.0, 0.0, 0, true);
        // The blocked shapes are slow under the sanitizers: their beta forms once each.
        const bool blocked = int64_t{s.m} * s.k + int64_t{s.k} * s.n > AAI_GEMM_SMALL_LIMIT;
        // Blocked shapes still run all four transpose forms at beta 0, because that call comes
        // before this skip.
        if (blocked && t != 0) continue;
        ExpectProduct(s.m, s.n, s.k, t & 2, t & 1, type, -0.5, 1.0, 3, false);
        ExpectProduct(s.m, s.n, s.k, t & 2, t & 1, type, 2.0, 0.25, 1, false);
      }
    }
  }
}

TEST(AaiGemm, AlphaZeroScalesCAndDoesNotReadItAtBetaZero) {
  // The operands are all ones, so a product that slipped in despite alpha 0 would add a multiple
  // of k. The first call must turn NaN into 0, the second 3 into 0.5 * 3 = 1.5.
  for (int32_t k : {4, 1000}) {  // small and blocked paths
    TestMatrix a(200, k, 7), b(k, 200, 7), c(200, 200, 7);
    a.FillAll(1.0);
    b.FillAll(1.0);
    c.FillAll(std::numeric_limits<double>::quiet_NaN());
    const double zero = 0.0;
    ASSERT_EQ(aai_gemm(c.get(), a.get(), 0, b.get(), 0, &zero, &zero), 0);
    EXPECT_EQ(c.at(199, 199), 0.0);
    c.FillAll(3.0);
    const double half = 0.5;
    ASSERT_EQ(aai_gemm(c.get(), a.get(), 0, b.get(), 0, &zero, &half), 0);
    EXPECT_EQ(c.at(5, 7), 1.5);
  }
}

TEST(AaiGemm, RejectsMismatchedOperands) {
  TestMatrix a(2, 3, 6), b(4, 3, 6), c(2, 4, 6), c64(2, 4, 7);
  a.FillAll(1);
  b.FillAll(1);
  // B is 4 x 3 and enters transposed, so the inner length is 3 and each element of C is 1 + 1 + 1
  // = 3. The refusals below each change one thing about this valid call.
  EXPECT_EQ(aai_matrix_mul(c.get(), a.get(), 0, b.get(), 1), 0);
  EXPECT_EQ(c.at(1, 3), 3.0);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_matrix_mul(c.get(), a.get(), 0, b.get(), 0), 1);  // inner lengths differ
  EXPECT_EQ(log.Said("aai"), "");                                 // silently
  log.Clear();
  EXPECT_EQ(aai_matrix_mul(c64.get(), a.get(), 0, b.get(), 1), 1);
  EXPECT_EQ(aai_matrix_mul(c.get(), nullptr, 0, b.get(), 1), 1);
  aai_matrix bytes{};
  aai_matrix_init(&bytes, 2, 2, 1, 0);
  uint8_t storage[4] = {};
  aai_matrix_attach_data(&bytes, storage, 4);
  // One 2 x 2 matrix in all three places makes the shapes agree, which leaves the element type as
  // the reason for the 4.
  EXPECT_EQ(aai_matrix_mul(&bytes, &bytes, 0, &bytes, 0), 4);
  EXPECT_NE(log.Said("aai").find("AAI_RET_ERR_NOT_SUPPORT"), std::string::npos);
}

TEST(AaiMatrixOps, IdentityTransposeAndAdd) {
  TestMatrix id(3, 3, 7, 2);
  // Starting from fives shows that the zeros off the diagonal are really written.
  id.FillAll(5);
  ASSERT_EQ(aai_matrix_set_identity(id.get()), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(id.at(i, j), i == j ? 1.0 : 0.0);
  }
  TestMatrix wide(2, 3, 6), bytes(3, 3, 0);
  EXPECT_EQ(aai_matrix_set_identity(wide.get()), 1);
  EXPECT_EQ(aai_matrix_set_identity(bytes.get()), 4);

  // Transposes at padded strides, copying and in place.
  std::mt19937 rng(3);
  TestMatrix s(11, 13, 6, 3), d(13, 11, 6, 1);
  s.FillRandom(rng);
  ASSERT_EQ(aai_matrix_transpose(d.get(), s.get()), 0);
  for (int i = 0; i < 11; ++i) {
    for (int j = 0; j < 13; ++j) ASSERT_EQ(d.at(j, i), s.at(i, j));
  }
  TestMatrix sq(9, 9, 7, 1);
  sq.FillRandom(rng);
  // Saved first, because the in-place transpose overwrites both corners.
  const double corner = sq.at(0, 8);
  ASSERT_EQ(aai_matrix_transpose(sq.get(), sq.get()), 0);
  EXPECT_EQ(sq.at(8, 0), corner);
  EXPECT_EQ(aai_matrix_transpose(wide.get(), wide.get()), 1);
  TestMatrix b32(3, 2, 0), b23(2, 3, 0);
  EXPECT_EQ(aai_matrix_transpose(b32.get(), b23.get()), 4);

  // Each operand of the add at its own stride.
  TestMatrix x(4, 5, 7, 0), y(4, 5, 7, 3), z(4, 5, 7, 1);
  x.FillRandom(rng);
  y.FillRandom(rng);
  ASSERT_EQ(aai_matrix_add(z.get(), x.get(), y.get()), 0);
  for (int i = 0; i < 4; ++i) {
    // Exact equality holds because each element is a single double addition, rounded the same way
    // on both sides.
    for (int j = 0; j < 5; ++j) EXPECT_EQ(z.at(i, j), x.at(i, j) + y.at(i, j));
  }
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_matrix_add(z.get(), x.get(), wide.get()), 1);
  EXPECT_NE(log.Said("aai").find("parameters error!"), std::string::npos);
}

TEST(AaiSolve, ReachesSmallResidualsAndDetectsRankDeficiency) {
  for (uint32_t type : {6u, 7u}) {
    for (int32_t n : {1, 2, 5, 12}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " n " << n);
      std::mt19937 rng(n);
      // The residual is taken against a_copy, so it does not depend on what the solver leaves in
      // a.
      TestMatrix a(n, n, type, 1), a_copy(n, n, type), b(n, 3, type), x(n, 3, type, 2);
      a.FillRandom(rng);
      for (int i = 0; i < n; ++i) a.set(i, i, a.at(i, i) + n);  // well conditioned
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a_copy.set(i, j, a.at(i, j));
      }
      b.FillRandom(rng);
      ASSERT_EQ(aai_solve_linear(x.get(), a.get(), b.get()), 0);
      for (int i = 0; i < n; ++i) {
        for (int t = 0; t < 3; ++t) {
          // Builds A x - b for one right-hand side; checking the residual needs no known solution.
          double r = -b.at(i, t);
          for (int j = 0; j < n; ++j) r += a_copy.at(i, j) * x.at(j, t);
          EXPECT_LT(std::fabs(r), type == 7 ? 1e-10 : 1e-4);
        }
      }
    }
  }
  TestMatrix swap(2, 2, 7), rhs(2, 1, 7);
  // The first pivot is zero although the matrix has full rank, so elimination must exchange rows.
  // The equations read x1 = 3 and x0 = 4, and the answer replaces the right-hand side.
  swap.set(0, 0, 0), swap.set(0, 1, 1), swap.set(1, 0, 1), swap.set(1, 1, 0);
  rhs.set(0, 0, 3), rhs.set(1, 0, 4);
  ASSERT_EQ(aai_solve_linear(rhs.get(), swap.get(), rhs.get()), 0);  // in place
  EXPECT_EQ(rhs.at(0, 0), 4);
  EXPECT_EQ(rhs.at(1, 0), 3);

  TestMatrix singular(2, 2, 6), x(2, 1, 6), b(2, 1, 6);
  // Equal rows: eliminating the second leaves 2 - 2 = 0 as its pivot.
  singular.set(0, 0, 1), singular.set(0, 1, 2), singular.set(1, 0, 1), singular.set(1, 1, 2);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_solve_linear(x.get(), singular.get(), b.get()), 32);
  // Full rank on paper, but 1e-8 beside 1 is below the float epsilon of about 1.2e-7, and the
  // solver is expected to report it as deficient too.
  singular.set(0, 0, 1e-8), singular.set(0, 1, 0), singular.set(1, 0, 0), singular.set(1, 1, 1);
  EXPECT_EQ(aai_solve_linear(x.get(), singular.get(), b.get()), 32);
  EXPECT_NE(log.Said("aai").find("It's not a full rank matrix"), std::string::npos);
  TestMatrix wrong(3, 1, 6);
  EXPECT_EQ(aai_solve_linear(wrong.get(), singular.get(), b.get()), 1);
}

TEST(AaiSums, FollowTheirSummationOrder) {
  const float row[] = {1, 2, 3, 4, 5};
  float out[2] = {};
  sum_by_row_real32(out, row, 1, 5, 5);
  EXPECT_EQ(out[0], 15.0f);
  // Even and odd positions are summed apart: 1e17 and -1e17 cancel before the ones are lost.
  const double paired[] = {1e17, 1, -1e17, 1, 0.5};
  // Doubles near 1e17 are 16 apart, so adding 1 there changes nothing. A plain left-to-right sum
  // would give 1.5, while the paired order gives 2.5.
  double sum = 0;
  sum_by_row_real64(&sum, paired, 1, 5, 5);
  EXPECT_EQ(sum, ((1.0 + 1.0) + (1e17 - 1e17)) + 0.5);

  const double grid[] = {1, 2, 3, 99, 4, 5, 6, 99};
  double columns[3];
  // The step of 4 exceeds the 3 columns, so the 99s are padding and must stay out of the sums. One
  // row gives the row itself; two rows give 1 + 4 = 5 and 3 + 6 = 9.
  sum_by_coln_real64(columns, grid, 1, 3, 4);
  EXPECT_EQ(columns[0], 1);
  EXPECT_EQ(columns[2], 3);
  sum_by_coln_real64(columns, grid, 2, 3, 4);
  EXPECT_EQ(columns[0], 5);
  EXPECT_EQ(columns[2], 9);
  float rows[2];
  const float two_rows[] = {1, 2, 3, 7, 4, 5, 6, 7};
  sum_by_row_real32(rows, two_rows, 2, 3, 4);
  EXPECT_EQ(rows[0], 6);
  EXPECT_EQ(rows[1], 15);
  sum_by_coln_real32(nullptr, two_rows, 2, 3, 4);  // ignored
}

}  // namespace
