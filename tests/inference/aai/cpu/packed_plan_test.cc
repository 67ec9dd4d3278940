/*
 * Checks the prepared forms of float convolution: plans, which are built once for an input size
 * and then run, and weight packs, which hold reordered weights. Plans are verified by the kind
 * they select, by comparing two runs with a sum in double precision, and by the geometries and
 * tensor sizes they refuse with null or 1. Packs are verified by filling the weights with their
 * own indices, so that each packed value names the place it came from. Both objects are owned
 * through unique_ptr with deleters that call the library's destroy functions.
 */
#include "inference/aai/cpu/packed_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inference/aai/cpu/conv_fixture.h"

namespace aai_test {
namespace {

// The destroy function takes the address of a pointer; it gets that of the parameter p, so the
// pointer held by unique_ptr is not touched.
struct PlanDeleter {
  void operator()(aai_conv_packed_plan* p) const { aai_conv_destroy_packed_plan(&p); }
};
using PlanPtr = std::unique_ptr<aai_conv_packed_plan, PlanDeleter>;

// A unique_ptr skips its deleter when it holds null, so a refused pack never reaches the destroy
// function.
struct PackDeleter {
  void operator()(aai_conv_weight_pack* p) const { aai_conv_destroy_weight_pack(&p); }
};
using PackPtr = std::unique_ptr<aai_conv_weight_pack, PackDeleter>;

TEST(PackedPlan, EveryKindMatchesADoubleSum) {
  const struct {
    // kind is the expected choice. In this table 1x1 gives 5, 3x3 with padding 1 gives 1 or 2 for
    // stride 1 or 2, and 5x5 with padding 2 gives 3 or 4. Depthwise, 3x3 gives 6 or 7 and 5x5
    // gives 8 or 9. The other shapes, such as 3x3 without padding or with stride 3, give 0.
    int w, h, in, out, k, stride, pad, groups, kind;
  } cases[] = {
      {17, 5, 3, 13, 1, 1, 0, 1, 5}, {8, 1, 21, 8, 1, 1, 0, 1, 5},
      {16, 7, 4, 9, 3, 1, 1, 1, 1},  {13, 1, 3, 4, 3, 1, 1, 1, 1},
      {1, 9, 7, 3, 3, 1, 1, 1, 1},   {15, 9, 3, 5, 3, 2, 1, 1, 2},
      {16, 8, 4, 8, 3, 2, 1, 1, 2},  {11, 6, 3, 3, 5, 1, 2, 1, 3},
      {13, 9, 2, 7, 5, 2, 2, 1, 4},  {14, 10, 2, 7, 5, 2, 2, 1, 4},
      {9, 7, 3, 4, 3, 1, 0, 1, 0},   {12, 9, 2, 3, 2, 2, 0, 1, 0},
      {20, 13, 3, 6, 7, 1, 3, 1, 0}, {10, 9, 3, 3, 3, 3, 1, 1, 0},
      {9, 5, 60, 11, 3, 1, 0, 1, 0},  // depth 540 over 7 x 3 positions
      {33, 5, 4, 4, 3, 1, 1, 4, 6},  {16, 3, 13, 13, 3, 1, 1, 13, 6},
      {17, 9, 7, 7, 3, 2, 1, 7, 7},  {32, 7, 3, 3, 3, 2, 1, 3, 7},
      {19, 6, 4, 4, 5, 1, 2, 4, 8},  {1, 1, 3, 3, 5, 1, 2, 3, 8},
      {21, 11, 4, 4, 5, 2, 2, 4, 9}, {22, 12, 3, 3, 5, 2, 2, 3, 9},
  };
  std::mt19937 rng(23);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " k" << c.k << " s" << c.stride << " p"
                                    << c.pad << " kind " << c.kind);
    const bool depthwise = c.groups != 1;
    aai_conv_params p = Params(c.in, c.out, c.k, c.stride, c.pad, c.groups);
    auto input = MakeImage(c.w, c.h, c.in);
    // A depthwise kernel spans one input channel, a plain one spans c.in; c.out more values follow
    // the kernels, one for each output channel.
    auto weights = MakeTensor({c.k * c.k * c.out * (depthwise ? 1 : c.in) + c.out});
    FillRandom(input, rng);
    FillRandom(weights, rng);
    const int32_t threads = 2;
    PlanPtr plan(aai_conv_create_packed_plan(input.get(), weights.get(), &p, &threads));
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->kind, c.kind);
    const int out_w = OutExtent(c.w, c.k, c.stride, c.pad);
    const int out_h = OutExtent(c.h, c.k, c.stride, c.pad);
    auto output = MakeImage(out_w, out_h, c.out);
    const auto want =
        DoubleConv({F(input), c.w, c.h, c.in}, F(weights), p, out_w, out_h, depthwise);
    for (int round = 0; round < 2; ++round) {  // a second run writes, never accumulates
      FillNaN(output);
      // The kernel size is tested before the grouping, and kind 0 runs through the conv3 entry
      // whatever its kernel size.
      auto run = c.k == 1    ? aai_conv5_packed_run
                 : depthwise ? aai_conv4_packed_run
                             : aai_conv3_packed_run;
      ASSERT_EQ(run(output.get(), input.get(), weights.get(), &p, plan.get()), 0);
      EXPECT_TRUE(NearDouble(F(output), want));
    }
  }
}

