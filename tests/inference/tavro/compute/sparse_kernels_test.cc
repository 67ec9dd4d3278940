/*
 * Checks the product of a dense matrix A with sparse weights, in float and int8, against dense
 * sums or values worked out by hand. Float weights are first packed into the nonzero columns of
 * each channel block, a count per block and the steps that move through A; the kernels then need
 * all three arrays from the same packing. Outputs lie in planes of four channels, while A lies in
 * panels of 16 pixels.
 */
#include "inference/tavro/compute/sparse_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

// Pixels per panel of A; packing and kernels must agree on it, since the steps are multiples of
// it.
constexpr size_t kPanel = 16;

// Weights of h rows of l with about half of them zero.
std::vector<float> sparseWeights(size_t h, size_t l, uint32_t seed) {
  auto w = randomFloats(h * l, seed);
  auto keep = randomFloats(h * l, seed + 1);
  // A second random array picks the zeros, so a weight's own sign or size has no bearing on
  // whether it stays.
  for (size_t i = 0; i < w.size(); ++i) {
    if (keep[i] < 0.0f) w[i] = 0.0f;
  }
  return w;
}

// Packed weights. A stored column holds one value per channel of its block; counts has the stored
// columns of each block, and steps the moves in A between them, in elements.
struct Packed {
  std::vector<float> values;
  std::vector<int32_t> counts, steps;
};

Packed pack(const std::vector<float>& w, size_t h, size_t l, int32_t blockChannels) {
  Packed p;
  p.values.resize(h * l);
  p.counts.resize(h);
  // At most h * l columns are stored, when every block is one channel, plus the closing step.
  p.steps.resize(h * l + 1);
  packSparseMatMulB(p.values.data(), p.counts.data(), p.steps.data(), blockChannels, w.data(), h, l,
                    kPanel, false);
  return p;
}

// Pixel counts give a partial panel, exactly one, and two with a rest of 5; 6 channels leave two
// singles after a block of four, 8 leave none.
TEST(SparseMatMul, EqualsTheDenseProductForBothBlockHeights) {
  for (size_t e : {size_t{13}, size_t{16}, size_t{37}}) {
    for (size_t h : {size_t{6}, size_t{8}}) {
      for (int32_t blockChannels : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "e " << e << " h " << h << " block " << blockChannels);
        const size_t l = 9;
        const auto w = sparseWeights(h, l, 1);
        const Packed p = pack(w, h, l, blockChannels);
        // A in panels of 16 pixels: pixel x, row k at (x / 16) 16 l + k 16 + x % 16.
        const auto a = randomFloats((e + kPanel) * l, 3);
        const auto bias = randomFloats(8, 4);
        const size_t planeStride = 4 * 40;
        // The filler -9 lies outside the clamp range, so a pixel left unwritten cannot pass.
        std::vector<float> c(2 * planeStride, -9.0f);
        // Strides are in bytes, hence the factor 4 for floats.
        const size_t parameter[6] = {kPanel * 4, l, h, planeStride * 4, 0, 0};
        const float post[4] = {1, 1, -1.0f, 1.0f};
        (blockChannels == 1 ? packedSparseMatMulBlock1 : packedSparseMatMulBlock4)(
            c.data(), a.data(), p.values.data(), e, parameter, post, bias.data(), p.counts.data(),
            p.steps.data());
        for (size_t ch = 0; ch < h; ++ch) {
          for (size_t x = 0; x < e; ++x) {
            double sum = bias[ch];
            for (size_t k = 0; k < l; ++k) {
              // With l 9, pixel 20 and k 2 read element 144 + 32 + 4 = 180.
              sum += double{a[(x / kPanel) * kPanel * l + k * kPanel + x % kPanel]} * w[ch * l + k];
            }
            EXPECT_NEAR(c[(ch / 4) * planeStride + 4 * x + ch % 4], std::clamp(sum, -1.0, 1.0),
                        1e-5)
                << "channel " << ch << " pixel " << x;
          }
        }
      }
    }
  }
}

