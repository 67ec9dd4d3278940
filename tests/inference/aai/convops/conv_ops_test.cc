/*
 * Checks the graph's convolution operators by wiring small graphs, preparing and running them, and
 * comparing the results with naive double-precision loops. The usual path is to draw inputs and
 * weights from a seeded generator, bind the nodes, call Prepare, fill the output with NaN, call
 * Run and compare within a tolerance scaled to the summed magnitudes. Fixed-point results are held
 * to a bound in output units instead. The remaining tests stop at Prepare and look at the output
 * shape or at the status it returns for a graph it refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/convops/conv_reference.h"
#include "inference/aai/graph/aai_cg_func.h"
#include "support/log_capture.h"

namespace {

using aai_conv_test::ExpectNear;
using aai_conv_test::NaiveConv;
using aai_conv_test::Params;
using aai_conv_test::RandomValues;
using aai_conv_test::Reference;
using aai_conv_test::WeightsTensor;
using aai_conv_test::WireConv;
using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::TensorPtr;

// One test case: the operator and the input's width and height. The input's channel count is not
// stored here but comes from params.in_channels.
struct Shape {
  int32_t type;
  int width;
  int height;
  aai_conv_params params;
};

// A random shape that the kernels of `algorithm` compute for operator `type`.
Shape RandomShape(int32_t type, int32_t algorithm, std::mt19937& rng) {
  // The counts exercise the channel split of the blocked layout, which takes groups of 8, then one
  // group of 4, then single channels: 13 is 8 + 4 + 1, 21 is 8 + 8 + 4 + 1, and 7 is 4 + 1 + 1 +
  // 1.
  const int channel_choices[] = {1, 3, 4, 7, 13, 21};
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int in = channel_choices[pick(0, 5)];
  const int out = channel_choices[pick(0, 5)];
  const int bias = pick(0, 1);
  Shape s{type, pick(1, 35), pick(1, 35), {}};
  // A 1x1 window with no padding fits an input of 1x1 or more, so this case can leave before the
  // size adjustment below.
  if (type == AAI_OP_PWCONV) {
    s.params = Params(in, out, 1, 1, 0, 1, bias);
    return s;
  }
  int k = pick(1, 7);
  int stride = pick(1, 3);
  int pad = pick(0, 3);
  // Blocked cases are held to 3x3 windows with padding 1 and stride 1 or 2, replacing the values
  // just drawn.
  if (algorithm == AAI_CONV_BLOCKED) {
    k = 3;
    pad = 1;
    stride = pick(1, 2);
  }
  // Packed depthwise cases use a window of 3 with padding 1 or a window of 5 with padding 2, so at
  // stride 1 the output keeps the input's size.
  if (type == AAI_OP_DWCONV && algorithm == AAI_CONV_PACKED) {
    k = pick(0, 1) == 0 ? 3 : 5;
    pad = (k - 1) / 2;
    stride = pick(1, 2);
  }
  // The input must hold at least one window.
  s.width = std::max(s.width, k - 2 * pad);
  // With k = 7 and pad = 1 the input needs 5 rows, since 5 + 2 = 7. With k = 1 and pad = 3 the
  // bound is -5 and the drawn size stands.
  s.height = std::max(s.height, k - 2 * pad);
  // Depthwise uses `in` for both channel counts and for the groups; the drawn `out` plays no part
  // there.
  s.params = type == AAI_OP_DWCONV ? Params(in, in, k, stride, pad, in, bias)
                                   : Params(in, out, k, stride, pad, 1, bias);
  // Half of the direct plain convolutions get separate vertical values. The horizontal ones keep
  // what Params set, so a kernel that mixed up the two axes would give wrong values.
  if (algorithm == AAI_CONV_DIRECT && type == AAI_OP_CONV && pick(0, 1) == 1) {
    // The direct kernels also take rectangular windows and unequal strides and pads.
    s.params.kernel_h = pick(1, 7);
    s.params.stride_h = pick(1, 3);
    s.params.pad_h = pick(0, 3);
    // The height was fitted to the square window, so it must be raised again for the new one:
    // kernel_h = 7 with pad_h = 0 needs 7 rows.
    s.height = std::max(s.height, s.params.kernel_h - 2 * s.params.pad_h);
  }
  return s;
}

// Runs one shape through a graph of its own and compares it with NaiveConv. A failed ASSERT leaves
// only this function, so the caller's loop goes on to the next shape; the trace tells which shape
// failed.
void CheckShape(const Shape& s, int32_t algorithm, std::mt19937& rng) {
  const aai_conv_params& p = s.params;
  SCOPED_TRACE(testing::Message() << "type " << s.type << " alg " << algorithm << " " << s.width
                                  << "x" << s.height << " in " << p.in_channels << " out "
                                  << p.out_channels << " k " << p.kernel_w << "x" << p.kernel_h
                                  << " s " << p.stride_w << "," << p.stride_h << " pad " << p.pad_w
                                  << "," << p.pad_h << " bias " << p.has_bias);
  TensorPtr input = aai_test::RandomFloats({s.width, s.height, p.in_channels}, rng, -2.0f, 2.0f);
  const int64_t kernels = aai_conv_test::KernelValues(p);
  // One array holds the kernel values followed by one bias per output channel. NaiveConv relies on
  // that order and reads the bias of channel o at index kernels + o.
  const std::vector<float> w =
      RandomValues(kernels + (p.has_bias ? p.out_channels : 0), rng, -1.0f, 1.0f);
  TensorPtr weights = WeightsTensor(w);
  GraphHarness h;
  WireConv(h, input.get(), weights.get(), s.type, &p, algorithm);
  ASSERT_EQ(h.Prepare(), 0);
  aai_tensor* out = h.Output(2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->layout, algorithm == AAI_CONV_BLOCKED ? AAI_LAYOUT_BLOCKED : AAI_LAYOUT_PLANAR);
  // An output value the kernel fails to write stays NaN, and a NaN fails the near comparison, so
  // gaps cannot pass on leftover memory.
  aai_test::FillNaN(out);
  ASSERT_EQ(h.Run(), 0);
  // The reference takes its size from the prepared output, so this judges the values, not the
  // output size.
  const Reference r = NaiveConv(input.get(), w, p, out->dims[0], out->dims[1]);
  ExpectNear(out, r, 1e-5);
}

// Covers 3 algorithms x 3 operators x 8 shapes = 72 cases. One generator supplies shapes, inputs
// and weights in turn, so an added or removed draw changes the cases after it.
TEST(AaiConvOperators, MatchANaiveLoopOnRandomShapesUnderEveryAlgorithm) {
  std::mt19937 rng(1234);
  for (int32_t algorithm : {AAI_CONV_DIRECT, AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
    for (int32_t type : {AAI_OP_CONV, AAI_OP_DWCONV, AAI_OP_PWCONV}) {
      for (int i = 0; i < 8; ++i) CheckShape(RandomShape(type, algorithm, rng), algorithm, rng);
    }
  }
}

TEST(AaiConvOperators, SumAboveTheBlockDepthAndTheStatedShapes) {
  std::mt19937 rng(99);
  // A pointwise depth of 600 crosses the 512-deep blocks of the packed multiply.
  CheckShape({AAI_OP_PWCONV, 5, 4, Params(600, 9, 1, 1, 0, 1, 1)}, AAI_CONV_PACKED, rng);
  // 60 channels times a 3x3 window make 540 products per output value, which also exceeds 512.
  CheckShape({AAI_OP_CONV, 6, 5, Params(60, 5, 3, 1, 1, 1, 1)}, AAI_CONV_PACKED, rng);

  // The expected sizes follow floor((in + 2 pad - k) / stride) + 1. For 160 at stride 2: (160 + 2
  // - 3) / 2 = 79, plus 1 is 80.
  const struct {
    int in_w, in_h, k, stride, pad, out_w, out_h;
  } cases[] = {{160, 120, 3, 1, 1, 160, 120}, {160, 120, 3, 2, 1, 80, 60}, {7, 7, 3, 2, 0, 3, 3}};
  for (const auto& c : cases) {
    const aai_conv_params p = Params(3, 16, c.k, c.stride, c.pad, 1, 0);
    // The input is left unfilled because this loop only prepares the graph and reads the output's
    // dims.
    TensorPtr input = aai_test::MakeTensor({c.in_w, c.in_h, 3});
    TensorPtr weights = WeightsTensor(std::vector<float>(3 * 16 * c.k * c.k, 0.5f));
    GraphHarness h;
    WireConv(h, input.get(), weights.get(), AAI_OP_CONV, &p, AAI_CONV_DIRECT);
    ASSERT_EQ(h.Prepare(), 0);
    EXPECT_EQ(h.Output(2)->dims[0], c.out_w);
    EXPECT_EQ(h.Output(2)->dims[1], c.out_h);
    EXPECT_EQ(h.Output(2)->dims[2], 16);
  }
}

// Different dilations per axis expose a swap of width and height: a 3-tap window spans 5 columns
// at dilation 2 and 7 rows at dilation 3.
TEST(AaiConvOperators, DilatedConvolutionMatchesTheSpacedTaps) {
  std::mt19937 rng(5);
  for (bool depthwise : {false, true}) {
    aai_conv_params p = depthwise ? Params(4, 4, 3, 2, 2, 4, 0) : Params(3, 5, 3, 1, 3, 1, 0);
    p.dilation_w = 2;
    p.dilation_h = 3;
    TensorPtr input = aai_test::RandomFloats({17, 13, p.in_channels}, rng);
    const std::vector<float> w = RandomValues(aai_conv_test::KernelValues(p), rng, -1.0f, 1.0f);
    TensorPtr weights = WeightsTensor(w);
    GraphHarness h;
    WireConv(h, input.get(), weights.get(), AAI_OP_DILCONV, &p, AAI_CONV_PACKED);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(2);
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    ExpectNear(out, NaiveConv(input.get(), w, p, out->dims[0], out->dims[1]), 1e-5);
  }
}

TEST(AaiConvOperators, TransposedConvolutionScattersAndLeavesTheWeightsAlone) {
  std::mt19937 rng(8);
  aai_conv_params p = Params(3, 2, 4, 2, 1, 1, 0);
  // Extends the height only, so the two output dimensions follow different sums.
  p.output_pad_h = 1;
  TensorPtr input = aai_test::RandomFloats({10, 6, 3}, rng);
  const std::vector<float> w = RandomValues(3 * 2 * 16, rng, -1.0f, 1.0f);
  TensorPtr weights = WeightsTensor(w);
  // Two nodes over the same weights tensor.
  GraphHarness h;
  ASSERT_EQ(aai_cg_register_conv_operators(), 0);
  // Both nodes read the same input and weights. A node that rearranged the shared weights in place
  // would spoil the other node or the second run.
  for (int to : {2, 3}) {
    h.Edge(0, to);
    h.Edge(1, to);
  }
  ASSERT_EQ(h.Order(), 0);
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, input.get()), 0);
  ASSERT_EQ(h.BindData(1, AAI_OP_CONSTANT, weights.get()), 0);
  ASSERT_EQ(h.BindOp(2, AAI_OP_DECONV, &p), 0);
  ASSERT_EQ(h.BindOp(3, AAI_OP_DECONV, &p), 0);
  ASSERT_EQ(h.Prepare(), 0);
  aai_tensor* out = h.Output(2);
  EXPECT_EQ(out->dims[0], 20);  // (10 - 1) x 2 - 2 + 4
  EXPECT_EQ(out->dims[1], 13);  // (6 - 1) x 2 - 2 + 4, and one row of output padding
  const Reference r = aai_conv_test::NaiveDeconv(input.get(), w, p, out->dims[0], out->dims[1]);
  // The second pass shows that a run leaves nothing behind that alters the next one.
  for (int run = 0; run < 2; ++run) {
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    ExpectNear(out, r, 1e-5);
    ExpectNear(h.Output(3), r, 1e-5);
  }
  EXPECT_EQ(std::memcmp(weights->data, w.data(), w.size() * sizeof(float)), 0);
}

// Weights that are multiples of 2^-8 convert exactly; the fixed-point result then differs from
// the exact one only by the rounding of each input channel's sum, the bias and the input.
TEST(AaiConvOperators, FixedPointFollowsTheFloatTwinWithinItsRoundings) {
  std::mt19937 rng(21);
  const Shape shapes[] = {
      {AAI_OP_CONV, 9, 7, Params(3, 4, 3, 1, 1, 1, 1)},
      {AAI_OP_CONV, 8, 6, Params(4, 3, 3, 2, 1, 1, 1)},
      {AAI_OP_CONV, 9, 9, Params(2, 2, 5, 1, 0, 1, 0)},
      {AAI_OP_DWCONV, 11, 5, Params(5, 5, 3, 1, 1, 5, 1)},
      {AAI_OP_PWCONV, 6, 7, Params(7, 4, 1, 1, 0, 1, 1)},
  };
  constexpr int kInputShift = 8;
  constexpr int kOutputShift = 8;
  for (const Shape& s : shapes) {
    const aai_conv_params& p = s.params;
    SCOPED_TRACE(s.type);
    // Inputs stand for -2 to 2 and weights stay below 1 in magnitude. The largest sum is that of
    // the 5x5 shape: 2 channels x 25 taps x 2 = 100, or 25600 at output shift 8, which still fits
    // int16.
    TensorPtr input = aai_test::RandomInt16({s.width, s.height, p.in_channels}, rng, -512, 512);
    const int64_t count = aai_conv_test::KernelValues(p) + (p.has_bias ? p.out_channels : 0);
    std::vector<float> w(static_cast<size_t>(count));
    for (float& v : w) v = std::uniform_int_distribution<int>(-255, 255)(rng) / 256.0f;
    TensorPtr weights = WeightsTensor(w);
    GraphHarness h(1);
    // Shifts are listed in node order: input, weights, output.
    h.Shifts({kInputShift, 0, kOutputShift});
    WireConv(h, input.get(), weights.get(), s.type, &p, AAI_CONV_DIRECT);
    ASSERT_EQ(h.Prepare(), 0);
    ASSERT_EQ(h.Run(), 0);
    aai_tensor* out = h.Output(2);
    ASSERT_EQ(out->type, aai_test::kInt16);
    TensorPtr as_float = aai_test::MakeTensor({s.width, s.height, p.in_channels});
    for (int64_t i = 0; i < input->count; ++i) {
      // The divisor 256 is 2 to the power kInputShift; the two must change together.
      Data<float>(as_float.get())[i] = Data<int16_t>(input.get())[i] / 256.0f;
    }
    const Reference r = NaiveConv(as_float.get(), w, p, out->dims[0], out->dims[1]);
    const double unit = 1.0 / (1 << kOutputShift);
    for (int64_t i = 0; i < out->count; ++i) {
      // The bound is one output unit per input channel plus two. For the pointwise shape with 7
      // channels that is 9/256, about 0.035.
      ASSERT_NEAR(Data<int16_t>(out)[i] * unit, r.value[i], (p.in_channels + 2) * unit) << i;
    }
  }
}

// A channel-blocked output passes through an add unchanged in order and feeds the next
// blocked convolution as it stands.
TEST(AaiConvOperators, BlockedOutputsKeepTheirTagThroughElementwiseNodes) {
  std::mt19937 rng(31);
  // 12 channels fill one group of 8 and one of 4, so the add and the second convolution meet two
  // block widths in one tensor.
  const aai_conv_params p1 = Params(5, 12, 3, 1, 1, 1, 1);
  const aai_conv_params p2 = Params(12, 6, 3, 2, 1, 1, 1);
  TensorPtr input = aai_test::RandomFloats({9, 8, 5}, rng);
  const std::vector<float> w1 = RandomValues(5 * 12 * 9 + 12, rng, -1.0f, 1.0f);
  const std::vector<float> w2 = RandomValues(12 * 6 * 9 + 6, rng, -1.0f, 1.0f);
  TensorPtr weights1 = WeightsTensor(w1);
  TensorPtr weights2 = WeightsTensor(w2);
  GraphHarness h;
  ASSERT_EQ(aai_cg_register_conv_operators(), 0);
  // Set before the operators are bound, so that both convolutions are bound under the blocked
  // algorithm.
  ASSERT_EQ(aai_set_conv_algorithm(h.graph(), AAI_CONV_BLOCKED), 0);
  // 0 input, 1 and 2 weights, 3 conv, 4 = 3 + 3, 5 conv.
  h.Edge(0, 3);
  h.Edge(1, 3);
  h.Edge(3, 4);
  h.Edge(3, 4);
  h.Edge(4, 5);
  h.Edge(2, 5);
  ASSERT_EQ(h.Order(), 0);
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, input.get()), 0);
  ASSERT_EQ(h.BindData(1, AAI_OP_CONSTANT, weights1.get()), 0);
  ASSERT_EQ(h.BindData(2, AAI_OP_CONSTANT, weights2.get()), 0);
  ASSERT_EQ(h.BindOp(3, AAI_OP_CONV, &p1), 0);
  ASSERT_EQ(h.BindOp(4, AAI_OP_ADD, nullptr), 0);
  ASSERT_EQ(h.BindOp(5, AAI_OP_CONV, &p2), 0);
  ASSERT_EQ(h.Prepare(), 0);
  EXPECT_EQ(h.Output(4)->layout, AAI_LAYOUT_BLOCKED);
  ASSERT_EQ(h.Run(), 0);

  const Reference first = NaiveConv(input.get(), w1, p1, 9, 8);
  TensorPtr doubled = aai_test::MakeTensor({9, 8, 12});
  for (int64_t i = 0; i < doubled->count; ++i) {
    // Holds the expected output of node 4 in planar order, the order NaiveConv reads.
    Data<float>(doubled.get())[i] = static_cast<float>(2.0 * first.value[i]);
  }
  Reference expected = NaiveConv(doubled.get(), w2, p2, 5, 4);
  for (double& m : expected.magnitude) m *= 2.0;  // the first layer's error, carried along
  ExpectNear(h.Output(5), expected, 1e-4);
}

TEST(AaiConvOperators, PrepareRefusesWhatTheKernelsCannotCompute) {
  // The baseline needs 3 x 4 x 9 kernel values and 4 biases, 112 in all. Most rows below change
  // one thing from it.
  const aai_conv_params ok = Params(3, 4, 3, 1, 1, 1, 1);
  // Returns a changed copy, leaving `ok` intact for the other rows.
  auto with = [&](auto change) {
    aai_conv_params p = ok;
    change(p);
    return p;
  };
  const struct {
    const char* what;
    int32_t type;
    aai_conv_params params;
    int32_t algorithm;
    int32_t fixed_point;
    // Chosen so that the count is not what gets refused, except in the first row, which is one
    // short at 111. With in_channels = 2 only 76 values are needed, so the clash with the
    // 3-channel input decides that row.
    int64_t weight_count;
    // The exact code Prepare must return: the rectangular kernel under the packed algorithm gives
    // 2, the other rows 1.
    int32_t status;
  } cases[] = {
      {"short weights", AAI_OP_CONV, ok, AAI_CONV_DIRECT, 0, 3 * 4 * 9 + 3, 1},
      {"stride 0", AAI_OP_CONV, with([](auto& p) { p.stride_h = 0; }), AAI_CONV_DIRECT, 0, 112, 1},
      {"two groups", AAI_OP_CONV, with([](auto& p) { p.groups = 2; }), AAI_CONV_DIRECT, 0, 112, 1},
      {"dilation of a plain conv", AAI_OP_CONV, with([](auto& p) { p.dilation_w = 2; }),
       AAI_CONV_DIRECT, 0, 112, 1},
      {"channel count of the input", AAI_OP_CONV, with([](auto& p) { p.in_channels = 2; }),
       AAI_CONV_DIRECT, 0, 112, 1},
      {"depthwise with other counts", AAI_OP_DWCONV, ok, AAI_CONV_DIRECT, 0, 112, 1},
      {"pointwise with a window", AAI_OP_PWCONV, ok, AAI_CONV_DIRECT, 0, 112, 1},
      {"rectangular kernel under the plan", AAI_OP_CONV, with([](auto& p) { p.kernel_h = 5; }),
       AAI_CONV_PACKED, 0, 3 * 4 * 15 + 4, 2},
      {"fixed point under the plan", AAI_OP_CONV, ok, AAI_CONV_PACKED, 1, 112, 1},
      {"fixed point under blocks", AAI_OP_CONV, ok, AAI_CONV_BLOCKED, 1, 112, 1},
      {"dilated in fixed point", AAI_OP_DILCONV, ok, AAI_CONV_DIRECT, 1, 112, 1},
      {"transposed in fixed point", AAI_OP_DECONV, ok, AAI_CONV_DIRECT, 1, 112, 1},
      {"fused with three groups", AAI_OP_CONV_ACT, with([](auto& p) { p.groups = 3; }),
       AAI_CONV_DIRECT, 0, 112, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TensorPtr input =
        aai_test::MakeTensor({6, 5, 3}, c.fixed_point ? aai_test::kInt16 : aai_test::kFloat32);
    std::memset(input->data, 0, input->byte_len);
    TensorPtr weights =
        WeightsTensor(std::vector<float>(static_cast<size_t>(c.weight_count), 0.25f));
    aai_conv_act_params fused{c.params, AAI_ACT_RELU};
    GraphHarness h(c.fixed_point);
    if (c.fixed_point) h.Shifts({8, 0, 8});
    // The fused operator takes the larger struct that adds an activation; the others take the
    // plain convolution parameters.
    const void* params = c.type == AAI_OP_CONV_ACT ? static_cast<const void*>(&fused) : &c.params;
    WireConv(h, input.get(), weights.get(), c.type, params, c.algorithm);
    EXPECT_EQ(h.PrepareQuietly(), c.status);
  }
}

// The last two rows keep the weight of the row that fits, so only their input and output shifts
// can cause the refusal. 70000 lies beyond the int16 maximum of 32767 even unscaled.
TEST(AaiConvOperators, FixedPointPrepareRefusesUnusableShifts) {
  const aai_conv_params p = Params(2, 2, 1, 1, 0, 1, 0);
  const struct {
    const char* what;
    float weight;
    int32_t input_shift;
    int32_t output_shift;
    int32_t status;
  } cases[] = {
      {"fits", 0.5f, 8, 8, 0},
      {"no shift fits the weights", 70000.0f, 8, 8, 1},
      {"negative product shift", 0.5f, 0, 31, 1},
      {"product shift above 30", 0.5f, 30, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TensorPtr input = aai_test::MakeTensor({3, 3, 2}, aai_test::kInt16);
    std::memset(input->data, 0, input->byte_len);
    TensorPtr weights = WeightsTensor(std::vector<float>(4, c.weight));
    GraphHarness h(1);
    h.Shifts({c.input_shift, 0, c.output_shift});
    WireConv(h, input.get(), weights.get(), AAI_OP_PWCONV, &p, AAI_CONV_DIRECT);
    EXPECT_EQ(h.PrepareQuietly(), c.status);
  }
}

TEST(AaiConvOperators, PrepareNeedsWeightsAndAPlanarInputForPlanarKernels) {
  const aai_conv_params p = Params(3, 3, 3, 1, 1, 1, 0);
  TensorPtr input = aai_test::MakeTensor({5, 5, 3});
  std::memset(input->data, 0, input->byte_len);
  {
    // The first graph has an input but no weights node. Prepare must return 2 and log the message.
    GraphHarness h;
    ASSERT_EQ(aai_cg_register_conv_operators(), 0);
    aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, input.get()}}, AAI_OP_CONV, &p);
    nexo::test::LogCapture log(rtc::LS_DEBUG);
    EXPECT_EQ(h.Prepare(), 2);
    EXPECT_NE(log.Said("aai").find("Allocating memory error!"), std::string::npos);
  }
  // A blocked output read by a node of the direct algorithm.
  TensorPtr weights = WeightsTensor(std::vector<float>(81, 0.1f));
  GraphHarness h;
  ASSERT_EQ(aai_cg_register_conv_operators(), 0);
  h.Edge(0, 2);
  h.Edge(1, 2);
  h.Edge(2, 3);
  h.Edge(1, 3);
  ASSERT_EQ(h.Order(), 0);
  ASSERT_EQ(h.BindData(0, AAI_OP_INPUT, input.get()), 0);
  ASSERT_EQ(h.BindData(1, AAI_OP_CONSTANT, weights.get()), 0);
  ASSERT_EQ(aai_set_conv_algorithm(h.graph(), AAI_CONV_BLOCKED), 0);
  ASSERT_EQ(h.BindOp(2, AAI_OP_CONV, &p), 0);
  // Switching between the two binds gives node 2 the blocked algorithm and node 3 the direct one
  // within a single graph.
  ASSERT_EQ(aai_set_conv_algorithm(h.graph(), AAI_CONV_DIRECT), 0);
  ASSERT_EQ(h.BindOp(3, AAI_OP_CONV, &p), 0);
  EXPECT_EQ(h.PrepareQuietly(), 4);
}

}  // namespace
