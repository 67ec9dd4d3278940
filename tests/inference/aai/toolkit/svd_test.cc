#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "nexo/effects/aai_toolkit.h"

namespace {

struct Case {
  int m, n, rank;  // rank below min(m, n) makes the matrix rank-deficient
};

template <typename T>
void Decompose(std::vector<T>& at, std::vector<T>& w, std::vector<T>* vt, int m, int n, int u) {
  if constexpr (sizeof(T) == 8) {
    jacobi_svd_dec_real64(at.data(), m * 8, w.data(), vt ? vt->data() : nullptr, n * 8, m, 1e-300,
                          1e-15, n, u);
  } else {
    jacobi_svd_dec_real32(at.data(), m * 4, w.data(), vt ? vt->data() : nullptr, n * 4, m, 1e-30,
                          1.2e-7f, n, u);
  }
}

// A^T as n rows of m values: rank `rank` products of random vectors.
template <typename T>
std::vector<T> RandomAt(int m, int n, int rank, std::mt19937& rng) {
  std::normal_distribution<double> dist;
  std::vector<double> left(static_cast<size_t>(rank) * m), right(static_cast<size_t>(rank) * n);
  for (double& v : left) v = dist(rng);
  for (double& v : right) v = dist(rng);
  std::vector<T> at(static_cast<size_t>(n) * m);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0;
      for (int r = 0; r < rank; ++r) sum += left[r * m + i] * right[r * n + j];
      at[j * m + i] = static_cast<T>(sum);
    }
  }
  return at;
}

template <typename T>
void ExpectDecomposition(int m, int n, int rank, double tolerance) {
  SCOPED_TRACE(testing::Message() << m << "x" << n << " rank " << rank << " size " << sizeof(T));
  std::mt19937 rng(m * 31 + n + rank);
  const std::vector<T> original = RandomAt<T>(m, n, rank, rng);
  std::vector<T> at = original, w(n), vt(static_cast<size_t>(n) * n);
  const int u = std::min(m, n);
  Decompose(at, w, &vt, m, n, u);
  for (int i = 0; i + 1 < n; ++i) EXPECT_GE(w[i], w[i + 1]);
  // V is orthogonal; the left vectors are orthonormal, also past the rank.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double v = 0;
      for (int k = 0; k < n; ++k) v += double(vt[i * n + k]) * vt[j * n + k];
      ASSERT_NEAR(v, i == j ? 1.0 : 0.0, tolerance) << i << "," << j;
    }
  }
  for (int i = 0; i < u; ++i) {
    for (int j = 0; j < u; ++j) {
      double v = 0;
      for (int k = 0; k < m; ++k) v += double(at[i * m + k]) * at[j * m + k];
      ASSERT_NEAR(v, i == j ? 1.0 : 0.0, tolerance) << i << "," << j;
    }
  }
  // A^T = V^T W U^T, residual relative to the largest singular value.
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0;
      for (int r = 0; r < u; ++r) sum += double(vt[r * n + j]) * w[r] * at[r * m + i];
      ASSERT_NEAR(sum, original[j * m + i], tolerance * w[0]) << j << "," << i;
    }
  }
}

TEST(AaiSvd, ReconstructsAndStaysOrthogonal) {
  const Case cases[] = {{6, 4, 4}, {4, 6, 4}, {9, 9, 9}, {7, 5, 2}, {5, 5, 1}, {12, 3, 3}};
  for (const auto& c : cases) {
    ExpectDecomposition<double>(c.m, c.n, c.rank, 1e-10);
    ExpectDecomposition<float>(c.m, c.n, c.rank, 1e-4);
  }
}

