/*
 * Compares the kernels that work on blocks of four floats, the C4 layout, with worked examples and
 * plain loops. Kernels taken from the core function table need the table initialised first, which
 * those tests do themselves. Strides are counted in floats, so a step of one C4 pixel is 4.
 */
#include "inference/tavro/compute/block_kernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

TEST(BlockKernels, MergeAndSubtractFollowTheirExamples) {
  std::vector<float> p(4, 1), q(4, 2), r(4, 3), s(4, 4), x(4, 5);
  combineFourC4(p.data(), q.data(), r.data(), s.data(), x.data(), 4, 1, 1);
  // The results agree with this chain: q + x = 7, r becomes 7 + 3 = 10, s becomes 4 + 10 = 14 and
  // q becomes 7 + 4 + 1 = 12. Later sums reuse earlier ones, so the order of updates counts; p is
  // only read.
  EXPECT_EQ(q, std::vector<float>(4, 12));
  EXPECT_EQ(r, std::vector<float>(4, 10));
  EXPECT_EQ(s, std::vector<float>(4, 14));
  EXPECT_EQ(p, std::vector<float>(4, 1));

  std::vector<float> a = {5, 6, 7, 8}, b = {1, 1, 1, 1};
  // The destination is also the first source, so the difference must come out right in place.
  blockSubtractC4(a.data(), a.data(), b.data(), 1, 0, 0, 0, 1);
  EXPECT_EQ(a, (std::vector<float>{4, 5, 6, 7}));
}

TEST(BlockKernels, ElementWiseKernelsPeelTheRemainder) {
  // With groups of four, these are no work at all, a remainder alone, one group and 3 more, and
  // two groups and 1 more.
  for (size_t width : {size_t{0}, size_t{3}, size_t{7}, size_t{9}}) {
    SCOPED_TRACE(width);
    const auto a = randomFloats(2 * 12, 1), b = randomFloats(2 * 11, 2);
    std::vector<float> sum(2 * 10, -1.0f), product(2 * 10, -1.0f);
    // The three buffers have different row lengths, 10, 12 and 11, so a stride used for the wrong
    // buffer shows up in the second row.
    elementAdd(sum.data(), a.data(), b.data(), width, 10, 12, 11, 2);
    elementProduct(product.data(), a.data(), b.data(), width, 10, 12, 11, 2);
    for (size_t y = 0; y < 2; ++y) {
      for (size_t k = 0; k < 10; ++k) {
        const bool written = k < width;
        // Elements from width to the end of the row must keep the -1 they were filled with.
        EXPECT_EQ(sum[y * 10 + k], written ? a[y * 12 + k] + b[y * 11 + k] : -1.0f);
        EXPECT_EQ(product[y * 10 + k], written ? a[y * 12 + k] * b[y * 11 + k] : -1.0f);
      }
    }
  }
}

