/*
 * Checks the operators that copy or rearrange tensor data, and the conversions of planar and
 * blocked tensors to interleaved order. Inputs are mostly rising ramps, so an output value tells
 * which source element it came from. The tests of accepted settings wire one operator, prepare the
 * graph, run it and compare the output. The tests of refused settings expect a status from
 * preparation, or already from binding. The last test gives one blocked tensor to a range of
 * operators that need planes.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "inference/aai/graph/aai_cg_bn.h"
#include "inference/aai/graph/aai_cg_linear.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/graph/aai_cg_resize.h"
#include "inference/aai/graph/aai_cg_tensor.h"
#include "inference/aai/graph/graph_fixture.h"

namespace {

using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::kInt16;
using aai_test::MakeTensor;
using aai_test::TensorPtr;

// Numbers the elements in storage order, so in a {2, 2, 3} tensor plane 0 holds 0 to 3, plane 1
// holds 4 to 7 and plane 2 holds 8 to 11. Different starts keep several inputs apart.
TensorPtr Iota(std::vector<int32_t> dims, float start = 0.0f) {
  TensorPtr t = MakeTensor(std::move(dims));
  std::iota(Data<float>(t.get()), Data<float>(t.get()) + t->count, start);
  return t;
}

// Reads the data as floats, so it doesn't suit the kInt16 tensors, whose tests build their own
// vectors.
std::vector<float> Values(const aai_tensor* t) {
  return {Data<float>(t), Data<float>(t) + t->count};
}

TEST(AaiReshape, InfersOneDimAndCopiesTheValues) {
  TensorPtr in = Iota({6, 6, 32});
  // The -1 is worked out from the element count: 6 * 6 * 32 = 1152, divided by the other dim of 1.
  // The shape is already fixed after Prepare; the values arrive only with Run.
  const aai_reshape_params params{2, {-1, 1}};
  GraphHarness h;
  const int32_t op =
      aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_RESHAPE, &params);
  ASSERT_EQ(h.Prepare(), 0);
  aai_tensor* out = h.Output(op);
  ASSERT_EQ(out->ndims, 2);
  EXPECT_EQ(out->dims[0], 1152);
  EXPECT_EQ(out->dims[1], 1);
  ASSERT_EQ(h.Run(), 0);
  EXPECT_EQ(Values(out), Values(in.get()));
}

TEST(AaiReshape, RefusesShapesOfAnotherSize) {
  TensorPtr in = Iota({6, 6, 32});
  // The status depends on the cause. Dims that can't describe a shape, such as two inferred ones
  // or a zero, give 2; a shape whose size can't match the 1152 elements gives 1, as with 100 * 2 =
  // 200.
  const struct {
    aai_reshape_params params;
    int32_t status;
  } cases[] = {
      {{3, {2, -1, -1}}, 2},  // the tensor toolkit refuses the dims
      {{2, {5, -1}}, 1},      // 1152 / 5 leaves a remainder
      {{2, {100, 2}}, 1},
      {{3, {0, 2, 2}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, in.get()}}, AAI_OP_RESHAPE,
                                                     &c.params),
              c.status);
  }
  GraphHarness h;
  h.Edge(0, 1);
  ASSERT_EQ(h.Order(), 0);
  // Seven dims are claimed but six are listed. Binding refuses this, so the graph needs no
  // tensors.
  const aai_reshape_params too_long{7, {1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(h.BindOp(1, AAI_OP_RESHAPE, &too_long), 1);
}

// The dims are in wiring order, while the test joins the inputs in reverse. The output dims are
// the same either way, because only their sum along the axis counts.
struct ConcatCase {
  std::vector<std::vector<int32_t>> dims;
  int32_t axis;
  std::vector<int32_t> out_dims;
};

// The joined values from the definition: for every run above the axis, each input's block.
std::vector<float> ConcatReference(const std::vector<TensorPtr>& inputs, int axis) {
  std::vector<float> out;
  const aai_tensor* first = inputs[0].get();
  // Dim 0 varies fastest, so an input's part of one run is contiguous and covers the dims up to
  // and including the axis. For {4, 4, 2} and {4, 2, 2} on axis 1 there are 2 runs, each with
  // blocks of 16 and 8 values.
  int64_t outer = 1;
  for (int d = axis + 1; d < first->ndims; ++d) outer *= first->dims[d];
  for (int64_t o = 0; o < outer; ++o) {
    for (const TensorPtr& t : inputs) {
      // The block size is worked out for each input, since the inputs may differ along the axis.
      int64_t block = 1;
      for (int d = 0; d <= axis; ++d) block *= t->dims[d];
      const float* src = Data<float>(t.get()) + o * block;
      out.insert(out.end(), src, src + block);
    }
  }
  return out;
}

TEST(AaiConcat, JoinsAlongEachAxis) {
  const ConcatCase cases[] = {
      {{{3, 1}, {2, 1}}, 0, {5, 1}},          {{{2, 2}, {2, 2}}, 0, {4, 2}},
      {{{4, 4, 2}, {4, 2, 2}}, 1, {4, 6, 2}}, {{{3, 2, 2}, {1, 2, 2}, {2, 2, 2}}, 0, {6, 2, 2}},
      {{{3, 2, 1}, {3, 2, 3}}, 2, {3, 2, 4}}, {{{5}, {2}, {1}, {4}}, 0, {12}},
  };
  float start = 0.0f;
  for (const ConcatCase& c : cases) {
    SCOPED_TRACE(c.axis);
    std::vector<TensorPtr> inputs;
    std::vector<aai_test::DataInput> wiring;
    std::vector<int32_t> ids;
    for (const auto& d : c.dims) {
      inputs.push_back(Iota(d, start));
      // No input here has more than 32 elements, so steps of 100 keep their value ranges apart and
      // a block taken from the wrong input shows.
      start += 100.0f;
      wiring.push_back({AAI_OP_INPUT, inputs.back().get()});
      ids.push_back(static_cast<int32_t>(ids.size()));
    }
    std::reverse(ids.begin(), ids.end());  // joining order is the list's, not the edges'
    std::vector<TensorPtr> joined;
    // The reference joins its list from front to back, so it gets copies in joining order. The
    // clone supplies only the shape, and the loop below fills in the values.
    for (int32_t id : ids) joined.push_back(TensorPtr(aai_tensor_clone_shape(inputs[id].get())));
    for (size_t j = 0; j < ids.size(); ++j) {
      std::copy_n(Data<float>(inputs[ids[j]].get()), inputs[ids[j]]->count,
                  Data<float>(joined[j].get()));
    }
    // The params point into ids instead of holding the list, so ids must not grow or go out of
    // scope while they are in use.
    const aai_concat_params params{c.axis, static_cast<int32_t>(ids.size()), ids.data()};
    GraphHarness h;
    const int32_t op = aai_test::WireSingleOperator(h, wiring, AAI_OP_CONCAT, &params);
    ASSERT_EQ(h.Prepare(), 0);
    aai_tensor* out = h.Output(op);
    const std::vector<int32_t> dims(out->dims, out->dims + out->ndims);
    EXPECT_EQ(dims, c.out_dims);
    // NaN is unequal even to itself, so one value left unwritten makes the vector comparison fail.
    aai_test::FillNaN(out);
    ASSERT_EQ(h.Run(), 0);
    EXPECT_EQ(Values(out), ConcatReference(joined, c.axis));
  }
}

TEST(AaiConcat, RefusesMismatchedInputsAxesAndLists) {
  TensorPtr a = Iota({2, 2});
  TensorPtr b = Iota({2, 3});
  TensorPtr four = Iota({2, 1, 1, 2});
  const int32_t ids01[] = {0, 1};
  const int32_t ids02[] = {0, 2};
  const struct {
    aai_tensor* x;
    aai_tensor* y;
    aai_concat_params params;
    int32_t status;
  } cases[] = {
      {a.get(), b.get(), {0, 2, ids01}, 1},        // rows differ outside the axis
      {a.get(), a.get(), {2, 2, ids01}, 1},        // axis 2 of two dims
      {four.get(), four.get(), {0, 2, ids01}, 1},  // four dims
      {a.get(), a.get(), {0, 2, ids02}, 1},        // node 2 is no input
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, c.x}, {AAI_OP_INPUT, c.y}},
                                                     AAI_OP_CONCAT, &c.params),
              c.status);
  }
  GraphHarness h;
  h.Edge(0, 1);
  ASSERT_EQ(h.Order(), 0);
  // A count of 1 with a null list is refused at binding, before inputs matter.
  const aai_concat_params no_list{0, 1, nullptr};
  EXPECT_EQ(h.BindOp(1, AAI_OP_CONCAT, &no_list), 1);
}

TEST(AaiConcat, FixedPointBringsEveryInputToTheSmallestShift) {
  TensorPtr a = MakeTensor({2, 1}, kInt16);
  TensorPtr b = MakeTensor({3, 1}, kInt16);
  // The value -1001 tells rounding from a bare right shift: adding 2 and then shifting gives -250,
  // while shifting alone would round -250.25 down to -251.
  const int16_t va[] = {1000, -1001};
  const int16_t vb[] = {300, -7, 5};
  std::copy(std::begin(va), std::end(va), Data<int16_t>(a.get()));
  std::copy(std::begin(vb), std::end(vb), Data<int16_t>(b.get()));
  const int32_t ids[] = {0, 1};
  const aai_concat_params params{0, 2, ids};
  GraphHarness h(1);
  // The inputs have shifts 13 and 11, and Prepare gives the output the smaller one. Going down to
  // 11 divides the Q13 values by 4, so they can't overflow 16 bits, as scaling the other input up
  // could.
  h.Shifts({13, 11, 0});
  const int32_t op = aai_test::WireSingleOperator(
      h, {{AAI_OP_INPUT, a.get()}, {AAI_OP_INPUT, b.get()}}, AAI_OP_CONCAT, &params);
  ASSERT_EQ(h.Prepare(), 0);
  EXPECT_EQ(h.Shift(op), 11);
  ASSERT_EQ(h.Run(), 0);
  const int16_t* out = Data<int16_t>(h.Output(op));
  const std::vector<int16_t> values(out, out + 5);
  // 1000 / 4 = 250, -1001 / 4 = -250.25 -> -250 (half up), then the Q11 values unchanged.
  EXPECT_EQ(values, (std::vector<int16_t>{250, -250, 300, -7, 5}));
}

TEST(AaiChannels, SliceAndGatherPickPlanes) {
  TensorPtr in = Iota({3, 2, 6});
  // Of the six planes these settings keep 1, 3 and 5. Each plane has 3 * 2 = 6 elements, so plane
  // c starts at value c * 6 and the kept ones start at 6, 18 and 30.
  const aai_channel_slice_params slice{0, 2, 1, 2, 0};
  GraphHarness h;
  const int32_t op =
      aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, in.get()}}, AAI_OP_CHANNEL_SLICE, &slice);
  ASSERT_EQ(h.Prepare(), 0);
  aai_test::FillNaN(h.Output(op));
  ASSERT_EQ(h.Run(), 0);
  std::vector<float> expected;
  for (int c : {1, 3, 5}) {
    for (int i = 0; i < 6; ++i) expected.push_back(static_cast<float>(c * 6 + i));
  }
  EXPECT_EQ(Values(h.Output(op)), expected);

  TensorPtr rgb = Iota({2, 2, 3});
  // Output plane k is source plane order[k], so the values 8 to 11 of plane 2 come first.
  const int32_t order[] = {2, 1, 0};
  const aai_channel_gather_params gather{0, 3, order};
  GraphHarness g;
  const int32_t gop =
      aai_test::WireSingleOperator(g, {{AAI_OP_INPUT, rgb.get()}}, AAI_OP_CHANNEL_GATHER, &gather);
  ASSERT_EQ(g.Prepare(), 0);
  ASSERT_EQ(g.Run(), 0);
  EXPECT_EQ(Values(g.Output(gop)), (std::vector<float>{8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}));
}

TEST(AaiChannels, RefuseChannelsThatDoNotExist) {
  TensorPtr in = Iota({3, 2, 6});
  const aai_channel_slice_params slices[] = {
      {0, 2, 1, 3, 0}, {0, 0, 0, 1, 0}, {0, 7, 0, 1, 0}, {0, 2, -1, 1, 0}};
  for (const auto& s : slices) {
    EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, in.get()}},
                                                     AAI_OP_CHANNEL_SLICE, &s),
              1);
  }
  // Only the last entry is out of range, as six planes end at index 5, so a check of the first
  // entries alone would miss it. The short list names planes that exist and is refused too, with
  // two entries for six planes.
  const int32_t bad[] = {0, 1, 2, 3, 4, 6};
  const int32_t short_list[] = {0, 1};
  for (const auto& gather :
       {aai_channel_gather_params{0, 6, bad}, aai_channel_gather_params{0, 2, short_list}}) {
    EXPECT_EQ(aai_test::PrepareSingleOperatorQuietly({{AAI_OP_INPUT, in.get()}},
                                                     AAI_OP_CHANNEL_GATHER, &gather),
              1);
  }
}

TEST(AaiLayouts, PlanarAndBlockedToInterleaved) {
  // Two pixels in three planes: {1, 2}, {10, 20} and {100, 200}. Interleaving puts the three
  // values of pixel 0 first, then those of pixel 1.
  TensorPtr rgb = aai_test::FloatTensor({2, 1, 3}, {1, 2, 10, 20, 100, 200});
  TensorPtr dst = MakeTensor({2, 1, 3});
  ASSERT_EQ(aai_tensor_planar_to_interleaved(dst.get(), rgb.get()), 0);
  EXPECT_EQ(Values(dst.get()), (std::vector<float>{1, 10, 100, 2, 20, 200}));
  // The conversion also records the new order in the destination, which was created without
  // setting a layout.
  EXPECT_EQ(dst->layout, AAI_LAYOUT_INTERLEAVED);

  // 13 channels: a block of 8, a block of 4, one plane; the value encodes (channel, pixel).
  const int w = 3, h = 2, channels = 13, plane = w * h;
  TensorPtr blocked = MakeTensor({w, h, channels});
  float* b = Data<float>(blocked.get());
  // Within a block the channels of one pixel lie next to each other. Channel 9 of pixel 2 is in
  // the block of 4, at 8 * 6 + 2 * 4 + 1 = 57, with the value 902; after the conversion it must be
  // at 2 * 13 + 9 = 35.
  for (int p = 0; p < plane; ++p) {
    for (int k = 0; k < 8; ++k) b[p * 8 + k] = static_cast<float>(k * 100 + p);
    for (int k = 0; k < 4; ++k) b[8 * plane + p * 4 + k] = static_cast<float>((8 + k) * 100 + p);
    b[12 * plane + p] = static_cast<float>(1200 + p);
  }
  // The values were written in blocked order above, so the tensor has to be marked to match. The
  // planar conversion below must then return 1 instead of mixing up the channels.
  aai_tensor_set_layout(blocked.get(), AAI_LAYOUT_BLOCKED);
  TensorPtr out = MakeTensor({w, h, channels});
  aai_test::FillNaN(out.get());
  EXPECT_EQ(aai_tensor_planar_to_interleaved(out.get(), blocked.get()), 1);
  ASSERT_EQ(aai_tensor_blocked_to_interleaved(out.get(), blocked.get()), 0);
  for (int p = 0; p < plane; ++p) {
    for (int c = 0; c < channels; ++c) {
      ASSERT_EQ(Data<float>(out.get())[p * channels + c], static_cast<float>(c * 100 + p));
    }
  }
  // Two dims are refused, as there is no channel dim to interleave.
  TensorPtr small = MakeTensor({2, 1});
  EXPECT_EQ(aai_tensor_blocked_to_interleaved(small.get(), small.get()), 1);
  // These dims are the same as those of the accepted rgb pair, but the elements have 16 bits.
  TensorPtr halves = MakeTensor({2, 1, 3}, kInt16);
  EXPECT_EQ(aai_tensor_planar_to_interleaved(halves.get(), halves.get()), 1);
}

TEST(AaiLayouts, OperatorsThatReadPlanesRefuseChannelBlockedData) {
  // Twelve channels fill a block of 8 and a block of 4, so reading this data as planes would give
  // wrong values without any error.
  TensorPtr map = Iota({4, 4, 12});
  aai_tensor_set_layout(map.get(), AAI_LAYOUT_BLOCKED);
  TensorPtr params = Iota({4 * 192}, 1.0f);
  TensorPtr weights = Iota({4 * 3 + 3});
  const aai_pool_params pool{2, 2, 2, 2, 0, 0};
  const aai_reshape_params flat{2, {-1, 1}};
  const aai_bn_params bn{1, 1e-5f};
  const aai_resize_params resize{AAI_RESIZE_NEAREST, 2.0f, 2.0f, 0, 0, 0};
  const aai_channel_slice_params slice{0, 2, 0, 2, 0};
  const aai_linear_params linear{4, 3, 1};
  // A null constant means that the operator takes the map alone. The others get their constant as
  // a second input, so that a missing one isn't the reason for the refusal.
  const struct {
    int32_t type;
    const void* params;
    aai_tensor* constant;
  } cases[] = {
      {AAI_OP_AVGPOOL, &pool, nullptr},        {AAI_OP_MAXPOOL, &pool, nullptr},
      {AAI_OP_RESHAPE, &flat, nullptr},        {AAI_OP_BN1D, &bn, params.get()},
      {AAI_OP_BN2D, &bn, params.get()},        {AAI_OP_RESIZE, &resize, nullptr},
      {AAI_OP_CHANNEL_SLICE, &slice, nullptr}, {AAI_OP_LINEAR, &linear, weights.get()},
  };
  for (const auto& c : cases) {
    GraphHarness h;
    std::vector<aai_test::DataInput> inputs = {{AAI_OP_INPUT, map.get()}};
    if (c.constant != nullptr) inputs.push_back({AAI_OP_CONSTANT, c.constant});
    aai_test::WireSingleOperator(h, inputs, c.type, c.params);
    // The refusal has to come from preparation, before any values are computed. The operator type
    // is printed because the loop has no trace of its own.
    EXPECT_EQ(h.PrepareQuietly(), AAI_RET_ERR_NOT_SUPPORT) << c.type;
  }
}

}  // namespace
