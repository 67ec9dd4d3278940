/*
 * Compares the direct convolution kernels with plain loops. Full, depthwise, pointwise and dilated
 * results must match ReferenceConv in every bit, which ties the kernels to its order of summation.
 * The transposed kernel is judged by a double-precision scatter sum with a tolerance instead.
 * Outputs are mostly filled with NaN before a call, so skipped elements show up and refused calls
 * can be seen to have written nothing. The last test covers adding the channel bias in planar and
 * blocked layouts.
 */
#include "inference/aai/cpu/direct_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "inference/aai/cpu/conv_fixture.h"
#include "support/log_capture.h"

namespace aai_test {
namespace {

// Kernel, stride and padding are each one number for both directions.
struct Shape {
  int w, h, in, out, k, stride, pad;
};

// Names the failing case in a trace: the first entry below reads "8x5 c3->4 k3 s1 p1".
std::string Describe(const Shape& s) {
  return std::to_string(s.w) + "x" + std::to_string(s.h) + " c" + std::to_string(s.in) + "->" +
         std::to_string(s.out) + " k" + std::to_string(s.k) + " s" + std::to_string(s.stride) +
         " p" + std::to_string(s.pad);
}

// Shapes that reach every path: the 3x3 and 5x5 borders on both sides of the ring's row
// blocks, odd and even sizes under stride 2, and seeded random shapes for the rest.
std::vector<Shape> ShapeTable() {
  // Includes images smaller than the kernel: with one pixel and a padded 3x3, eight of the nine
  // taps fall outside.
  std::vector<Shape> shapes = {
      {8, 5, 3, 4, 3, 1, 1},     {8, 6, 3, 4, 3, 1, 1},     {9, 7, 4, 7, 3, 1, 1},
      {11, 9, 3, 3, 3, 1, 1},    {13, 9, 3, 5, 3, 2, 1},    {12, 8, 4, 4, 3, 2, 1},
      {9, 7, 4, 4, 5, 2, 2},     {10, 8, 7, 7, 5, 2, 2},    {9, 9, 3, 3, 5, 1, 2},
      {17, 13, 13, 13, 5, 1, 2}, {1, 1, 3, 4, 3, 1, 1},     {1, 7, 4, 4, 3, 2, 1},
      {35, 2, 21, 13, 3, 1, 1},  {6, 6, 4, 4, 3, 1, 0},     {7, 7, 3, 3, 3, 2, 0},
      {1, 1, 21, 7, 1, 1, 0},    {33, 31, 13, 21, 1, 1, 0}, {16, 3, 4, 4, 3, 2, 1},
  };
  // A fixed seed, so a failing shape comes up again on the next run.
  std::mt19937 rng(20261228);
  const int channel_choices[] = {1, 3, 4, 7, 13, 21};
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The 18 shapes above come first, and random ones fill the table up to 260.
  while (shapes.size() < 260) {
    // Braces evaluate their entries from left to right, so the draws have a fixed order.
    // Reordering the fields would change every random shape.
    Shape s{pick(1, 35),
            pick(1, 35),
            channel_choices[pick(0, 5)],
            channel_choices[pick(0, 5)],
            pick(1, 7),
            pick(1, 3),
            0};
    const int pad_choice = pick(0, 2);
    // Gives no padding, the (k - 1) / 2 that keeps the size for odd kernels at stride 1, or
    // anything below k. Staying below k means the first window still touches the image.
    s.pad = pad_choice == 0 ? 0 : pad_choice == 1 ? (s.k - 1) / 2 : pick(0, s.k - 1);
    // Drops shapes with no output: width 2 under an unpadded kernel of 7 at stride 1 gives -4. The
    // retry uses fresh draws, so the loop still ends with a full table.
    if (OutExtent(s.w, s.k, s.stride, s.pad) < 1 || OutExtent(s.h, s.k, s.stride, s.pad) < 1) {
      continue;
    }
    shapes.push_back(s);
  }
  return shapes;
}

TEST(DirectConvolution, EveryShapeMatchesTheNaiveLoopBitForBit) {
  std::mt19937 rng(7);
  for (const Shape& s : ShapeTable()) {
    SCOPED_TRACE(Describe(s));
    const int out_w = OutExtent(s.w, s.k, s.stride, s.pad);
    const int out_h = OutExtent(s.h, s.k, s.stride, s.pad);
    auto input = MakeImage(s.w, s.h, s.in);
    FillRandom(input, rng);
    // Only a view of the input, which is shared by the three comparisons below and must not be
    // changed by a kernel.
    const Image in{F(input), s.w, s.h, s.in};

    // One group.
    aai_conv_params p = Params(s.in, s.out, s.k, s.stride, s.pad);
    auto weights = MakeTensor({s.k * s.k * s.in * s.out});
    FillRandom(weights, rng);
    auto output = MakeImage(out_w, out_h, s.out);
    FillNaN(output);
    ASSERT_EQ(aai_conv3_direct_real32(output.get(), input.get(), weights.get(), &p, nullptr), 0);
    // The reference reads the same weights tensor, so both sides start from identical bits.
    std::vector<float> want = ReferenceConv(in, F(weights), p, out_w, out_h, false);
    int64_t at = 0;
    EXPECT_TRUE(SameBits(F(output), want.data(), output->count, &at)) << "one group, at " << at;

    if (s.k == 1 && s.stride == 1 && s.pad == 0) {
      // Clears the result of the general kernel. Otherwise a pointwise kernel that wrote nothing
      // would pass on the old values.
      FillNaN(output);
      ASSERT_EQ(aai_conv5_direct_real32(output.get(), input.get(), weights.get(), &p, nullptr), 0);
      EXPECT_TRUE(SameBits(F(output), want.data(), output->count, &at)) << "pointwise, at " << at;
    }

    // Depthwise over the input's channels.
    aai_conv_params dp = Params(s.in, s.in, s.k, s.stride, s.pad, s.in);
    // One kernel per channel, so the count does not grow with the square of the channels.
    auto dw_weights = MakeTensor({s.k * s.k * s.in});
    FillRandom(dw_weights, rng);
    auto dw_output = MakeImage(out_w, out_h, s.in);
    FillNaN(dw_output);
    ASSERT_EQ(aai_conv4_direct_real32(dw_output.get(), input.get(), dw_weights.get(), &dp, nullptr),
              0);
    // Replaces the one-group result, which the pointwise check above still needed.
    want = ReferenceConv(in, F(dw_weights), dp, out_w, out_h, true);
    EXPECT_TRUE(SameBits(F(dw_output), want.data(), dw_output->count, &at))
        << "depthwise, at " << at;
  }
}

TEST(DirectConvolution, DilatedTapsAreSpacedAndOddGroupsComputeAsOneGroup) {
  std::mt19937 rng(11);
  const struct {
    int w, h, in, out, k, dilation, pad, stride, groups;
  } cases[] = {
      {9, 8, 3, 3, 3, 2, 2, 1, 3},    // depthwise, output the input's size
      {12, 11, 4, 6, 5, 2, 4, 1, 1},  // five taps spanning nine pixels
      {10, 9, 4, 4, 3, 3, 1, 2, 2},   // groups 2 computes as one group
      {7, 13, 13, 13, 3, 2, 0, 1, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k * 100 + c.dilation * 10 + c.groups);
    aai_conv_params p = Params(c.in, c.out, c.k, c.stride, c.pad, c.groups);
    // Set after Params, which is not given a dilation here.
    p.dilation_w = p.dilation_h = c.dilation;
    // Only groups equal to both channel counts is depthwise. With 4 channels and groups 2 this is
    // false, so the weights hold all 4 x 4 kernels and the reference sums every input channel.
    const bool depthwise = c.in == c.groups && c.groups == c.out;
    // Five taps at dilation 2 span nine pixels, so width 12 with padding 4 gives 12 + 8 - 8 - 1 +
    // 1 = 12.
    const int out_w = OutExtent(c.w, c.k, c.stride, c.pad, c.dilation);
    const int out_h = OutExtent(c.h, c.k, c.stride, c.pad, c.dilation);
    auto input = MakeImage(c.w, c.h, c.in);
    auto weights = MakeTensor({c.k * c.k * c.out * (depthwise ? 1 : c.in)});
    auto output = MakeImage(out_w, out_h, c.out);
    FillRandom(input, rng);
    FillRandom(weights, rng);
    FillNaN(output);
    ASSERT_EQ(aai_conv7_direct_real32(output.get(), input.get(), weights.get(), &p, nullptr), 0);
    const auto want =
        ReferenceConv({F(input), c.w, c.h, c.in}, F(weights), p, out_w, out_h, depthwise);
    int64_t at = 0;
    EXPECT_TRUE(SameBits(F(output), want.data(), output->count, &at)) << at;
  }
}

TEST(DirectConvolution, TransposedMatchesTheScatterDefinition) {
  std::mt19937 rng(5);
  const struct {
    int w, h, in, out, k, stride, pad, output_pad;
  } cases[] = {
      {4, 3, 2, 3, 3, 2, 1, 0}, {10, 6, 3, 2, 4, 2, 1, 1}, {5, 5, 4, 4, 2, 2, 0, 0},
      {3, 7, 1, 5, 5, 3, 2, 0}, {6, 4, 7, 3, 3, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w * 1000 + c.k * 10 + c.stride);
    aai_conv_params p = Params(c.in, c.out, c.k, c.stride, c.pad);
    const int out_w = (c.w - 1) * c.stride - 2 * c.pad + c.k;
    // The extra row reaches the kernel only through the output's height, as the parameters do not
    // hold it. The second case turns 10x6 into 20 wide and 10 - 2 + 4 + 1 = 13 high.
    const int out_h = (c.h - 1) * c.stride - 2 * c.pad + c.k + c.output_pad;
    auto input = MakeImage(c.w, c.h, c.in);
    auto model = MakeTensor({c.k * c.k * c.in * c.out});
    FillRandom(input, rng);
    FillRandom(model, rng);
    // The kernel reads kernels rotated by 180 degrees, as its operator stores them.
    auto stored = MakeTensor({c.k * c.k * c.in * c.out});
    const int taps = c.k * c.k;
    // Reversing the taps of a kernel turns it by 180 degrees: in a 3x3, tap 1 (top middle) swaps
    // with tap 7 (bottom middle).
    for (int plane = 0; plane < c.in * c.out; ++plane) {
      for (int t = 0; t < taps; ++t)
        F(stored)[plane * taps + t] = F(model)[plane * taps + taps - 1 - t];
    }
    auto output = MakeImage(out_w, out_h, c.out);
    FillNaN(output);
    ASSERT_EQ(aai_deconv_direct_real32(output.get(), input.get(), stored.get(), &p), 0);

    // Doubles, because the scatter adds in a different order from the kernel and the bits need not
    // agree.
    std::vector<double> want(output->count, 0.0), magnitude(output->count, 0.0);
    for (int o = 0; o < c.out; ++o) {
      for (int i = 0; i < c.in; ++i) {
        for (int t = 0; t < c.h; ++t) {
          for (int u = 0; u < c.w; ++u) {
            for (int a = 0; a < c.k; ++a) {
              for (int b = 0; b < c.k; ++b) {
                // Each input pixel spreads a whole kernel over the output, the pixels lying a
                // stride apart. With stride 2 and padding 1, input row 1 and tap row 0 land on
                // output row 1.
                const int y = t * c.stride - c.pad + a, x = u * c.stride - c.pad + b;
                // Padding trims the result of a transposed convolution, so contributions beyond
                // the edge are dropped.
                if (y < 0 || y >= out_h || x < 0 || x >= out_w) continue;
                // Uses the unrotated model weights. A kernel that missed the rotation, or did it
                // twice, would disagree here.
                const double product = double{F(input)[(i * c.h + t) * c.w + u]} *
                                       F(model)[((o * c.in + i) * c.k + a) * c.k + b];
                want[(o * out_h + y) * out_w + x] += product;
                magnitude[(o * out_h + y) * out_w + x] += std::fabs(product);
              }
            }
          }
        }
      }
    }
    for (int64_t e = 0; e < output->count; ++e) {
      ASSERT_NEAR(F(output)[e], want[e], 1e-5 * magnitude[e] + 1e-30) << e;
    }
  }
}

TEST(DirectConvolution, PointwiseOnSinglePixelsIsAMatrixProduct) {
  auto input = MakeImage(1, 1, 3);
  auto weights = MakeTensor({6});
  auto output = MakeImage(1, 1, 2);
  // The weights are a 2x3 matrix by rows: 1 x 1 + 0.5 x 2 + 0.25 x 3 = 2.75 and -1 x 1 + 0 x 2 + 2
  // x 3 = 5.
  const float in[] = {1.0f, 2.0f, 3.0f}, w[] = {1.0f, 0.5f, 0.25f, -1.0f, 0.0f, 2.0f};
  std::copy(in, in + 3, F(input));
  std::copy(w, w + 6, F(weights));
  aai_conv_params p = Params(99, 99, 7, 3, 2);  // not consulted for single pixels
  ASSERT_EQ(aai_conv5_direct_real32(output.get(), input.get(), weights.get(), &p, nullptr), 0);
  EXPECT_EQ(F(output)[0], 2.75f);
  EXPECT_EQ(F(output)[1], 5.0f);
}

TEST(DirectConvolution, BadArgumentsLeaveTheOutputUntouched) {
  auto input = MakeImage(8, 8, 4);
  // Room for all 16 kernels and a bias, far more than depthwise needs, so the first refusal below
  // is not for lack of weights.
  auto weights = MakeTensor({9 * 4 * 4 + 4});
  auto output = MakeImage(4, 4, 4);
  std::mt19937 rng(3);
  FillRandom(input, rng);
  FillRandom(weights, rng);
  // The baseline agrees with the tensors: stride 2 and padding 1 take 8x8 to 4x4. The cases below
  // each break something.
  const aai_conv_params good = Params(4, 4, 3, 2, 1, 4);
  auto run_dw = [&](aai_conv_params p) {
    return aai_conv4_direct_real32(output.get(), input.get(), weights.get(), &p, nullptr);
  };
  aai_conv_params mismatch = good;
  mismatch.out_channels = 5;

  // The only fill in this test, so the closing loop covers every refused call that was given this
  // output.
  FillNaN(output);
  // Has to be in place before the call whose message it checks.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(run_dw(mismatch), 1);
  EXPECT_EQ(log.Said("aai"), "AAI_ERROR: Your input params are wrong!\n");
  EXPECT_TRUE(std::isnan(F(output)[0]));

  aai_conv_params one_group = Params(4, 5, 3, 2, 1);
  // Five output channels do not fit an output tensor that has four.
  EXPECT_EQ(aai_conv3_direct_real32(output.get(), input.get(), weights.get(), &one_group, nullptr),
            1);
  EXPECT_EQ(aai_conv3_direct_real32(output.get(), nullptr, weights.get(), &good, nullptr), 1);
  EXPECT_EQ(aai_conv3_direct_real32(output.get(), input.get(), weights.get(), nullptr, nullptr), 1);
  aai_conv_params zero_stride = Params(4, 4, 3, 0, 1);
  // A stride of zero never moves the window, so the output size cannot be worked out.
  EXPECT_EQ(aai_conv_generic_real32(output.get(), input.get(), weights.get(), &zero_stride), 1);
  // Weights too short for their kernels.
  auto short_weights = MakeTensor({9 * 4 * 4 - 1});
  const aai_conv_params full = Params(4, 4, 3, 2, 1);
  // A full 4x4 convolution needs 144 values and this tensor has 143.
  EXPECT_EQ(aai_conv3_direct_real32(output.get(), input.get(), short_weights.get(), &full, nullptr),
            1);
  // A 1x1 kernel whose output plane is larger than the input's.
  auto big = MakeImage(9, 9, 4);
  const aai_conv_params pointwise = Params(4, 4, 1, 1, 0);
  EXPECT_EQ(aai_conv5_direct_real32(big.get(), input.get(), weights.get(), &pointwise, nullptr), 1);
  // An int16 tensor is too short for float32 values of its shape.
  auto narrow = MakeImage(4, 4, 4, kInt16);
  // 64 int16 values take 128 bytes, and the float results need 256.
  EXPECT_EQ(aai_conv3_direct_real32(narrow.get(), input.get(), weights.get(), &full, nullptr), 1);
  for (int64_t e = 0; e < output->count; ++e) ASSERT_TRUE(std::isnan(F(output)[e]));
}

TEST(ChannelBias, AddsEachChannelsBiasInPlanarAndBlockedLayouts) {
  // The counts split into 8 + 4 + 1, 4 + 1 + 1 and 1 + 1 + 1, so each block width is used.
  for (int channels : {13, 6, 3}) {
    SCOPED_TRACE(channels);
    const int w = 5, h = 3;
    aai_conv_params p = Params(2, channels, 3, 1, 1, 1, 1);
    auto weights = MakeTensor({2 * channels * 9 + channels});
    // The bias starts after all 2 x channels kernels of nine taps. Each channel gets a different
    // hundred, so a bias added to the wrong channel changes the result.
    for (int c = 0; c < channels; ++c) F(weights)[2 * channels * 9 + c] = 100.0f * (c + 1);
    auto source = MakeImage(w, h, channels);
    for (int64_t e = 0; e < source->count; ++e) F(source)[e] = static_cast<float>(e);
    auto planar = MakeImage(w, h, channels);
    // Must run before the blocked call, which works in place and overwrites source.
    ASSERT_EQ(aai_add_channel_bias_planar(planar.get(), source.get(), weights.get(), &p, nullptr),
              0);
    ASSERT_EQ(aai_add_channel_bias_blocked(source.get(), source.get(), weights.get(), &p, nullptr),
              0);
    // Blocks of 8, then 4, then singles, each pixel's block values side by side.
    std::vector<int> channel_of(source->count);
    // Records which channel each blocked position belongs to. With 6 channels and 15 pixels,
    // element 6 is pixel 1 of the first block of four, so channel 2, while in planes it would be
    // channel 0.
    for (int c0 = 0, width = 0; c0 < channels; c0 += width) {
      width = channels - c0 >= 8 ? 8 : channels - c0 >= 4 ? 4 : 1;
      for (int q = 0; q < w * h; ++q) {
        for (int k = 0; k < width; ++k) channel_of[c0 * w * h + q * width + k] = c0 + k;
      }
    }
    for (int64_t e = 0; e < source->count; ++e) {
      // Integer division by the 15 pixels of a plane gives the planar channel.
      EXPECT_EQ(F(planar)[e], e + 100.0f * (e / (w * h) + 1)) << e;
      EXPECT_EQ(F(source)[e], e + 100.0f * (channel_of[e] + 1)) << e;
    }
  }
  // Depthwise kernels: the bias follows one kernel per channel.
  aai_conv_params dp = Params(4, 4, 3, 1, 1, 4, 1);
  auto weights = MakeTensor({40});
  // Each weight equals its own index, so the results show which entries were read as the bias.
  for (int e = 0; e < 40; ++e) F(weights)[e] = static_cast<float>(e);
  auto image = MakeImage(2, 2, 4);
  std::fill(F(image), F(image) + 16, 0.0f);
  ASSERT_EQ(aai_add_channel_bias_planar(image.get(), image.get(), weights.get(), &dp, nullptr), 0);
  // Four kernels of nine taps fill 0 to 35, so over a zero image the first channel becomes 36 and
  // the last 39.
  EXPECT_EQ(F(image)[0], 36.0f);
  EXPECT_EQ(F(image)[15], 39.0f);
  auto other = MakeImage(2, 3, 4);
  // A 2x3 output does not match the 2x2 source, so the call is refused.
  EXPECT_EQ(aai_add_channel_bias_planar(other.get(), image.get(), weights.get(), &dp, nullptr), 1);
}

}  // namespace
}  // namespace aai_test
