/*
 * Compares int8 kernels with plain nested loops or with short hand-worked lists, in both cases
 * exactly. Random inputs have fixed seeds, so a failure repeats. Several output buffers start from
 * a marker value, which shows places a kernel missed or should have left alone. The tile products
 * are reached through tables filled for a processor level, while the other routines are called
 * directly or picked by a chooser.
 */
#include "inference/tavro/compute/int8_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "inference/tavro/compute/block_kernels.h"
#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomBytes;

void checkTileProduct(Int8Gemm int8GemmKernel);

// Every level's member against the exact sums.
TEST(Int8Kernels, TileProductRoundsHalvesAwayFromZeroAndClamps) {
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    SCOPED_TRACE(static_cast<int>(level));
    CoreInt8Functions table;
    fillCoreInt8Functions(table, level);
    checkTileProduct(table.int8GemmKernel);
  }
}

// The widest level takes the int16 dot products (VNNI) for both tile products where the processor
// has them, and the SSE2 members where it does not (the tables are only filled, so this holds on
// any x86-64 processor); where it runs them they give the exact sums.
TEST(Int8Kernels, TheWidestLevelTakesTheDotProductsWhereTheProcessorHasThem) {
#if defined(__x86_64__)
  CoreInt8Functions sse2, widest;
  fillCoreInt8Functions(sse2, KernelLevel::kSse2);
  fillCoreInt8Functions(widest, KernelLevel::kAvx512);
  if (!processorHasVnni()) {
    EXPECT_EQ(widest.int8GemmKernel, sse2.int8GemmKernel);
    EXPECT_EQ(widest.int8GemmKernelFast, sse2.int8GemmKernelFast);
    GTEST_SKIP() << "this processor lacks the AVX-512 dot products";
  }
  EXPECT_NE(widest.int8GemmKernel, sse2.int8GemmKernel);
  EXPECT_NE(widest.int8GemmKernelFast, sse2.int8GemmKernelFast);
  checkTileProduct(widest.int8GemmKernelFast);
#else
  GTEST_SKIP() << "no processor levels beyond the portable one";
#endif
}

// The reference adds the products in int64, then applies bias, scale, limits and rounding in that
// order. The later calls on zero input leave just the bias, first to pin the rounding and then the
// float output.
void checkTileProduct(Int8Gemm int8GemmKernel) {
  const size_t depthQuads = 3, blocks = 2;
  const auto column = randomBytes(depthQuads * 32, 1);
  const auto weight = randomBytes(blocks * depthQuads * 64, 2);
  // 2147483000 lies 647 below the int32 limit, so a product sum above 647 wraps. A sum of 1000
  // gives -2147483296, which scaled by 0.001 clamps to -100 and not to 90.
  const int32_t bias[8] = {100, -100, 7, 0, 2147483000, -5, 3, 1};
  const float scale[8] = {0.01f, 0.02f, 0.5f, 1.0f, 0.001f, 0.1f, 0.003f, 0.25f};
  for (size_t pixels : {size_t{1}, size_t{2}}) {
    QuantizedPostParameters post;
    post.scale = scale;
    post.bias = bias;
    // Limits narrower than int8 tell a clamp to minValue and maxValue from plain saturation at
    // -128 and 127.
    post.minValue = -100;
    post.maxValue = 90;
    std::vector<uint8_t> out(2 * 16, 0xAB);
    int8GemmKernel(out.data(), column.data(), weight.data(), depthQuads, 16, blocks, &post, pixels);
    for (size_t dz = 0; dz < blocks; ++dz) {
      for (size_t w = 0; w < 2; ++w) {
        for (size_t j = 0; j < 4; ++j) {
          const uint8_t got = out[dz * 16 + 4 * w + j];
          if (w >= pixels) {
            EXPECT_EQ(got, 0xAB);
            continue;
          }
          int64_t sum = 0;
          for (size_t s = 0; s < depthQuads; ++s) {
            for (size_t i = 0; i < 16; ++i) {
              // Column bytes go by depth quad, pixel, then term; weight bytes by block, depth
              // quad, channel, then term. For dz = 1, s = 1, j = 2, i = 3 the weight index is 4 *
              // 64 + 32 + 3 = 291.
              sum += column[s * 32 + w * 16 + i] * weight[(dz * depthQuads + s) * 64 + j * 16 + i];
            }
          }
          const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(sum + bias[4 * dz + j]));
          const float f = std::clamp(static_cast<float>(v) * scale[4 * dz + j], -100.0f, 90.0f);
          EXPECT_EQ(static_cast<int8_t>(got), static_cast<int8_t>(std::round(f)));
        }
      }
    }
  }
  // Exactly 2.5 and -2.5 after scaling.
  std::vector<int8_t> zeros(64, 0), zeroColumn(32, 0);
  // Zero input makes the sum equal the bias, so halving gives 2.5, -2.5, 0.5 and -0.5. Rounding
  // halves to even would return 2, -2, 0, 0 instead.
  const int32_t halfBias[4] = {5, -5, 1, -1};
  const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  QuantizedPostParameters post{half, halfBias, 127, -128};
  int8_t rounded[8];
  int8GemmKernel(rounded, zeroColumn.data(), zeros.data(), 1, 8, 1, &post, 1);
  EXPECT_EQ((std::vector<int8_t>(rounded, rounded + 4)), (std::vector<int8_t>{3, -3, 1, -1}));
  // Without a scale the sums are written as floats, bias included.
  post.scale = nullptr;
  float sums[8];
  int8GemmKernel(sums, zeroColumn.data(), zeros.data(), 1, 32, 1, &post, 2);
  EXPECT_EQ((std::vector<float>(sums, sums + 8)), (std::vector<float>{5, -5, 1, -1, 5, -5, 1, -1}));
}