TEST(AaiSvd, DiagonalZeroAndUnsortedCases) {
  // A diagonal matrix: the absolute diagonal, sorted.
  std::vector<double> at = {2, 0, 0, 0, -5, 0, 0, 0, 3}, w(3), vt(9);
  jacobi_svd_dec_real64(at.data(), 24, w.data(), vt.data(), 24, 3, 1e-300, 1e-15, 3, 3);
  EXPECT_EQ(w[0], 5);
  EXPECT_EQ(w[1], 3);
  EXPECT_EQ(w[2], 2);

  // A zero matrix: W zero, V the identity, the left vectors completed at random.
  std::vector<double> zero(12, 0.0), zw(3), zvt(9);
  jacobi_svd_dec_real64(zero.data(), 32, zw.data(), zvt.data(), 24, 4, 1e-300, 1e-15, 3, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zw[i], 0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(zvt[i * 3 + j], i == j ? 1 : 0);
  }
  // u_count above n: the fourth row comes from a random vector too. 4 orthonormal rows.
  std::vector<double> zero4(16, 0.0);
  std::vector<double> w3(3), v3(9);
  jacobi_svd_dec_real64(zero4.data(), 32, w3.data(), v3.data(), 24, 4, 1e-300, 1e-15, 3, 4);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double dot = 0;
      for (int k = 0; k < 4; ++k) dot += zero4[i * 4 + k] * zero4[j * 4 + k];
      EXPECT_NEAR(dot, i == j ? 1 : 0, 1e-12);
    }
  }
  // More left vectors than dimensions: rows past the second cannot be made and become 0.
  std::vector<double> five(10, 0.0), w2(2), v2(4);
  jacobi_svd_dec_real64(five.data(), 16, w2.data(), v2.data(), 16, 2, 1e-300, 1e-15, 2, 5);
  EXPECT_NEAR(five[0] * five[0] + five[1] * five[1], 1.0, 1e-12);
  for (int k = 4; k < 10; ++k) EXPECT_EQ(five[k], 0.0);

  // Without V the singular values still come out sorted.
  std::vector<float> f = {1, 0, 0, 3}, fw(2);
  jacobi_svd_dec_real32(f.data(), 8, fw.data(), nullptr, 8, 2, 1e-30, 1e-7f, 2, 2);
  EXPECT_EQ(fw[0], 3);
  EXPECT_EQ(fw[1], 1);
}

// Entries whose squares leave a double's range: the matrix times a power of two decomposes as the
// matrix itself, its singular values and what stays of it times that power, its vectors alike.
TEST(AaiSvd, EntriesNearTheEndsOfTheRangeDecomposeAsTheMatrixScaled) {
  std::mt19937 rng(11);
  constexpr int m = 6, n = 4;
  const std::vector<double> original = RandomAt<double>(m, n, n, rng);
  const auto decompose = [&](int exponent, bool with_v) {
    std::vector<double> at = original, w(n), vt(n * n);
    for (double& value : at) value = std::ldexp(value, exponent);
    jacobi_svd_dec_real64(at.data(), m * 8, w.data(), with_v ? vt.data() : nullptr, n * 8, m,
                          std::ldexp(1e-12, exponent), 1e-15, n, n);
    return std::tuple(at, w, vt);
  };
  for (const bool with_v : {true, false}) {
    const auto [at1, w1, vt1] = decompose(0, with_v);
    for (const int exponent : {1020, 900, 400, -400, -900, -1000}) {
      SCOPED_TRACE(testing::Message() << "2^" << exponent << (with_v ? " with V" : " without V"));
      const auto [at, w, vt] = decompose(exponent, with_v);
      for (int i = 0; i < n; ++i) EXPECT_EQ(w[i], std::ldexp(w1[i], exponent)) << i;
      EXPECT_EQ(vt, vt1);
      for (size_t k = 0; k < at.size(); ++k) {
        EXPECT_EQ(at[k], with_v ? at1[k] : std::ldexp(at1[k], exponent)) << k;
      }
    }
  }
  // The largest doubles themselves.
  std::vector<double> at = {1e308, 0, 0, -1.5e308}, w(2), vt(4);
  jacobi_svd_dec_real64(at.data(), 16, w.data(), vt.data(), 16, 2, 1e-300, 1e-15, 2, 2);
  EXPECT_EQ(w[0], 1.5e308);
  EXPECT_EQ(w[1], 1e308);
  // 1e308 times [[1, 1], [1, 0]], whose singular values are the golden ratio and its inverse.
  std::vector<double> full = {1e308, 1e308, 1e308, 0}, fw(2), fvt(4);
  jacobi_svd_dec_real64(full.data(), 16, fw.data(), fvt.data(), 16, 2, 1e-300, 1e-15, 2, 2);
  const double golden = (1 + std::sqrt(5.0)) / 2;
  EXPECT_NEAR(fw[0] / 1e308, golden, 1e-12);
  EXPECT_NEAR(fw[1] / 1e308, golden - 1, 1e-12);
}

TEST(AaiSvd, ConcurrentCallsAgree) {
  std::mt19937 rng(5);
  const std::vector<double> original = RandomAt<double>(8, 8, 3, rng);
  auto run = [&] {
    std::vector<double> at = original, w(8), vt(64);
    for (int i = 0; i < 20; ++i) {
      at = original;
      jacobi_svd_dec_real64(at.data(), 64, w.data(), vt.data(), 64, 8, 1e-300, 1e-15, 8, 8);
    }
    return at;
  };
  std::vector<double> a, b;
  std::thread other([&] { a = run(); });
  b = run();
  other.join();
  EXPECT_EQ(a, b);
}

}  // namespace
