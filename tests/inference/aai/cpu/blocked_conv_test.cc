/*
 * Tests the convolution drivers that write their output in channel blocks. Each random trial packs
 * the weights, runs the full, depthwise or pointwise driver, puts the blocked output back into
 * planes with ToPlanar and compares it with DoubleConv. Every fourth trial passes an input that is
 * already blocked, marked by the tensor's layout field. Two smaller tests pin down the zero border
 * and the arguments that are refused.
 */
#include "inference/aai/cpu/blocked_conv.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inference/aai/cpu/conv_fixture.h"
#include "inference/aai/cpu/packed_plan.h"

namespace aai_test {
namespace {

// Where channel c of pixel q lies in the channel-blocked layout.
int64_t BlockedIndex(int c, int64_t q, int channels, int64_t plane) {
  int c0 = 0;
  while (true) {
    // Takes the widest block that still fits, so 13 channels split into 8, 4 and 1.
    const int width = channels - c0 >= 8 ? 8 : channels - c0 >= 4 ? 4 : 1;
    // Earlier blocks fill c0 whole planes, and within a block each pixel's channels lie together.
    // With 13 channels and a plane of 10, channel 9 of pixel 3 is at 8 x 10 + 3 x 4 + 1 = 93.
    if (c < c0 + width) return c0 * plane + q * width + (c - c0);
    c0 += width;
  }
}

std::vector<float> ToPlanar(const float* blocked, int channels, int64_t plane) {
  std::vector<float> planar(channels * plane);
  for (int c = 0; c < channels; ++c) {
    for (int64_t q = 0; q < plane; ++q) {
      planar[c * plane + q] = blocked[BlockedIndex(c, q, channels, plane)];
    }
  }
  return planar;
}

struct PackDeleter {
  // Destroy takes the address of the pointer, and here that is the local copy. unique_ptr does not
  // call this for null.
  void operator()(aai_conv_weight_pack* p) const { aai_conv_destroy_weight_pack(&p); }
};
using PackPtr = std::unique_ptr<aai_conv_weight_pack, PackDeleter>;

// The order matters, as the trials turn trial % 3 into a driver.
enum Driver { kFull, kDepthwise, kPointwise };

TEST(BlockedConvolution, EveryDriverMatchesADoubleSum) {
  std::mt19937 rng(106);
  // Covers single channels, whole blocks of 4 and mixtures: 21 is 8 + 8 + 4 + 1.
  const int channel_choices[] = {1, 3, 4, 7, 13, 21};
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int trial = 0; trial < 90; ++trial) {
    const Driver driver = static_cast<Driver>(trial % 3);
    const int w = pick(1, 35), h = pick(1, 35);
    const int in_c = channel_choices[pick(0, 5)];
    const int out_c = driver == kDepthwise ? in_c : channel_choices[pick(0, 5)];
    const int stride = driver == kPointwise ? 1 : pick(1, 2);
    const int k = driver == kPointwise ? 1 : 3;
    // 4 and 3 share no factor, so each driver gets blocked inputs: trial 3 is full, 7 depthwise
    // and 11 pointwise.
    const bool pre_blocked = trial % 4 == 3;
    SCOPED_TRACE(testing::Message()
                 << "driver " << driver << " " << w << "x" << h << " c" << in_c << "->" << out_c
                 << " s" << stride << (pre_blocked ? " blocked input" : ""));
    aai_conv_params p = Params(in_c, out_c, k, stride, k / 2, driver == kDepthwise ? in_c : 1);
    auto input = MakeImage(w, h, in_c);
    // The out_c values after the kernels are random too. DoubleConv never reads them, so a driver
    // that mixed them in would fail.
    auto weights = MakeTensor({k * k * out_c * (driver == kDepthwise ? 1 : in_c) + out_c});
    FillRandom(input, rng);
    FillRandom(weights, rng);
    const int32_t threads = 1;
    PackPtr pack(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &threads));
    ASSERT_NE(pack, nullptr);
    const int out_w = OutExtent(w, k, stride, k / 2), out_h = OutExtent(h, k, stride, k / 2);
    // Computed before the input may be rearranged, because DoubleConv reads it plane by plane.
    const auto want =
        DoubleConv({F(input), w, h, in_c}, F(weights), p, out_w, out_h, driver == kDepthwise);