// The column place of reduction index r for pixel i, from the layout of the column buffer.
size_t columnPlace(size_t r, size_t i) { return (r / 4) * 32 + i * 16 + (r % 4) * 4; }

TEST(Int8Kernels, Im2ColRoutinesFillWindowsAndLeaveTheZeroPointElsewhere) {
  struct Case {
    int iw, ih, ow, oh, k, stride, pad, dilate, blocks;
  };
  const Case cases[] = {{5, 4, 5, 4, 3, 1, 1, 1, 2},
                        {6, 6, 2, 2, 2, 3, 0, 1, 3},
                        {5, 5, 3, 3, 3, 1, 1, 2, 1},
                        {4, 3, 4, 3, 1, 1, 0, 1, 2},
                        {4, 3, 5, 4, 1, 1, 0, 1, 2}};  // trailing pads: not the dense 1x1 routine
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.iw << "x" << c.ih << " k" << c.k << " blocks " << c.blocks);
    Int8Im2ColParameters p;
    p.padX = p.padY = c.pad;
    p.dilateX = p.dilateY = c.dilate;
    p.strideX = p.strideY = c.stride;
    p.kernelX = p.kernelY = c.k;
    p.icDiv4 = c.blocks;
    // Rounded up to whole groups of four: a 3x3 kernel over 2 blocks needs 18 places, so it gets 5
    // groups with 20, and the last 2 must hold the zero point.
    p.depthGroupCount = (c.k * c.k * c.blocks + 3) / 4;
    p.iw = c.iw;
    p.ih = c.ih;
    p.ow = c.ow;
    p.oh = c.oh;
    p.srcYStep = 4 * c.iw;
    p.srcZStep = 4 * c.iw * c.ih;
    const auto src = randomBytes(static_cast<size_t>(p.srcZStep) * c.blocks, 3);
    const Int8Im2Col routine = chooseInt8Im2Col(&p, 4 * c.blocks);
    // The dense routine is due for a 1x1 kernel, an even block count and an output as large as the
    // input; just the fourth case qualifies.
    const bool dense = c.k == 1 && c.blocks % 2 == 0 && c.ow == c.iw && c.oh == c.ih;
    EXPECT_EQ(routine == &im2colInt8OneByOne, dense);
    const int8_t zeroPoint = -3;
    for (size_t start = 0; start + 1 < static_cast<size_t>(c.ow * c.oh); start += 3) {
      std::vector<int8_t> column(p.depthGroupCount * 32, 55);
      routine(column.data(), src.data(), zeroPoint, &p, start, 2);
      std::vector<int8_t> expected(column.size(), zeroPoint);
      for (size_t i = 0; i < 2; ++i) {
        const int ox = static_cast<int>((start + i) % c.ow),
                  oy = static_cast<int>((start + i) / c.ow);
        for (int fy = 0; fy < c.k; ++fy) {
          for (int fx = 0; fx < c.k; ++fx) {
            const int x = ox * c.stride - c.pad + fx * c.dilate;
            const int y = oy * c.stride - c.pad + fy * c.dilate;
            if (x < 0 || y < 0 || x >= c.iw || y >= c.ih) continue;
            for (int b = 0; b < c.blocks; ++b) {
              // Blocks vary fastest, then kernel columns, then rows. With k = 3 and 2 blocks, fy =
              // 1, fx = 2, b = 1 gives r = 11, whose place for pixel 0 is 2 * 32 + 12 = 76.
              const size_t r = (fy * c.k + fx) * c.blocks + b;
              std::memcpy(&expected[columnPlace(r, i)], &src[b * p.srcZStep + (y * c.iw + x) * 4],
                          4);
            }
          }
        }
      }
      EXPECT_EQ(column, expected) << "from pixel " << start;
    }
  }
}

