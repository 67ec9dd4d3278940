/*
 * Checks the 16-bit fixed-point convolutions and the channel bias step against arithmetic redone
 * in 64-bit integers. For random images and weights, Model computes each output value from its
 * definition, RoundModel reduces one window sum, Low16 cuts the total, and the library result has
 * to equal it exactly. Three further tests pin hand-computed values, refused arguments and the
 * bias shifts. What ties the convolution tests together is the product shift d = s_in + s_w -
 * s_out, the number of bits dropped from a sum of products.
 */
#include "inference/aai/cpu/fixed_conv.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inference/aai/cpu/conv_fixture.h"

namespace aai_test {
namespace {

int16_t* Q(const TensorPtr& t) { return Data<int16_t>(t); }

// The definitions in 64-bit integers: exact window sums cut to 32 bits, rounded, cut to 16 bits
// and summed modulo 2^16.
int16_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); }

// Turns one exact sum into what 32-bit arithmetic gives: wrap, add half of 2^d, wrap again, shift
// right. With d = 1, 3 becomes (3 + 1) >> 1 = 2 and -3 becomes (-3 + 1) >> 1 = -1. At d = 0 the
// half has to be zero, since a shift by d - 1 would be undefined.
int64_t RoundModel(int64_t exact_sum, int d) {
  int64_t t = exact_sum & 0xffffffff;
  if (t >= (int64_t{1} << 31)) t -= int64_t{1} << 32;  // the 32-bit sum
  int64_t r = d >= 1 ? int64_t{1} << (d - 1) : 0;
  // Adding the half can itself pass the top: 2^31 - 1 plus 1 must become -2^31, so the sum is
  // reduced a second time.
  int64_t u = (t + r) & 0xffffffff;
  if (u >= (int64_t{1} << 31)) u -= int64_t{1} << 32;
  return u >> d;  // floor division by 2^d
}

// Computes the expected output from planar data, where input channel i starts at i * h * w. Kind 5
// rounds each 1x1 product, kind 4 gives output o its own input channel and kernel, and otherwise a
// window is summed over each input channel. Rounding comes before the sum over channels, so the
// place of RoundModel in the loops is part of the expected result.
std::vector<int16_t> Model(const int16_t* in, int w, int h, const int16_t* wt,
                           const aai_conv_params& p, int out_w, int out_h, int d, int kind) {
  std::vector<int16_t> out(size_t(out_w) * out_h * p.out_channels);
  const int taps = p.kernel_w * p.kernel_h;
  for (int o = 0; o < p.out_channels; ++o) {
    for (int y = 0; y < out_h; ++y) {
      for (int x = 0; x < out_w; ++x) {
        int64_t total = 0;
        if (kind == 5) {
          for (int i = 0; i < p.in_channels; ++i) {
            total += RoundModel(int64_t{wt[o * p.in_channels + i]} * in[(i * h + y) * w + x], d);
          }
        } else {
          const int first = kind == 4 ? o : 0, end = kind == 4 ? o + 1 : p.in_channels;
          for (int i = first; i < end; ++i) {
            // Kernels are ordered by output, then input channel; with kind 4 there is one per
            // channel. For 3 inputs and 9 taps, output 1 with input 2 starts at (1 * 3 + 2) * 9 =
            // 45.
            const int16_t* k = wt + (kind == 4 ? o : o * p.in_channels + i) * taps;
            int64_t sum = 0;
            for (int ky = 0; ky < p.kernel_h; ++ky) {
              for (int kx = 0; kx < p.kernel_w; ++kx) {
                const int r = y * p.stride_h - p.pad_h + ky, c = x * p.stride_w - p.pad_w + kx;
                // Taps over the border add nothing, which amounts to padding with zeros. At y = 0
                // with padding 1 the first kernel row falls on r = -1 and is skipped.
                if (r < 0 || r >= h || c < 0 || c >= w) continue;
                sum += int64_t{k[ky * p.kernel_w + kx]} * in[(i * h + r) * w + c];
              }
            }
            total += RoundModel(sum, d);
          }
        }
        out[(size_t(o) * out_h + y) * out_w + x] = Low16(total);
      }
    }
  }
  return out;
}