TEST(SparseMatMul, PackingCountsBlocksStepsAndNaN) {
  // h = 6 with blocks of 4: one block of 4 channels, then two single channels.
  std::vector<float> w(6 * 3, 0.0f);
  w[0 * 3 + 1] = 1.0f;  // channel 0, k 1
  w[4 * 3 + 2] = NAN;   // channel 4, k 2
  w[5 * 3 + 0] = 2.0f;  // channel 5, k 0
  const Packed p = pack(w, 6, 3, 4);
  EXPECT_EQ((std::vector<int32_t>(p.counts.begin(), p.counts.begin() + 3)),
            (std::vector<int32_t>{1, 1, 1}));
  // Each k is 16 elements on: the first step reaches k 1, the next k 2, then -32 goes back to k 0
  // for channel 5.
  EXPECT_EQ((std::vector<int32_t>(p.steps.begin(), p.steps.begin() + 4)),
            (std::vector<int32_t>{16, 16, -32, 0}));
  EXPECT_EQ(p.values[0], 1.0f);
  // Channel 0's column takes four values, zeros included, so channel 4 starts at 4. The NaN must
  // be stored as a nonzero weight, or it would vanish from the product.
  EXPECT_TRUE(std::isnan(p.values[4]));
  EXPECT_EQ(p.values[5], 2.0f);

  // All zero: no stored column, one closing step, outputs are the clamped bias.
  const Packed empty = pack(std::vector<float>(4 * 5, 0.0f), 4, 5, 4);
  EXPECT_EQ(empty.counts[0], 0);
  EXPECT_EQ(empty.steps[0], 0);
  const std::vector<float> a(16 * 5, 1.0f);
  const float bias[4] = {-3.0f, 0.5f, 2.0f, 9.0f};
  const float relu6[4] = {1, 1, 0, 6};
  const size_t parameter[6] = {64, 5, 4, 64 * 4, 0, 0};
  std::vector<float> c(4 * 16);
  // With count 0 nothing of A may be added, so its ones must leave no trace: bias -3 clamps to 0
  // and 9 to 6.
  packedSparseMatMulBlock4(c.data(), a.data(), empty.values.data(), 16, parameter, relu6, bias,
                           empty.counts.data(), empty.steps.data());
  for (size_t x = 0; x < 16; ++x) {
    EXPECT_EQ((std::vector<float>(c.begin() + 4 * x, c.begin() + 4 * x + 4)),
              (std::vector<float>{0.0f, 0.5f, 2.0f, 6.0f}));
  }
}

TEST(SparseMatMul, Int8ProductRoundsOrClampsTheRawSum) {
  // Two channels of one position each: channel 0 weight 5, channel 1 weight -1.
  const int8_t values[2] = {5, -1};
  const int32_t counts[2] = {1, 1};
  // Each channel uses the single position 0, so the pointer into A never has to move.
  const int32_t steps[3] = {0, 0, 0};
  std::vector<int8_t> a(16, 0);
  a[0] = 1;
  a[1] = 100;
  const int32_t bias[2] = {0, -30};
  const float scale[2] = {0.5f, 1.0f};
  QuantizedPostParameters post{scale, bias, 127, -128};
  const size_t parameter[6] = {2, 16, 16, 0, 2, 16};
  std::vector<int8_t> c(32, 0);
  packedSparseInt8MatMulBlock1(c.data(), a.data(), values, parameter, &post, counts, steps);
  EXPECT_EQ(c[0], 3);     // 5 x 0.5 = 2.5 rounds to 3
  EXPECT_EQ(c[4], 127);   // 500 x 0.5 clamps
  EXPECT_EQ(c[1], -31);   // -1 - 30
  EXPECT_EQ(c[5], -128);  // -100 - 30 clamps
  // Without a scale the sum is only clamped: 5 stays 5, and 500 becomes 127.
  post.scale = nullptr;
  packedSparseInt8MatMulBlock1(c.data(), a.data(), values, parameter, &post, counts, steps);
  EXPECT_EQ(c[0], 5);
  EXPECT_EQ(c[4], 127);
}

}  // namespace
}  // namespace Tavro