TEST(BlockKernels, DepthwiseStepsEqualNaiveLoops) {
  // A 9 x 8 C4 plane; a 3 x 2 kernel with dilation 2 x 1 over 5 x 3 outputs with stride 1.
  const size_t iw = 9, fw = 3, fh = 2, dx = 2, dy = 1, width = 5, height = 3;
  const auto src = randomFloats(4 * iw * 8, 3);
  const auto weight = randomFloats(4 * fw * fh, 4);
  std::vector<float> out(4 * width * height, -1.0f);
  const bool fusedLevel = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  // One output pixel advances the source by 4 floats, a kernel column by 8 and a kernel row by 36.
  // The furthest column read is 4 + 2 x 2 = 8, the last of the 9.
  convDepthwiseMiddle(out.data(), src.data(), weight.data(), width, 4, fw, fh, 4 * dx, 4 * iw * dy,
                      height, 4 * iw, 4 * width);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      for (size_t lane = 0; lane < 4; ++lane) {
        float sum = 0.0f;
        for (size_t ky = 0; ky < fh; ++ky) {
          for (size_t kx = 0; kx < fw; ++kx) {
            sum += src[4 * ((y + ky * dy) * iw + x + kx * dx) + lane] *
                   weight[4 * (ky * fw + kx) + lane];
          }
        }
        // The same sum in the same order; where the processor's level fuses the multiply-adds,
        // within 2 n FLT_EPSILON M of it (n = 6 products of values in [-1, 1], so M = 6).
        if (fusedLevel) {
          EXPECT_NEAR(out[4 * (y * width + x) + lane], sum, 2.0f * 6 * FLT_EPSILON * 6);
        } else {
          EXPECT_EQ(out[4 * (y * width + x) + lane], sum);
        }
      }
    }
  }
  float unit[4];
  convDepthwiseUnit(unit, src.data(), weight.data(), 1, 1, 4, 4, 4);
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(unit[lane], src[lane] * weight[lane]);
  // A kernel without taps must still write its output, replacing the products of the call before
  // with zeros.
  convDepthwiseUnit(unit, src.data(), weight.data(), 0, 3, 4, 4, 4);
  EXPECT_EQ(std::vector<float>(unit, unit + 4), std::vector<float>(4, 0.0f));

  // The deconvolution scatters each input pixel times the kernel into the output window.
  const size_t ow = 12;
  const auto pixels = randomFloats(4 * 4, 5);
  // The output starts from random values, because the kernel has to add to what is there. Only two
  // of the three rows are reached, and the last must stay as it was.
  auto scattered = randomFloats(4 * ow * 3, 6);
  auto expected = scattered;
  deconvDepthwiseRow(pixels.data(), scattered.data(), weight.data(), 4, 4 * 2, fw, fh, 4 * dx,
                     4 * ow * dy);
  for (size_t x = 0; x < 4; ++x) {
    for (size_t ky = 0; ky < fh; ++ky) {
      for (size_t kx = 0; kx < fw; ++kx) {
        for (size_t lane = 0; lane < 4; ++lane) {
          float& target = expected[4 * (ky * dy * ow + 2 * x + kx * dx) + lane];
          // Neighbouring windows overlap: pixel 0 writes columns 0, 2 and 4, pixel 1 writes 2, 4
          // and 6. Float sums depend on their order, so this loop goes pixel by pixel.
          target = target + weight[4 * (ky * fw + kx) + lane] * pixels[4 * x + lane];
        }
      }
    }
  }
  EXPECT_EQ(scattered, expected);
}

TEST(BlockKernels, TransposeWeightMatricesTurnsEachMatrix) {
  const float src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  float dst[12] = {};
  initCoreFunctions();
  transposeWeightMatrices(src, dst, 2, 2, 3, getCoreFunctions());
  // The first matrix has rows 1 2 3 and 4 5 6; read by columns it gives 1 4 2 5 3 6.
  EXPECT_EQ((std::vector<float>(dst, dst + 12)),
            (std::vector<float>{1, 4, 2, 5, 3, 6, 7, 10, 8, 11, 9, 12}));
  float untouched[6] = {-1, -1, -1, -1, -1, -1};
  transposeWeightMatrices(src, untouched, 2, 0, 3, getCoreFunctions());
  // A matrix side of 0 leaves the destination alone.
  EXPECT_EQ(untouched[0], -1);
}

TEST(BlockKernels, ChannelKernelsOfC4Planes) {
  initCoreFunctions();
  const CoreFunctions& core = *getCoreFunctions();
  auto src = randomFloats(4 * 2 * 3, 7);
  src[1] = NAN;
  const auto scale = randomFloats(8, 8), bias = randomFloats(8, 9);
  std::vector<float> scaled(src.size()), prelu(src.size());
  core.scaleAndBiasC4(scaled.data(), src.data(), bias.data(), scale.data(), 3, 2);
  core.preluC4(prelu.data(), src.data(), scale.data(), 3, 2);
  for (size_t i = 0; i < src.size(); ++i) {
    // Each plane takes 3 pixels x 4 lanes = 12 floats, so i = 17 is plane 1, lane 1: channel 5.
    const size_t c = (i / 12) * 4 + i % 4;
    // NaN equals nothing, itself included, so it gets its own check: the activation must pass it
    // through.
    if (i == 1) {
      EXPECT_TRUE(std::isnan(prelu[i]));
      continue;
    }
    EXPECT_EQ(scaled[i], src[i] * scale[c] + bias[c]);
    EXPECT_EQ(prelu[i], src[i] < 0 ? src[i] * scale[c] : src[i]);
  }
  std::vector<float> copied(4 * 6, 0.0f);
  // The source advances by 8 floats and the destination by 12, so the second block goes from 8 to
  // 12. The add that follows starts 4 later and puts the same block on zeros at 16.
  core.copyC4Strided(src.data(), copied.data(), 8, 12, 2);
  core.addC4Strided(src.data(), copied.data() + 4, 8, 12, 2);
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(copied[12 + lane], src[8 + lane]);
    EXPECT_EQ(copied[16 + lane], src[8 + lane]);
  }
}

}  // namespace
}  // namespace Tavro