TEST(PackedPlan, GeometriesWithoutAPlan) {
  const struct {
    // Each row breaks one condition for a plan. In the fourth, an input of 2 padded by 1 on both
    // sides is 4 wide, less than the kernel's 5.
    int w, h, in, out, kw, kh, stride_w, stride_h, pad, groups, dilation;
  } cases[] = {
      {8, 8, 4, 4, 1, 1, 1, 1, 0, 4, 1},  // depthwise 1x1
      {8, 8, 4, 4, 3, 3, 1, 1, 0, 4, 1},  // depthwise 3x3 without padding
      {8, 8, 4, 4, 3, 3, 1, 1, 1, 2, 1},  // two groups
      {2, 2, 3, 3, 5, 5, 1, 1, 1, 1, 1},  // kernel larger than the padded input
      {8, 8, 3, 3, 3, 5, 1, 1, 1, 1, 1},  // unequal kernel sides
      {8, 8, 3, 3, 3, 3, 1, 2, 1, 1, 1},  // unequal strides
      {8, 8, 3, 3, 3, 3, 1, 1, 1, 1, 2},  // dilated
      {8, 8, 4, 8, 3, 3, 1, 1, 1, 4, 1},  // depthwise with a channel multiplier
  };
  for (const auto& c : cases) {
    // Params takes one kernel side and one stride for both directions, so the unequal values are
    // set afterwards.
    aai_conv_params p = Params(c.in, c.out, c.kw, 1, c.pad, c.groups);
    p.kernel_h = c.kh;
    p.stride_w = c.stride_w;
    p.stride_h = c.stride_h;
    p.dilation_w = p.dilation_h = c.dilation;
    auto input = MakeImage(c.w, c.h, c.in);
    // Enough weights even for an ungrouped kernel, so that a refusal stems from the geometry and
    // not from a short tensor.
    auto weights = MakeTensor({c.kw * c.kh * c.in * c.out});
    const int32_t threads = 1;
    EXPECT_EQ(aai_conv_create_packed_plan(input.get(), weights.get(), &p, &threads), nullptr)
        << c.kw << "x" << c.kh << " groups " << c.groups;
  }
  aai_conv_packed_plan* none = nullptr;
  // Destroying a null plan is reported with 1 and does not crash.
  EXPECT_EQ(aai_conv_destroy_packed_plan(&none), 1);
  // Weights shorter than their kernels.
  aai_conv_params p = Params(3, 4, 3, 1, 1);
  auto input = MakeImage(8, 8, 3);
  // One value short of the 108 with which the same parameters get a plan in the next test.
  auto weights = MakeTensor({3 * 4 * 9 - 1});
  const int32_t threads = 1;
  EXPECT_EQ(aai_conv_create_packed_plan(input.get(), weights.get(), &p, &threads), nullptr);
}

TEST(PackedPlan, RefusesTensorsOfAnotherSize) {
  aai_conv_params p = Params(3, 4, 3, 1, 1);
  auto input = MakeImage(8, 8, 3);
  auto weights = MakeTensor({3 * 4 * 9});
  std::mt19937 rng(4);
  FillRandom(weights, rng);
  const int32_t threads = 1;
  PlanPtr plan(aai_conv_create_packed_plan(input.get(), weights.get(), &p, &threads));
  ASSERT_NE(plan, nullptr);
  // Four output channels fill half of one panel of eight rows; the other rows are zeros.
  EXPECT_EQ(plan->packed_rows, 8);
  // Each packed column holds one of the 27 = 3 x 9 kernel positions for 8 output channels:
  // position 2 of channel 1 is at 2 * 8 + 1 = 17 and comes from index 1 * 27 + 2 = 29.
  for (int k = 0; k < 27; ++k) {
    for (int r = 0; r < 8; ++r) {
      EXPECT_EQ(plan->packed_weights[k * 8 + r], r < 4 ? F(weights)[r * 27 + k] : 0.0f);
    }
  }
  auto wider = MakeImage(9, 8, 3);
  auto output = MakeImage(8, 8, 4);
  auto wider_output = MakeImage(9, 8, 4);
  // Input and output suit each other here, but the plan was built for a width of 8; in the next
  // call just the output is too wide.
  EXPECT_EQ(aai_conv3_packed_run(wider_output.get(), wider.get(), weights.get(), &p, plan.get()),
            1);
  EXPECT_EQ(aai_conv3_packed_run(wider_output.get(), input.get(), weights.get(), &p, plan.get()),
            1);
  EXPECT_EQ(aai_conv3_packed_run(output.get(), input.get(), weights.get(), &p, nullptr), 1);
  EXPECT_EQ(aai_conv_packed_plan_run(F(output), plan->packed_weights, F(input), 3, 4, 8, 8, 3, 1, 1,
                                     nullptr),
            1);
}