TEST(Int8Kernels, ChannelPlanarIm2ColWritesOnePlanePerChannel) {
  Int8Im2ColParameters p;
  p.kernelX = p.kernelY = 2;
  p.icDiv4 = 1;
  p.iw = p.ih = 3;
  p.ow = p.oh = 2;
  p.srcYStep = 12;
  p.srcZStep = 36;
  p.destKernelStride = 4;
  p.padX = 1;
  const auto src = randomBytes(36, 4);
  const Int8Im2ColTarget target{3, 16, 0, 4};
  std::vector<int8_t> dst(64, 77);
  im2colChannelPlanarInt8(dst.data(), src.data(), 9, &p, &target, 1);
  // Output pixels 1, 2 and 3 of the 2x2 result are checked. Pixel 2 sits in column 0, where the
  // left padding puts fx = 0 at x = -1 and the zero point 9 is due.
  for (size_t i = 0; i < 3; ++i) {
    const int ox = static_cast<int>((1 + i) % 2), oy = static_cast<int>((1 + i) / 2);
    for (int fy = 0; fy < 2; ++fy) {
      for (int fx = 0; fx < 2; ++fx) {
        const int x = ox - 1 + fx, y = oy + fy;
        for (int c = 0; c < 4; ++c) {
          const int8_t expected = (x < 0 || y >= 3) ? 9 : src[(y * 3 + x) * 4 + c];
          EXPECT_EQ(dst[c * 16 + (fy * 2 + fx) * 4 + i], expected);
        }
      }
    }
  }
}

TEST(Int8Kernels, DepthwiseLineAndConverters) {
  const auto src = randomBytes(4 * 6 * 5, 5);
  const auto weight = randomBytes(4 * 6, 6);
  const int32_t bias[4] = {10, -20, 30, 0};
  const float scale[4] = {0.01f, 0.02f, 0.003f, 0.5f};
  QuantizedPostParameters post{scale, bias, 127, -127};
  // Pixels run in groups of four and then one by one: a group and a tail, or a tail alone.
  for (const size_t width : {size_t{3}, size_t{9}}) {
    SCOPED_TRACE(width);
    std::vector<int8_t> out(4 * width);
    // Steps are in bytes: 8 moves two source pixels per output pixel, 4 goes to the next kernel
    // column and 24 to the next row of six pixels.
    convDepthwiseLineInt8(out.data(), src.data(), weight.data(), &post, width, 8, 3, 2, 4, 24);
    for (size_t x = 0; x < width; ++x) {
      for (int k = 0; k < 4; ++k) {
        int32_t acc = 0;
        for (int fy = 0; fy < 2; ++fy) {
          for (int fx = 0; fx < 3; ++fx)
            acc += src[x * 8 + fy * 24 + fx * 4 + k] * weight[(fy * 3 + fx) * 4 + k];
        }
        const float f = std::clamp(static_cast<float>(acc + bias[k]) * scale[k], -127.0f, 127.0f);
        EXPECT_EQ(out[4 * x + k], static_cast<int8_t>(std::round(f)));
      }
    }
  }

  const float values[8] = {-200.0f, 2.5f, -2.5f, 1.2f, NAN, 300.0f, 0.49f, -0.5f};
  const float ones[4] = {1, 1, 1, 1};
  int8_t q[8];
  floatToInt8(values, q, 2, ones, -127, 127, 0);
  EXPECT_EQ((std::vector<int8_t>(q, q + 8)),
            (std::vector<int8_t>{-127, 3, -3, 1, -127, 127, 0, -1}));
  // With zero point 5 the value 2.5 becomes 3 + 5 = 8. The q left here feeds int8ToFloat, which
  // takes the 5 off before scaling: (8 - 5) * 2 = 6.
  floatToInt8(values, q, 2, ones, -128, 127, 5);
  EXPECT_EQ(q[1], 8);
  float back[8];
  const float scales[4] = {0.5f, 2.0f, 1.0f, 0.25f};
  int8ToFloat(back, q, scales, 2, 5);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], (q[i] - 5) * scales[i % 4]);
}