void FillQ(const TensorPtr& t, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  for (int64_t i = 0; i < t->count; ++i) Q(t)[i] = static_cast<int16_t>(d(rng));
}

TEST(FixedConvolution, EveryPathEqualsTheIntegerModelWrappingIncluded) {
  struct Case {
    int w, h, in, out, k, stride, pad, kind;
  };
  std::vector<Case> cases = {
      {6, 6, 3, 4, 6, 1, 0, 3},   {6, 5, 3, 2, 3, 1, 1, 3},  {7, 6, 4, 3, 3, 1, 1, 3},
      {5, 7, 3, 5, 3, 1, 1, 3},   {9, 9, 2, 2, 3, 1, 1, 3},  {13, 14, 3, 3, 3, 1, 1, 3},
      {13, 9, 3, 4, 3, 2, 1, 3},  {12, 8, 2, 3, 3, 2, 1, 3}, {7, 6, 2, 2, 3, 1, 2, 3},
      {8, 9, 3, 3, 3, 1, 2, 3},   {10, 9, 3, 2, 3, 1, 0, 3}, {11, 7, 4, 4, 5, 2, 2, 3},
      {6, 7, 4, 4, 3, 1, 1, 4},   {11, 9, 3, 3, 3, 1, 1, 4}, {13, 9, 7, 7, 3, 2, 1, 4},
      {12, 10, 4, 4, 3, 2, 1, 4}, {9, 9, 3, 3, 5, 2, 2, 4},  {9, 9, 3, 3, 3, 2, 0, 4},
      {1, 1, 5, 5, 3, 1, 1, 4},   {10, 7, 7, 5, 1, 1, 0, 5}, {3, 3, 13, 21, 1, 1, 0, 5},
  };
  std::mt19937 rng(16);
  for (const Case& c : cases) {
    const int out_w = OutExtent(c.w, c.k, c.stride, c.pad);
    const int out_h = OutExtent(c.h, c.k, c.stride, c.pad);
    for (int trial = 0; trial < 4; ++trial) {
      // Full-range values make the 32-bit window sums wrap; small ones keep them exact.
      const int range = trial % 2 == 0 ? 32767 : 300;
      const int s_in = std::uniform_int_distribution<int>(0, 15)(rng);
      const int s_w = std::uniform_int_distribution<int>(0, 15)(rng);
      // d stays within s_in + s_w so that s_out below cannot become negative; the last trial
      // forces d = 0, where no rounding term exists.
      const int d = trial == 3 ? 0 : std::uniform_int_distribution<int>(0, s_in + s_w)(rng);
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " k" << c.k << " s" << c.stride
                                      << " p" << c.pad << " op " << c.kind << " d " << d);
      const int out_channels = c.kind == 4 ? c.in : c.out;
      aai_conv_params p = Params(c.in, out_channels, c.k, c.stride, c.pad, c.kind == 4 ? c.in : 1);
      auto input = MakeImage(c.w, c.h, c.in, kInt16);
      auto weights = MakeTensor({c.k * c.k * out_channels * (c.kind == 4 ? 1 : c.in)}, kInt16);
      auto output = MakeImage(out_w, out_h, out_channels, kInt16);
      FillQ(input, rng, -range - 1, range);
      FillQ(weights, rng, -range - 1, range);
      // Random contents in the output expose a value that is left unwritten or added to instead of
      // replaced.
      FillQ(output, rng, -32768, 32767);
      // The functions receive the three shifts and not d: s_in = 8, s_w = 7 and d = 5 ask for
      // s_out = 10.
      const int s_out = s_in + s_w - d;
      auto run = c.kind == 3   ? aai_conv3_direct_fixed
                 : c.kind == 4 ? aai_conv4_direct_fixed
                               : aai_conv5_direct_fixed;
      ASSERT_EQ(run(output.get(), s_out, input.get(), s_in, weights.get(), s_w, &p, nullptr), 0);
      const auto want = Model(Q(input), c.w, c.h, Q(weights), p, out_w, out_h, d, c.kind);
      for (int64_t e = 0; e < output->count; ++e) ASSERT_EQ(Q(output)[e], want[e]) << e;
      // The generic function must give the same numbers as the direct one; the output is refilled
      // first so that the earlier result cannot pass for its own.
      if (c.kind == 3) {
        FillQ(output, rng, -32768, 32767);
        ASSERT_EQ(aai_conv_generic_fixed(output.get(), s_out, input.get(), s_in, weights.get(), s_w,
                                         &p, nullptr),
                  0);
        for (int64_t e = 0; e < output->count; ++e) ASSERT_EQ(Q(output)[e], want[e]) << e;
      }
    }
  }
}