// Walks the packed data in storage order: output block, input block, output channel, tap, and
// innermost the input channels of the block. The loops below therefore are the layout's
// definition, and changing the packing order means changing them together with the kernels that
// read it.
TEST(WeightPack, BlocksFollowTheChannelBlockingInOrder) {
  const int in = 21, out = 13, taps = 9;
  aai_conv_params p = Params(in, out, 3, 1, 1);
  auto input = MakeImage(4, 4, in);
  auto weights = MakeTensor({in * out * taps + out});
  // Each weight equals its own index; the 2470 values are small enough for float to hold exactly.
  for (int64_t e = 0; e < weights->count; ++e) F(weights)[e] = static_cast<float>(e);
  const int32_t threads = 40;
  PackPtr pack(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &threads));
  ASSERT_NE(pack, nullptr);
  // The 40 requested threads are capped at 16, and the loop near the end shows 0 and -3 being
  // raised to 1.
  EXPECT_EQ(pack->threads, 16);
  const int blocks[] = {8, 8, 4, 1};  // 21 channels; 13 are 8, 4, 1
  const float* packed = static_cast<float*>(pack->packed_weights->data);
  int64_t cursor = 0;
  int o0 = 0;
  for (int ob : {8, 4, 1}) {
    int c0 = 0;
    for (int ib : blocks) {
      for (int o = 0; o < ob; ++o) {
        for (int t = 0; t < taps; ++t) {
          for (int c = 0; c < ib; ++c) {
            // In the first block slot 1 holds tap 0 of input channel 1, index 9, and slot 8 holds
            // tap 1 of channel 0, index 1.
            ASSERT_EQ(packed[cursor++], F(weights)[((o0 + o) * in + c0 + c) * taps + t])
                << ob << "x" << ib << " at " << o0 << "," << c0;
          }
        }
      }
      c0 += ib;
    }
    o0 += ob;
  }
  // The blocks hold 21 * 13 * 9 = 2457 kernel weights; the 13 values after the kernels are not
  // among them.
  EXPECT_EQ(cursor, in * out * taps);

  for (int32_t low : {0, -3}) {
    PackPtr one(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &low));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->threads, 1);
  }
  // Two groups of two channels are neither a plain nor a depthwise convolution, so there is no
  // pack.
  aai_conv_params grouped = Params(4, 4, 3, 1, 1, 2);
  EXPECT_EQ(aai_conv_create_weight_pack(input.get(), weights.get(), &grouped, &threads), nullptr);
}

TEST(WeightPack, DepthwiseBlocksHoldTapsOutside) {
  const int channels = 7, taps = 9;
  aai_conv_params p = Params(channels, channels, 3, 1, 1, channels);
  auto input = MakeImage(4, 4, channels);
  auto weights = MakeTensor({channels * taps});
  for (int64_t e = 0; e < weights->count; ++e) F(weights)[e] = static_cast<float>(e);
  const int32_t threads = 1;
  PackPtr pack(aai_conv_create_weight_pack(input.get(), weights.get(), &p, &threads));
  ASSERT_NE(pack, nullptr);
  const float* packed = static_cast<float*>(pack->packed_weights->data);
  // A block of 4, then three single channels.
  for (int t = 0; t < taps; ++t) {
    // The four channels are interleaved within each tap: slot 1 is tap 0 of channel 1, index 9.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(packed[t * 4 + c], F(weights)[c * taps + t]);
  }
  // The block of 4 ends at 4 * 9 = 36. With one channel there is nothing to interleave, so the
  // rest keeps its order.
  for (int e = 36; e < channels * taps; ++e) EXPECT_EQ(packed[e], F(weights)[e]);
}

}  // namespace
}  // namespace aai_test