    const std::vector<float> planar_input(F(input), F(input) + input->count);
    if (pre_blocked) {
      auto blocked = MakeImage(w, h, in_c);
      aai_tensor_planar_to_blocked(Data<uint32_t>(blocked), Data<uint32_t>(input), in_c, h, w);
      std::copy_n(F(blocked), input->count, F(input));
      // The values were rearranged in place and the shape is unchanged, so only this mark tells
      // the driver of the new order.
      aai_tensor_set_layout(input.get(), AAI_LAYOUT_BLOCKED);
    }
    auto output = MakeImage(out_w, out_h, out_c);
    FillNaN(output);
    auto run = driver == kFull        ? aai_conv3_blocked_real32
               : driver == kDepthwise ? aai_conv4_blocked_real32
                                      : aai_conv5_blocked_real32;
    ASSERT_EQ(run(output.get(), input.get(), weights.get(), &p, pack.get()), 0);
    EXPECT_EQ(output->layout, AAI_LAYOUT_BLOCKED);
    EXPECT_EQ(input->layout, pre_blocked ? AAI_LAYOUT_BLOCKED : AAI_LAYOUT_PLANAR);
    if (!pre_blocked) {
      // A planar input must come back bit for bit, even if the driver rearranges a copy for
      // itself.
      EXPECT_EQ(std::memcmp(F(input), planar_input.data(), input->count * sizeof(float)), 0);
    }
    const auto got = ToPlanar(F(output), out_c, int64_t{out_w} * out_h);
    EXPECT_TRUE(NearDouble(got.data(), want));
  }
}

TEST(BlockedConvolution, OnePlaneStrideOneReadsTheZeroBorder) {
  aai_conv_params p = Params(1, 1, 3, 1, 1);
  auto input = MakeImage(2, 2, 1);
  auto weights = MakeTensor({9});
  // Each tap has its own power of two, so a sum shows which taps met which pixels.
  for (int t = 0; t < 9; ++t) F(weights)[t] = float(1 << t);
  const float in[] = {1, 10, 100, 1000};
  std::copy(in, in + 4, F(input));
  const int32_t threads = 1;
  PackPtr pack(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &threads));
  auto output = MakeImage(2, 2, 1);
  ASSERT_EQ(aai_conv3_blocked_real32(output.get(), input.get(), weights.get(), &p, pack.get()), 0);
  // Taps 4, 5, 7 and 8 cover the four pixels, giving 269136. The other five fall on the border and
  // must add nothing.
  EXPECT_EQ(F(output)[0], 16 * 1 + 32 * 10 + 128 * 100 + 256 * 1000);
}

TEST(BlockedConvolution, RefusesWhatItCannotCompute) {
  auto input = MakeImage(6, 6, 4);
  auto weights = MakeTensor({9 * 16});
  auto output = MakeImage(6, 6, 4);
  FillNaN(output);
  aai_conv_params p = Params(4, 4, 3, 1, 1);
  const int32_t threads = 1;
  PackPtr pack(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &threads));
  auto o = output.get();
  aai_conv_params five = Params(4, 4, 5, 1, 2);
  // The unsupported kernel size is reported even with null tensors, so that check has to come
  // before the pointers are looked at.
  EXPECT_EQ(aai_conv3_blocked_real32(nullptr, nullptr, nullptr, &five, nullptr), 4);
  EXPECT_EQ(aai_conv4_blocked_real32(nullptr, nullptr, nullptr, &five, nullptr), 4);
  aai_conv_params mixed = p;
  mixed.stride_h = 2;
  EXPECT_EQ(aai_conv3_blocked_real32(o, input.get(), weights.get(), &mixed, pack.get()), 4);
  aai_conv_params unpadded = Params(4, 4, 3, 1, 0);
  EXPECT_EQ(aai_conv3_blocked_real32(o, input.get(), weights.get(), &unpadded, pack.get()), 4);
  auto small = MakeImage(3, 3, 4);
  // A 6x6 input with stride 1 and padding 1 needs a 6x6 output, so 3x3 is refused.
  EXPECT_EQ(aai_conv3_blocked_real32(small.get(), input.get(), weights.get(), &p, pack.get()), 4);
  aai_conv_params more = Params(4, 5, 3, 1, 1);
  // Code 1 marks arguments that disagree or are missing, while the shapes refused above give 4.
  EXPECT_EQ(aai_conv3_blocked_real32(o, input.get(), weights.get(), &more, pack.get()), 1);
  aai_conv_params dw = Params(4, 4, 3, 1, 1, 4);
  dw.in_channels = 3;
  EXPECT_EQ(aai_conv4_blocked_real32(o, input.get(), weights.get(), &dw, pack.get()), 1);
  EXPECT_EQ(aai_conv5_blocked_real32(o, input.get(), weights.get(), nullptr, pack.get()), 1);
  EXPECT_EQ(aai_conv5_blocked_real32(o, input.get(), weights.get(), &p, nullptr), 1);
  // One check covers all the calls above: a refusal must come before the first write, and before
  // the layout is changed.
  for (int64_t e = 0; e < output->count; ++e) ASSERT_TRUE(std::isnan(F(output)[e]));
  EXPECT_EQ(output->layout, AAI_LAYOUT_PLANAR);
}

}  // namespace
}  // namespace aai_test