TEST(FixedConvolution, RoundsEachChannelAndEachProductOnItsOwn) {
  // Two input channels whose window sums are 1, at d = 1: each rounds to 1, the output is 2.
  auto input = MakeImage(1, 1, 2, kInt16);
  auto weights = MakeTensor({2}, kInt16);
  auto output = MakeImage(1, 1, 1, kInt16);
  Q(input)[0] = Q(input)[1] = 1;
  Q(weights)[0] = Q(weights)[1] = 1;
  aai_conv_params p = Params(2, 1, 1, 1, 0);
  // The shifts 1 + 0 - 0 make d = 1. Rounding the joint sum 2 would give (2 + 1) >> 1 = 1, so a
  // result of 2 proves that each channel was rounded alone.
  ASSERT_EQ(aai_conv3_direct_fixed(output.get(), 0, input.get(), 1, weights.get(), 0, &p, nullptr),
            0);
  EXPECT_EQ(Q(output)[0], 2);
  ASSERT_EQ(aai_conv5_direct_fixed(output.get(), 0, input.get(), 1, weights.get(), 0, &p, nullptr),
            0);
  EXPECT_EQ(Q(output)[0], 2);
  // Ties go toward plus infinity: 3 / 2 gives 2, -3 / 2 gives -1.
  Q(input)[0] = 3;
  Q(input)[1] = 0;
  ASSERT_EQ(aai_conv5_direct_fixed(output.get(), 0, input.get(), 1, weights.get(), 0, &p, nullptr),
            0);
  EXPECT_EQ(Q(output)[0], 2);
  Q(input)[0] = -3;
  ASSERT_EQ(aai_conv5_direct_fixed(output.get(), 0, input.get(), 1, weights.get(), 0, &p, nullptr),
            0);
  EXPECT_EQ(Q(output)[0], -1);
  // Beyond 32767 the value wraps.
  Q(input)[0] = Q(input)[1] = 30000;
  // With all shifts 0, d is 0 and 30000 + 30000 = 60000 reaches the cut to 16 bits unrounded,
  // giving -5536.
  ASSERT_EQ(aai_conv5_direct_fixed(output.get(), 0, input.get(), 0, weights.get(), 0, &p, nullptr),
            0);
  EXPECT_EQ(Q(output)[0], static_cast<int16_t>(60000 - 65536));
}

TEST(FixedConvolution, BadArgumentsLeaveTheOutputUntouched) {
  auto input = MakeImage(4, 4, 2, kInt16);
  auto weights = MakeTensor({9 * 2 * 2 + 2}, kInt16);
  auto output = MakeImage(4, 4, 2, kInt16);
  for (int64_t e = 0; e < output->count; ++e) Q(output)[e] = 77;
  aai_conv_params p = Params(2, 3, 3, 1, 1);
  auto o = output.get();
  // Three output channels fit neither the two-channel output nor the 38 weights, as they would
  // need 3 * 2 * 9 = 54.
  EXPECT_EQ(aai_conv3_direct_fixed(o, 8, input.get(), 8, weights.get(), 8, &p, nullptr), 1);
  // Now p agrees with the tensors, so the next two calls fail by their null argument alone.
  p.out_channels = 2;
  EXPECT_EQ(aai_conv3_direct_fixed(o, 8, input.get(), 8, weights.get(), 8, nullptr, nullptr), 1);
  EXPECT_EQ(aai_conv3_direct_fixed(o, 8, nullptr, 8, weights.get(), 8, &p, nullptr), 1);
  // A negative product shift, or one above 30, has no meaning.
  EXPECT_EQ(aai_conv3_direct_fixed(o, 9, input.get(), 4, weights.get(), 4, &p, nullptr), 1);
  EXPECT_EQ(aai_conv5_direct_fixed(o, 0, input.get(), 16, weights.get(), 15, &p, nullptr), 1);
  aai_conv_params dw = Params(2, 2, 3, 1, 1, 2);
  // Three inputs in two groups no longer pair off one to one with the outputs, as a depthwise
  // kernel needs.
  dw.in_channels = 3;
  EXPECT_EQ(aai_conv4_direct_fixed(o, 8, input.get(), 8, weights.get(), 8, &dw, nullptr), 1);
  for (int64_t e = 0; e < output->count; ++e) ASSERT_EQ(Q(output)[e], 77);
}

TEST(FixedChannelBias, BringsTheBiasBetweenShifts) {
  const struct {
    // t, s and a are the shifts of the bias, the input and the output. Both values meet at the
    // larger of t and s and then move to a: with t = 10, s = 8, a = 9, x = 3 becomes 12, and 12 -
    // 7 = 5 is halved with rounding to 3.
    int bias, x, t, s, a, want;
  } cases[] = {
      {3, 0, 9, 8, 8, 2},               // weight shift one above: 3 / 2 rounds to 2
      {-3, 0, 9, 8, 8, -1},             // and -3 / 2 to -1
      {3, 10, 6, 8, 8, 22},             // below: shifted left exactly
      {5, 4, 6, 8, 10, 96},             // (4 + 5 x 4) x 4
      {5, 8, 6, 8, 7, 14},              // (8 + 20) >> 1, no rounding term
      {7, 3, 10, 8, 12, 76},            // (3 x 4 + 7) x 4
      {-7, 3, 10, 8, 9, 3},             // (12 - 7 + 1) >> 1
      {20000, 20000, 8, 8, 8, -25536},  // wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    aai_conv_params p = Params(1, 1, 1, 1, 0, 1, 1);
    auto weights = MakeTensor({2}, kInt16);
    // The bias follows the single kernel weight, hence index 1.
    Q(weights)[1] = static_cast<int16_t>(c.bias);
    auto image = MakeImage(1, 1, 1, kInt16);
    Q(image)[0] = static_cast<int16_t>(c.x);
    // Source and destination are the same image, so the addition must also work in place.
    ASSERT_EQ(aai_add_channel_bias_fixed(image.get(), c.a, image.get(), c.s, weights.get(), c.t, &p,
                                         nullptr),
              0);
    EXPECT_EQ(Q(image)[0], c.want);
  }
  aai_conv_params p = Params(1, 2, 1, 1, 0, 1, 1);
  // Four weights suffice for two kernels and two biases; what disagrees with p is the image, which
  // has one channel instead of two.
  auto weights = MakeTensor({4}, kInt16);
  auto image = MakeImage(1, 1, 1, kInt16);
  EXPECT_EQ(
      aai_add_channel_bias_fixed(image.get(), 8, image.get(), 8, weights.get(), 8, &p, nullptr), 1);
}

}  // namespace
}  // namespace aai_test
