#include "inference/tavro/compute/matmul_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

// Never reuses a block, and fills each with NaN, so unwritten scratch shows in the result.
class PoisonedScratch : public StrassenMatrixMultiplier::ScratchAllocator {
 public:
  uint8_t* alloc(size_t bytes) override {
    blocks_.push_back(std::make_unique<float[]>(bytes / 4 + 1));
    std::fill_n(blocks_.back().get(), bytes / 4 + 1, std::numeric_limits<float>::quiet_NaN());
    return reinterpret_cast<uint8_t*>(blocks_.back().get());
  }
  void free(uint8_t*) override {}

 private:
  std::deque<std::unique_ptr<float[]>> blocks_;
};

struct Case {
  size_t e, l, h;
  bool transposeA, transposeB, rowMajor, bias;
  int threads;
};

TEST(MatMulPlan, EqualsANaiveProductForEveryRouteAndLayout) {
  initCoreFunctions();
  const Case cases[] = {
      {1, 7, 1, false, false, true, true, 2},   // one column and one row: the column kernel
      {9, 6, 1, true, false, true, true, 3},    // one column
      {1, 13, 10, false, true, true, true, 3},  // one row
      {5, 3, 6, true, false, true, true, 1},    // a bias of 6 is padded
      {37, 20, 8, false, true, true, true, 4},  // a bias of 8 is used in place
      {40, 9, 7, true, true, false, false, 2},  // C written as h rows of e
      {531, 256, 262, false, false, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "e " << c.e << " l " << c.l << " h " << c.h << " tA "
                                      << c.transposeA << " tB " << c.transposeB);
    const auto a = kernel_testing::randomFloats(c.e * c.l, 1);
    const auto b = kernel_testing::randomFloats(c.l * c.h, 2);
    const auto bias = kernel_testing::randomFloats(c.h, 3);
    PoisonedScratch scratch;
    MatMulPlan plan(getCoreFunctions(), &scratch, c.threads, c.transposeA, c.transposeB, c.rowMajor,
                    true);
    ASSERT_EQ(plan.plan(c.e, c.l, c.h, c.bias), 0);
    std::vector<float> out(c.e * c.h, std::numeric_limits<float>::quiet_NaN());
    plan.run(a.data(), b.data(), c.bias ? bias.data() : nullptr, out.data());
    for (size_t i = 0; i < c.e; ++i) {
      for (size_t j = 0; j < c.h; ++j) {
        double sum = c.bias ? bias[j] : 0.0;
        for (size_t k = 0; k < c.l; ++k) {
          const float x = c.transposeA ? a[k * c.e + i] : a[i * c.l + k];
          const float y = c.transposeB ? b[j * c.l + k] : b[k * c.h + j];
          sum += double{x} * y;
        }
        const float got = c.rowMajor ? out[i * c.h + j] : out[j * c.e + i];
        ASSERT_NEAR(got, sum, 1e-4) << "row " << i << " column " << j;
      }
    }
  }
}

// A product with a vector is cut into pieces that the threads claim: each output is summed as on
// one thread, so every thread count gives the bits of one, over sizes that leave every tail (the
// four outputs that share a load, the blocks of four columns, the reduction's last values) and
// fewer outputs than pieces.
TEST(MatMulPlan, VectorProductsGiveTheBitsOfOneThreadOnEveryThreadCount) {
  initCoreFunctions();
  struct VectorCase {
    size_t e, l, h;
    bool transposeA, transposeB;
  };
  const VectorCase cases[] = {
      {67, 13, 1, false, false},   {70, 9, 1, true, false},      {3, 5, 1, true, false},
      {1, 13, 67, false, true},    {1, 10, 71, false, false},    {1, 6, 5, false, true},
      {1, 300, 1000, false, true}, {1000, 300, 1, false, false},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "e " << c.e << " l " << c.l << " h " << c.h << " tA "
                                      << c.transposeA << " tB " << c.transposeB);
    const auto a = kernel_testing::randomFloats(c.e * c.l, 1);
    const auto b = kernel_testing::randomFloats(c.l * c.h, 2);
    const auto bias = kernel_testing::randomFloats(c.h, 3);
    auto run = [&](int threads) {
      PoisonedScratch scratch;
      MatMulPlan plan(getCoreFunctions(), &scratch, threads, c.transposeA, c.transposeB, true,
                      true);
      EXPECT_EQ(plan.plan(c.e, c.l, c.h, true), 0);
      std::vector<float> out(c.e * c.h, std::numeric_limits<float>::quiet_NaN());
      plan.run(a.data(), b.data(), bias.data(), out.data());
      return out;
    };
    const std::vector<float> one = run(1);
    for (const float v : one) ASSERT_FALSE(std::isnan(v));
    for (const int threads : {2, 3, 4, 7}) {
      const std::vector<float> several = run(threads);
      EXPECT_EQ(std::memcmp(several.data(), one.data(), one.size() * sizeof(float)), 0)
          << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace Tavro
