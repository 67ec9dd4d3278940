/*
 * Checks the blocked float matrix product, its packing and its micro kernels. Products are
 * compared by their bits, because float addition depends on order: Reference repeats the grouping
 * of sums that the library has to keep, and the kernels of each available processor level have to
 * agree with the portable ones. Buffers start with NaN, random values or -1, so that a stray or
 * missing write shows up in the comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "inference/aai/cpu/mat_mul_micro_kernels.h"
#include "nexo/effects/aai_kernels.h"

namespace {

// Values lie in [-1, 1). The generator comes in by reference and moves on, so successive calls
// differ while a fixed seed repeats the whole run.
std::vector<float> Random(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// C = (C when accumulating) + the product, each depth block of 512 summed from zero in
// increasing order and added to what the earlier blocks gave.
void Reference(int m, int n, int k, const std::vector<float>& a, const std::vector<float>& b,
               std::vector<float>& c, int ldc, bool accumulate) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      float value = accumulate ? c[i * ldc + j] : 0.0f;
      // For k = 600 the sums cover 512 and 88 terms; one running sum over all 600 could round
      // differently in the last bits.
      for (int k0 = 0; k0 < k; k0 += 512) {
        float sum = 0.0f;
        for (int t = k0; t < std::min(k, k0 + 512); ++t) sum += a[i * k + t] * b[t * n + j];
        value = (k0 == 0 && !accumulate) ? sum : value + sum;
      }
      c[i * ldc + j] = value;
    }
  }
}

TEST(BlockedMatMul, MatchesTheBlockedSumBitForBitAndWritesOnlyItsPart) {
  const struct {
    // Sizes off the panel width leave partial panels, as 13 rows are 8 + 5, and an ldc above n
    // leaves a gap after each row that must keep its contents.
    int m, n, k, ldc, mr, nr;
    mat_mul_micro_kernel kernel;
  } cases[] = {
      {13, 9, 10, 12, 8, 8, mat_mul_micro_kernel_8x8},
      {5, 9, 600, 9, 8, 8, mat_mul_micro_kernel_8x8},
      {520, 7, 33, 7, 8, 8, mat_mul_micro_kernel_8x8},
      {9, 530, 17, 531, 8, 8, mat_mul_micro_kernel_8x8},
      {1, 37, 1100, 40, 1, 16, mat_mul_micro_kernel_1x16},
      {3, 64, 9, 64, 1, 16, mat_mul_micro_kernel_1x16},
  };
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    for (float beta : {0.0f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " beta " << beta);
      const auto a = Random(size_t(c.m) * c.k, rng), b = Random(size_t(c.k) * c.n, rng);
      std::vector<float> got = Random(size_t(c.m) * c.ldc, rng);
      // NaN times 0 is still NaN, so with beta 0 the old values of C have to be overwritten, not
      // scaled.
      if (beta == 0.0f) {
        for (int i = 0; i < c.m; ++i) {
          for (int j = 0; j < c.n; ++j) got[i * c.ldc + j] = std::nanf("");
        }
      }
      // Starting as a copy gives the gap columns the same random values, which lets the comparison
      // span the whole buffer.
      std::vector<float> want = got;
      Reference(c.m, c.n, c.k, a, b, want, c.ldc, beta != 0.0f);
      blocked_mat_mul_row_major_real32(c.m, c.n, c.k, a.data(), c.k, b.data(), 1.0f, beta, c.n,
                                       got.data(), c.ldc, c.mr, c.nr, c.kernel);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
  }
}

TEST(BlockedMatMul, NoWorkForEmptySizesOrPanelsThatDoNotSuitTheKernel) {
  std::mt19937 rng(2);
  const auto a = Random(64, rng), b = Random(64, rng);
  const std::vector<float> before = Random(64, rng);
  std::vector<float> c = before;
  // A depth of 0 leaves C as it was, even with beta 0, where the mathematical product would be all
  // zeros.
  blocked_mat_mul_row_major_real32(8, 8, 0, a.data(), 8, b.data(), 1, 0, 8, c.data(), 8, 8, 8,
                                   mat_mul_micro_kernel_8x8);
  // A panel height of 4 contradicts the 8x8 kernel.
  blocked_mat_mul_row_major_real32(8, 8, 8, a.data(), 8, b.data(), 1, 0, 8, c.data(), 8, 4, 8,
                                   mat_mul_micro_kernel_8x8);
  blocked_mat_mul_row_major_real32(8, 8, 8, a.data(), 8, b.data(), 1, 0, 8, c.data(), 8, 8, 8,
                                   nullptr);
  mat_mul_kernel_row_major(8, 8, 8, c.data(), 8, a.data(), 1, 0, b.data(), 8, 8,
                           mat_mul_micro_kernel_1x16);
  EXPECT_EQ(c, before);
}

// In a packed panel of A, depth runs outside and rows inside: row 1, column 2, value 8, lands at 2
// * 8 + 1 = 17. Source values start at 1, so a zero must come from padding, while -1 means the
// slot was never written.
TEST(PanelPacking, PadsTheLastPanelWithZeros) {
  std::vector<float> a(3 * 5);
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(i + 1);
  std::vector<float> packed(8 * 5, -1.0f);
  copy_a_blocked(3, 5, 8, a.data(), 5, packed.data());
  for (int k = 0; k < 5; ++k) {
    for (int r = 0; r < 8; ++r) EXPECT_EQ(packed[k * 8 + r], r < 3 ? a[r * 5 + k] : 0.0f);
  }

  std::vector<float> b(2 * 37);
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(i + 1);
  // 37 columns need three panels of 16, the last with 5 columns and 11 zeros in each row.
  std::vector<float> packed_b(3 * 16 * 2, -1.0f);
  copy_b_blocked(2, 37, 16, b.data(), 37, packed_b.data());
  for (int q = 0; q < 3; ++q) {
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 16; ++j) {
        const int column = q * 16 + j;
        EXPECT_EQ(packed_b[(q * 2 + k) * 16 + j], column < 37 ? b[k * 37 + column] : 0.0f);
      }
    }
  }
}

TEST(MicroKernels, EveryProcessorLevelGivesThePortableBits) {
  // The portable set goes first, which makes tiles[0] the yardstick; without AVX2 kernels the test
  // just compares that set with itself.
  std::vector<const aai_cpu::MicroKernelSet*> levels = {&aai_cpu::PortableMicroKernels()};
  if (const auto* avx2 = aai_cpu::Avx2MicroKernels()) levels.push_back(avx2);
  std::mt19937 rng(3);
  for (int depth : {0, 1, 7, 64, 513}) {
    // The extra element keeps the vectors non-empty at depth 0, where data() could otherwise be
    // null.
    const auto a = Random(8 * depth + 1, rng), b = Random(16 * depth + 1, rng);
    // Rows are 19 floats apart, so the columns past a kernel's 8 or 16 take part in the comparison
    // too.
    const auto start = Random(8 * 19, rng);
    for (float beta : {0.0f, 1.0f, std::nanf("")}) {
      std::vector<std::vector<float>> tiles;
      for (const auto* level : levels) {
        for (int round = 0; round < 2; ++round) {
          std::vector<float> t8 = start, t16 = start;
          level->kernel_8x8(depth, a.data(), b.data(), t8.data(), 19, depth, 1.0f, beta);
          level->kernel_1x16(depth, a.data(), b.data(), t16.data(), 19, depth, 1.0f, beta);
          t8.insert(t8.end(), t16.begin(), t16.end());
          tiles.push_back(t8);
        }
      }
      for (const auto& t : tiles) {
        ASSERT_EQ(std::memcmp(t.data(), tiles[0].data(), t.size() * sizeof(float)), 0)
            << "depth " << depth << " beta " << beta;
      }
    }
  }
}

}  // namespace
