/*
 * Checks the matrix helpers and the A, B and G matrices that a Winograd generator builds for a
 * given output size and kernel size. The matrices are first pinned as literals, then put through
 * the whole correlation formula, then compared with the fixed transform kernels, and last used to
 * transform convolution weights into a blocked layout. Expected sums are taken in double, so that
 * the error measured is mainly that of the float matrices and kernels.
 */
#include "inference/tavro/compute/winograd_matrix_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/tavro/compute/block_kernels.h"
#include "inference/tavro/compute/kernel_test_support.h"
#include "inference/tavro/compute/matrix_ops.h"

namespace Tavro {
namespace {

// Copies the elements as one run without looking at the stride, so it gives the matrix only where
// the rows lie directly one after another.
std::vector<float> values(const std::shared_ptr<Tensor>& m) {
  return std::vector<float>(m->host<float>(), m->host<float>() + m->length(0) * m->length(1));
}

float at(const std::shared_ptr<Tensor>& m, int i, int j) {
  return m->host<float>()[i * m->stride(0) + j];
}

TEST(MatrixOps, PolynomialsRowsAndBroadcast) {
  float a[2] = {-1, 1}, b[2] = {1, 1};
  auto pa = MatrixOps::createView(2, 1, a), pb = MatrixOps::createView(2, 1, b);
  // Read from the lowest power up, (-1 + x)(1 + x) = -1 + 0x + x².
  EXPECT_EQ(values(MatrixOps::multiplyPolynomials(pa.get(), pb.get())),
            (std::vector<float>{-1, 0, 1}));

  float m[6] = {1, 2, 3, 4, 5, 6}, v[2] = {2, 4};
  // The row length comes before the number of rows: the six values form two rows of three.
  auto matrix = MatrixOps::createView(3, 2, m), factors = MatrixOps::createView(2, 1, v);
  // Source and destination are the same matrix, so the scaling has to work in place: row 0 times
  // 2, row 1 times 4.
  MatrixOps::scaleRows(matrix.get(), matrix.get(), factors.get());
  EXPECT_EQ(values(matrix), (std::vector<float>{2, 4, 6, 16, 20, 24}));
  MatrixOps::divideRows(matrix.get(), matrix.get(), factors.get());
  EXPECT_EQ(values(matrix), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  float row[3] = {10, 20, 30};
  std::shared_ptr<Tensor> oneDimension(Tensor::create<float>({3}, row));
  auto sum = MatrixOps::create(3, 2);
  // The one-dimensional tensor is added to both rows: the second begins with 4 + 10 = 14.
  MatrixOps::add(sum.get(), matrix.get(), oneDimension.get());
  EXPECT_EQ(values(sum), (std::vector<float>{11, 22, 33, 14, 25, 36}));
}

TEST(WinogradMatrixGenerator, BuildsTheWorkedExample) {
  const WinogradMatrixGenerator generator(2, 3, true, 1.0f);
  // A has a row for each point (0, 1, -1, infinity) and a column for each output, so the point -1
  // gives (1, -1).
  EXPECT_EQ(values(generator.A()), (std::vector<float>{1, 0, 1, 1, 1, -1, 0, 1}));
  EXPECT_EQ(values(generator.B()),
            (std::vector<float>{1, 0, 0, 0, 0, 1, -1, -1, -1, 1, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(values(generator.G()),
            (std::vector<float>{1, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0, 0, 1}));
}

TEST(WinogradMatrixGenerator, MatricesComputeTheCorrelation) {
  const int sizes[][2] = {{2, 3}, {4, 3}, {6, 3}, {3, 2}, {2, 5}, {4, 5}, {2, 7}};
  for (const auto& size : sizes) {
    // An output at i reads inputs i to i + k - 1, so unit outputs need unit + k - 1 inputs: F(4,
    // 3) works on 6.
    const int unit = size[0], k = size[1], alpha = unit + k - 1;
    SCOPED_TRACE(::testing::Message() << "F(" << unit << ", " << k << ")");
    const WinogradMatrixGenerator generator(unit, k, true, 1.0f);
    const auto d = kernel_testing::randomFloats(alpha, 1);
    const auto g = kernel_testing::randomFloats(k, 2);
    std::vector<double> product(alpha);
    // Computes y = Aᵀ((G g) ⊙ (Bᵀ d)). B and A are read with the summed index first, which
    // transposes them; G is read as it is.
    for (int i = 0; i < alpha; ++i) {
      double gg = 0, bd = 0;
      for (int t = 0; t < k; ++t) gg += double{at(generator.G(), i, t)} * g[t];
      for (int t = 0; t < alpha; ++t) bd += double{at(generator.B(), t, i)} * d[t];
      product[i] = gg * bd;
    }
    for (int i = 0; i < unit; ++i) {
      double y = 0, expected = 0;
      for (int t = 0; t < alpha; ++t) y += double{at(generator.A(), t, i)} * product[t];
      for (int t = 0; t < k; ++t) expected += double{d[i + t]} * g[t];
      EXPECT_NEAR(y, expected, 1e-4) << "output " << i;
    }
  }
}

// The fixed transform kernels apply Bᵀ and Aᵀ of the generator with scale 1.
TEST(WinogradMatrixGenerator, EqualsTheFixedTransformKernels) {
  for (int alpha : {4, 6, 8}) {
    for (int unit = 2; unit < alpha; ++unit) {
      SCOPED_TRACE(::testing::Message() << "alpha " << alpha << " unit " << unit);
      const WinogradMatrixGenerator generator(unit, alpha - unit + 1, true, 1.0f);
      const WinogradTransform source = chooseWinogradSourceTransform(alpha, alpha);
      const WinogradTransform dest = chooseWinogradDestTransform(alpha, unit);
      ASSERT_NE(dest, nullptr);
      for (int j = 0; j < alpha; ++j) {
        std::vector<float> impulse(4 * alpha, 0.0f), out(4 * alpha, 0.0f);
        // With 1 in all four lanes of input vector j, the kernel returns column j of its own
        // matrix, which is row j of B, and below of A.
        std::fill_n(impulse.begin() + 4 * j, 4, 1.0f);
        source(impulse.data(), out.data(), 4, 4);
        for (int i = 0; i < alpha; ++i) {
          const float b = at(generator.B(), j, i);
          // The allowed error grows with the entry: 36 may be off by 3.6e-4. The entries of A have
          // to match exactly.
          EXPECT_NEAR(out[4 * i], b, 1e-5 * std::max(1.0f, std::abs(b))) << "B " << j << "," << i;
        }
        dest(impulse.data(), out.data(), 4, 4);
        for (int i = 0; i < unit; ++i) EXPECT_EQ(out[4 * i], at(generator.A(), j, i));
      }
    }
  }
}

TEST(WinogradMatrixGenerator, FillsTransformedWeightsInBlocks) {
  const WinogradMatrixGenerator generator(2, 3, true, 1.0f);
  const int oc = 5, ic = 3, k = 3;
  auto weights = kernel_testing::randomFloats(oc * ic * k * k, 3);
  std::shared_ptr<Tensor> source(Tensor::create<float>({oc, ic, k, k}, weights.data()));
  for (bool channelBlockMajor : {true, false}) {
    auto destination = generator.makeWeightTensor(source.get(), 2, 4, true);
    // 16 = 4 x 4 transformed positions, 2 blocks of 4 for 5 outputs, 2 blocks of 2 for 3 inputs,
    // then the 2 x 4 block itself.
    ASSERT_EQ(destination->shape(), (std::vector<int>{16, 2, 2, 2, 4}));
    // The fill shows whether the padded channels are really written as zeros and not just left
    // alone.
    std::fill_n(destination->host<float>(), 16 * 2 * 2 * 2 * 4, 99.0f);
    generator.fillTransformedWeights(destination.get(), source.get(), channelBlockMajor);
    const float* out = destination->host<float>();
    for (int o = 0; o < 8; ++o) {
      for (int c = 0; c < 4; ++c) {
        // The flag decides which channel moves fastest inside a block: for o = 5, c = 2 the
        // element is 1 * 2 + 0 = 2 when set and 1 + 4 * 0 = 1 when not.
        const int inner = channelBlockMajor ? (o % 4) * 2 + c % 2 : o % 4 + 4 * (c % 2);
        const int base =
            (o / 4) * destination->stride(1) + (c / 2) * destination->stride(2) + inner;
        for (int p = 0; p < 4; ++p) {
          for (int q = 0; q < 4; ++q) {
            double expected = 0;
            // Outputs 5 to 7 and input 3 exist only as padding, so their expected value stays 0.
            if (o < oc && c < ic) {
              for (int y = 0; y < k; ++y) {
                for (int x = 0; x < k; ++x) {
                  expected += double{at(generator.G(), p, y)} *
                              weights[((o * ic + c) * k + y) * k + x] * at(generator.G(), q, x);
                }
              }
            }
            EXPECT_NEAR(out[base + (p * 4 + q) * destination->stride(0)], expected, 1e-5);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro
