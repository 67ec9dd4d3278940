/*
 * Checks the packing routines for matrix products, the packed product kernels and the two vector
 * products. Packing is compared with hand-worked layouts and the products with naive sums in
 * double, within a small tolerance. Where the order of float additions is fixed, results must also
 * match bit for bit, using reference sums added in that same order. The tests that go through
 * getCoreFunctions call initCoreFunctions first, while the pair test fills its own table per
 * level.
 */
#include "inference/tavro/compute/matmul_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

TEST(PackMatMulB, PutsFourChannelsPerGroupAndZeroesTheSpareLanes) {
  // h = 6, l = 2, source l rows of h: value = 10 k + channel.
  std::vector<float> source(12);
  for (int k = 0; k < 2; ++k) {
    for (int c = 0; c < 6; ++c) source[k * 6 + c] = 10.0f * k + c;
  }
  std::vector<float> packed(16, -1.0f);
  // Channel c of term k lands at (c / 4) * 8 + 4 * k + c % 4, so channel 5 of term 1 goes to 8 + 4
  // + 1 = 13. The last two lanes of the second group must be written as zero over the -1.
  packMatMulB(packed.data(), source.data(), 6, 2, false);
  const std::vector<float> expected = {0, 1, 2, 3, 10, 11, 12, 13, 4, 5, 0, 0, 14, 15, 0, 0};
  EXPECT_EQ(packed, expected);

  // The same matrix stored as h rows of l packs the same way.
  std::vector<float> transposed(12);
  for (int k = 0; k < 2; ++k) {
    for (int c = 0; c < 6; ++c) transposed[c * 2 + k] = source[k * 6 + c];
  }
  std::vector<float> packedFromRows(16, -1.0f);
  packMatMulB(packedFromRows.data(), transposed.data(), 6, 2, true);
  EXPECT_EQ(packedFromRows, expected);
}

TEST(PackMatMulA, GathersSegmentsOfC4TensorsIntoOnePanel) {
  // Two sources of 3 pixels and 5 channels (two C4 planes of 3 pixels); value = 100 c + x.
  std::vector<float> c4(2 * 3 * 4, 0.0f);
  for (int c = 0; c < 5; ++c) {
    for (int x = 0; x < 3; ++x) c4[(c / 4) * 12 + 4 * x + c % 4] = 100.0f * c + x;
  }
  std::vector<float> panel(16 * 5, -1.0f);
  float* sources[2] = {c4.data(), c4.data() + 4};  // the second starts at pixel 1
  const int32_t info[4] = {2, 3, 16, 1};
  // The first segment has 3 pixels of 5 channels from panel column 0, the second 2 pixels from
  // column 3. Panel rows are channels, so panel[4 * 16 + 3 + 1] holds 402, channel 4 of source
  // pixel 2.
  const int32_t segments[8] = {3, 5, 0, 0, 2, 5, 3, 0};
  packMatMulA(panel.data(), sources, info, segments);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(panel[y * 16 + x], 100.0f * y + x);
    for (int x = 0; x < 2; ++x) EXPECT_EQ(panel[y * 16 + 3 + x], 100.0f * y + x + 1);
    // The column after the last segment must stay as it was; packing does not clear the rest of
    // the panel.
    EXPECT_EQ(panel[y * 16 + 5], -1.0f);
  }
}

// eSize is the number of pixels, l the number of terms summed and h the number of output channels.
// An eSize of 16 takes the full-tile kernel and smaller ones the remainder kernel.
struct ProductCase {
  size_t eSize, l, h;
  bool withBias, withPost;
};

TEST(PackedMatMul, EqualsANaiveProductWithBiasAndClamp) {
  initCoreFunctions();
  const ProductCase cases[] = {
      {16, 7, 8, true, true},  {16, 0, 4, true, true},   {5, 9, 6, true, false},
      {13, 1, 3, false, true}, {1, 12, 9, false, false}, {16, 33, 12, true, true},
  };
  const CoreFunctions& core = *getCoreFunctions();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "e " << c.eSize << " l " << c.l << " h " << c.h);
    // The remainder cases use a row step of 17, wider than the tile, and the blocks of b have two
    // spare floats after them, so the kernels must follow the steps they are given. Result rows
    // hold 18 pixels, leaving room to see a write past eSize.
    const size_t aStride = c.eSize == 16 ? 16 : 17, blocks = (c.h + 3) / 4, extra = 2;
    const size_t bBlock = 4 * c.l + extra, cStride = 4 * 18;
    const auto a = randomFloats(std::max<size_t>(1, aStride * c.l), 1, -2, 2);
    const auto b = randomFloats(blocks * bBlock, 2, -2, 2);
    const auto bias = randomFloats(4 * blocks, 3, -2, 2);
    const float post[4] = {1.0f, 1.0f, -0.5f, 1.5f};
    std::vector<float> out(blocks * cStride, 99.0f);
    // Steps are in bytes, l and h are counts. The case with eSize 5 passes 68, 9, 6, 288, 0 and 8.
    const size_t parameter[6] = {aStride * 4, c.l, c.h, cStride * 4, 0, extra * 4};
    const float* postParameters = c.withPost ? post : nullptr;
    const float* biasValues = c.withBias ? bias.data() : nullptr;
    if (c.eSize == 16) {
      core.packedMatMul(out.data(), a.data(), b.data(), parameter, postParameters, biasValues);
    } else {
      core.packedMatMulRemain(out.data(), a.data(), b.data(), c.eSize, parameter, postParameters,
                              biasValues);
    }
    for (size_t y = 0; y < blocks; ++y) {
      for (size_t x = 0; x < 18; ++x) {
        // Lanes beyond h are compared as well: b and bias hold random values there, and the kernel
        // is expected to compute them like the others.
        for (size_t lane = 0; lane < 4; ++lane) {
          const float got = out[y * cStride + 4 * x + lane];
          if (x >= c.eSize) {
            EXPECT_EQ(got, 99.0f);
            continue;
          }
          double sum = c.withBias ? bias[4 * y + lane] : 0.0;
          for (size_t k = 0; k < c.l; ++k) {
            sum += double{a[x + k * aStride]} * b[y * bBlock + 4 * k + lane];
          }
          if (c.withPost) sum = std::clamp(sum, -0.5, 1.5);
          EXPECT_NEAR(got, sum, 1e-5) << "block " << y << " pixel " << x << " lane " << lane;
        }
      }
    }
  }
}

// A level's product of two panels gives the bits of its product of each panel alone: the same
// sums in the same order, so a session's outputs do not depend on how its tiles were paired.
TEST(PackedMatMulPair, GivesEachPanelsOwnBits) {
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    const CoreFunctions t = kernel_testing::tableOf(level);
    // A level may have no pair kernel, which its table shows as a null pointer.
    if (t.packedMatMulPair == nullptr) continue;
    SCOPED_TRACE(kernelLevelName(level));
    for (size_t h : {size_t{1}, size_t{4}, size_t{5}, size_t{8}, size_t{12}, size_t{37}}) {
      for (size_t l : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
        SCOPED_TRACE(testing::Message() << "l " << l << " h " << h);
        const size_t blocks = (h + 3) / 4, extra = 1, cStride = 4 * 35;
        const auto a = randomFloats(2 * 16 * l + 1, 7, -2, 2);
        const auto b = randomFloats(blocks * (4 * l + extra), 8, -2, 2);
        const auto bias = randomFloats(4 * blocks, 9, -2, 2);
        const float post[4] = {1.0f, 1.0f, -0.5f, 1.5f};
        const size_t parameter[6] = {32 * 4, l, h, cStride * 4, 0, extra * 4};
        std::vector<float> pair(blocks * cStride, 99.0f), apart(pair);
        t.packedMatMulPair(pair.data(), a.data(), a.data() + 16 * l, b.data(), parameter, post,
                           bias.data());
        t.packedMatMul(apart.data(), a.data(), b.data(), parameter, post, bias.data());
        // The second panel's result starts 64 floats on, after 16 pixels of four lanes. The
        // comparison below covers the whole buffers, so the three pixels after both tiles must
        // stay untouched too.
        t.packedMatMul(apart.data() + 64, a.data() + 16 * l, b.data(), parameter, post,
                       bias.data());
        EXPECT_EQ(0, std::memcmp(pair.data(), apart.data(), pair.size() * sizeof(float)));
      }
    }
  }
}

// Dot products as the vector kernels add them, whether or not outputs share their loads: four
// lanes over the whole groups of four terms and a scalar over the rest. The row kernel starts the
// scalar from the bias and adds the lanes to it; the column kernel adds the lanes first.
struct LaneSums {
  float lanes[4] = {0, 0, 0, 0};
  float rest = 0.0f;
  // With l = 7 the lanes take terms 0 to 3 and rest takes 4 to 6, then first. Float addition is
  // not associative, so changing this order can change the last bits and break the exact
  // comparisons.
  LaneSums(const float* x, const float* y, size_t l, float first) {
    const size_t l4 = l / 4 * 4;
    for (size_t k = 0; k < l4; ++k) lanes[k % 4] += x[k] * y[k];
    rest = 0.0f;
    for (size_t k = l4; k < l; ++k) rest += x[k] * y[k];
    rest += first;
  }
};

float rowOrder(const float* x, const float* y, size_t l, float bias) {
  const LaneSums s(x, y, l, bias);
  return (((s.rest + s.lanes[0]) + s.lanes[1]) + s.lanes[2]) + s.lanes[3];
}

// Passing l4 as the length leaves s.rest at zero. For l = 6 the four lanes are added up first,
// then terms 4 and 5 one at a time, and the bias last.
float columnOrder(const float* x, const float* y, size_t l, float bias) {
  const size_t l4 = l / 4 * 4;
  const LaneSums s(x, y, l4, 0.0f);
  float sum = ((s.lanes[0] + s.lanes[1]) + s.lanes[2]) + s.lanes[3];
  for (size_t k = l4; k < l; ++k) sum += x[k] * y[k];
  return sum + bias;
}

TEST(MatMulRowVector, SplitsColumnBlocksAndTheRestOverThreads) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  for (bool transposeB : {false, true}) {
    SCOPED_TRACE(transposeB);
    const size_t l = 7, h = 10;
    const auto a = randomFloats(l, 4), b = randomFloats(l * h, 5), bias = randomFloats(h, 6);
    const MatMulVectorParam param{
        1, static_cast<int32_t>(l), static_cast<int32_t>(h), 3, false, transposeB};
    // Separate outputs per thread show which thread wrote a column, and the -9 shows those it must
    // leave alone.
    std::vector<std::vector<float>> perThread(3, std::vector<float>(h, -9.0f));
    for (size_t t = 0; t < 3; ++t) {
      core.matMulRowVector(a.data(), b.data(), perThread[t].data(), bias.data(), &param, t);
    }
    for (size_t y = 0; y < h; ++y) {
      double sum = bias[y];
      for (size_t k = 0; k < l; ++k)
        sum += double{a[k]} * (transposeB ? b[y * l + k] : b[k * h + y]);
      // Without transposition column blocks go round the threads, then the last two columns.
      const size_t owner = transposeB ? y % 3 : (y < 8 ? y / 4 : y - 8);
      // For h = 10 without transposition, thread 0 owns columns 0 to 3 and 8, thread 1 owns 4 to 7
      // and 9, and thread 2 writes nothing. Transposed, the columns are dealt out one by one.
      for (size_t t = 0; t < 3; ++t) {
        if (t == owner) {
          EXPECT_NEAR(perThread[t][y], sum, 1e-5);
          if (transposeB) {
            EXPECT_EQ(perThread[t][y], rowOrder(a.data(), &b[y * l], l, bias[y]));
          }
        } else {
          EXPECT_EQ(perThread[t][y], -9.0f) << "thread " << t << " wrote column " << y;
        }
      }
    }
  }
}

TEST(MatMulColumnVector, AddsTheSingleBiasOnce) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  for (bool transposeA : {false, true}) {
    SCOPED_TRACE(transposeA);
    const size_t e = 7, l = 6;
    const auto a = randomFloats(e * l, 7), b = randomFloats(l, 8);
    const float bias = 0.375f;
    const MatMulVectorParam param{
        static_cast<int32_t>(e), static_cast<int32_t>(l), 1, 2, transposeA, false};
    std::vector<float> c(e, 0.0f);
    // Both thread calls write into the same c. Adding the bias in each call to the same element
    // would give 0.75 in place of 0.375.
    for (size_t t = 0; t < 2; ++t)
      core.matMulColumnVector(a.data(), b.data(), c.data(), &bias, &param, t);
    for (size_t x = 0; x < e; ++x) {
      double sum = bias;
      for (size_t k = 0; k < l; ++k) sum += double{transposeA ? a[k * e + x] : a[x * l + k]} * b[k];
      EXPECT_NEAR(c[x], sum, 1e-5) << x;
      // The order of additions is pinned just for the untransposed layout, where a row of a lies
      // contiguous in memory.
      if (!transposeA) {
        EXPECT_EQ(c[x], columnOrder(&a[x * l], b.data(), l, bias)) << x;
      }
    }
  }
}

}  // namespace
}  // namespace Tavro