TEST(Int8Kernels, GemmTileTwoByFourSubtractsEachPixelsCorrection) {
  std::vector<int8_t> source(32);
  for (int l = 0; l < 16; ++l) {
    source[l] = 1;
    source[16 + l] = -1;
  }
  std::vector<int8_t> weights(64);
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 16; ++l) weights[16 * k + l] = static_cast<int8_t>(k + 1);
  }
  const int32_t corrections[2] = {0, 10};
  int32_t row[8] = {};
  // Sixteen products of 1 and k + 1 give 16 (k + 1) for pixel 0. Pixel 1 has the opposite sign and
  // then loses its correction: -16 - 10 = -26.
  int8GemmTile2x4(row, source.data(), weights.data(), corrections, 1, 32, 1);
  EXPECT_EQ((std::vector<int32_t>(row, row + 8)),
            (std::vector<int32_t>{16, 32, 48, 64, -26, -42, -58, -74}));

  // -128 * -128 is 16384, and two such products already exceed int16, so adding pairs in 16 bits
  // would fail here. two[8] opens the second block, 32 bytes on.
  std::vector<int8_t> extremes(32, -128), extremeWeights(128, -128);
  int32_t two[16] = {};
  int8GemmTile2x4(two, extremes.data(), extremeWeights.data(), corrections, 1, 32, 2);
  EXPECT_EQ(two[8], 16 * 16384);
  // With no depth the sums are zero and pixel 1 is left with minus its correction. The old
  // contents of two must be overwritten, not added to.
  int8GemmTile2x4(two, extremes.data(), extremeWeights.data(), corrections, 0, 32, 1);
  EXPECT_EQ(two[5], -10);
}

TEST(SparseInt8Packing, StoresBlocksWithAnyNonZeroByteAndVisitDistances) {
  const uint8_t source[5] = {0, 0, 3, 0, 7};  // 5 rows of one position
  uint8_t packed[8] = {};
  int counts[2] = {-1, -1}, skips[3] = {-1, -1, -1};
  // The first four rows form one group, stored whole with its zeros because one byte is 3. The
  // fifth row is left over and is stored and counted by itself.
  packSparseBlocks(packed, counts, skips, 4, source, 5, 1, 1, 16);
  EXPECT_EQ((std::vector<uint8_t>(packed, packed + 5)), (std::vector<uint8_t>{0, 0, 3, 0, 7}));
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ((std::vector<int>(skips, skips + 3)), (std::vector<int>{0, 0, 0}));

  // One row, cols 2 x depth 3: (i, j) at i + 2 j, visited i outer; non-zero at (0, 2) and (1, 1).
  const uint8_t row[6] = {0, 0, 0, 5, 9, 0};
  uint8_t values[2];
  int count = 0, steps[3];
  // Visit order puts (0, 2) at index 2 and (1, 1) at index 4. The steps are distances between
  // those visits times 16, and the last leads back to the start, so they add up to zero.
  packSparseBlocks(values, &count, steps, 4, row, 1, 2, 3, 16);
  EXPECT_EQ(count, 2);
  EXPECT_EQ((std::vector<uint8_t>(values, values + 2)), (std::vector<uint8_t>{9, 5}));
  EXPECT_EQ((std::vector<int>(steps, steps + 3)), (std::vector<int>{2 * 16, 2 * 16, -4 * 16}));
}

}  // namespace
}  // namespace Tavro
