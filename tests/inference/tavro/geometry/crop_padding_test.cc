// Crop, Padding and BroadcastTo decomposed on tensors and run on the CPU backend against index
// formulas, and their malformed forms refused.
#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro::test {
namespace {

OpBuffer cropOp(int axis, std::vector<int> offsets) {
  CropParamT param;
  param.axis = axis;
  param.offsets = std::move(offsets);
  return makeOp(OpType_Crop, param);
}

// Mode 0 pads with a constant, mode 1 reflects without repeating the edge and mode 2 mirrors with
// the edge repeated, as the index formulas below have it.
OpBuffer paddingOp(int mode) {
  PaddingParamT param;
  param.mode = static_cast<int8_t>(mode);
  return makeOp(OpType_Padding, param);
}

TEST(CropGeometry, OffsetsFromTheAxisOn) {
  CpuFixture cpu(1);
  struct Case {
    std::vector<int> in, out;
    int axis;
    std::vector<int> offsets;
    // The offsets spelled out for each dimension: zero before the axis, and a single offset
    // repeated from the axis on. Axis 2 with {1} becomes {0, 0, 1, 1}.
    std::vector<int> applied;  // per dimension
    // Regions expected on the raster's input. The rank 5 case crops its two outer dimensions to 2
    // and 3, which takes 2 * 3 = 6 regions; in the other cases the outer dimensions are whole and
    // fold into one.
    size_t regions;
  };
  const std::vector<Case> cases = {
      {{2, 3, 5, 6}, {2, 3, 2, 2}, 2, {1}, {0, 0, 1, 1}, 1},
      {{2, 3, 5, 6}, {2, 3, 2, 3}, 2, {3, 2}, {0, 0, 3, 2}, 1},
      {{2, 3, 5, 6}, {2, 3, 5, 4}, -1, {2}, {0, 0, 0, 2}, 1},
      {{3, 4, 5, 6, 2}, {2, 3, 4, 5, 2}, 0, {1, 0, 1, 0, 0}, {1, 0, 1, 0, 0}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " rank " << c.in.size());
    Decomposition run(cpu);
    auto input = countingTensor(c.in, DataFormat_NCHW);
    auto output = shapedTensor(c.out, DataFormat_NCHW);
    const OpBuffer crop = cropOp(c.axis, c.offsets);
    ASSERT_TRUE(run.decompose(crop.get(), {input.get()}, {output.get()}));
    ASSERT_EQ(run.countOf(OpType_Raster), 1);
    EXPECT_EQ(TensorUtils::getDescription(run.commands.command[0].inputs[0])->regions.size(),
              c.regions);
    ASSERT_EQ(run.run(), kNoError);
    // The input counts up from 0, so an element's value is its own flat index and can be compared
    // directly with the source index.
    for (int i = 0; i < TensorUtils::elementCount(output.get()); ++i) {
      ASSERT_EQ(output->host<float>()[i],
                static_cast<float>(windowSource(c.in, c.out, c.applied, i)))
          << i;
    }
  }
  // Offsets that leave the input, a short list, an axis out of range and a missing list are
  // refused.
  auto input = countingTensor({1, 1, 4, 4}, DataFormat_NCHW);
  auto output = shapedTensor({1, 1, 2, 2}, DataFormat_NCHW);
  // On an input of 4, offset 3 with extent 2 would end at 5. Axis 1 of four leaves three
  // dimensions, so two offsets are neither the single shared one nor a full list.
  for (const OpBuffer& bad : {cropOp(2, {3}), cropOp(2, {-1}), cropOp(1, {0, 0}), cropOp(9, {0}),
                              makeOp(OpType_Crop, CropParamT{})}) {
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(bad.get(), {input.get()}, {output.get()}));
  }
}

// Constant (value and none), reflect and symmetric padding against the definition, with outer
// dimensions, unit extents and pads on one side only.
TEST(PaddingGeometry, EveryModeAgainstTheDefinition) {
  CpuFixture cpu(2);
  struct Case {
    std::vector<int> shape;
    std::vector<int> pads;  // before, after per dimension
  };
  const std::vector<Case> cases = {
      {{3}, {2, 2}},
      {{1, 3, 4, 4}, {0, 0, 0, 0, 1, 1, 1, 1}},
      {{2, 3, 4}, {1, 0, 0, 2, 3, 1}},
      {{2, 2, 3, 3, 2}, {1, 1, 0, 1, 2, 0, 0, 2, 1, 1}},
      {{1, 1, 2}, {0, 0, 1, 0, 0, 1}},
  };
  for (const int mode : {0, 1, 2}) {
    for (const bool withValue : {true, false}) {
      // The value input matters only to constant padding, so the mirror modes run once and not
      // twice.
      if (mode != 0 && !withValue) continue;
      for (const Case& c : cases) {
        const int rank = static_cast<int>(c.shape.size());
        bool fits = true;
        std::vector<int> outShape(rank);
        for (int d = 0; d < rank; ++d) {
          outShape[d] = c.shape[d] + c.pads[2 * d] + c.pads[2 * d + 1];
          // A reflection skips the edge and reaches at most extent - 1 elements, a symmetric
          // mirror reaches the whole extent. The last case pads an axis of extent 1 by 1, which
          // mode 2 can do and mode 1 cannot, so mode 1 leaves it out.
          const int reach = c.shape[d] - (mode == 1 ? 1 : 0);
          fits = fits && c.pads[2 * d] <= reach && c.pads[2 * d + 1] <= reach;
        }
        if (mode != 0 && !fits) continue;
        SCOPED_TRACE(testing::Message()
                     << "mode " << mode << " rank " << rank << " value " << withValue);
        Decomposition run(cpu);
        // Counting from 1 keeps every input element different from the zero that fills the pads
        // when there is no value input.
        auto x = countingTensor(c.shape, DataFormat_NCHW, 1.0f);
        auto pads = intTensor(c.pads);
        auto value = countingTensor({1}, DataFormat_NCHW, -2.5f);
        auto output = shapedTensor(outShape, DataFormat_NCHW);
        std::vector<Tensor*> inputs = {x.get(), pads.get()};
        if (withValue) inputs.push_back(value.get());
        const OpBuffer padding = paddingOp(mode);
        ASSERT_TRUE(run.decompose(padding.get(), inputs, {output.get()}));
        ASSERT_EQ(run.run(), kNoError);
        const std::vector<int> inStrides = logicalStrides(c.shape);
        const std::vector<int> outStrides = logicalStrides(outShape);
        for (int i = 0; i < TensorUtils::elementCount(output.get()); ++i) {
          int source = 0;
          bool inside = true;
          for (int d = 0; d < rank; ++d) {
            // Dividing by the stride and taking the remainder recovers the output coordinate; less
            // the leading pad it is the input coordinate, negative in front of the input and at
            // least e behind it.
            int p = i / outStrides[d] % outShape[d] - c.pads[2 * d];
            const int e = c.shape[d];
            if (p < 0 || p >= e) inside = false;
            // For extent 3 with pads 2 and 2, p runs from -2 to 4. Reflect reads 2 1 0 1 2 1 0 and
            // symmetric reads 1 0 0 1 2 2 1.
            if (mode == 1) p = p < 0 ? -p : (p >= e ? 2 * e - 2 - p : p);
            if (mode == 2) p = p < 0 ? -p - 1 : (p >= e ? 2 * e - 1 - p : p);
            source += p * inStrides[d];
          }
          float expected = 1.0f + static_cast<float>(source);
          // In constant mode p is not folded back, so outside the input source is no valid index
          // and the expected value has to be replaced here.
          if (mode == 0 && !inside) expected = withValue ? -2.5f : 0.0f;
          ASSERT_EQ(output->host<float>()[i], expected) << i;
        }
      }
    }
  }
}

// Zero padding of a view of a packed result, as a channel pad before a residual sum: the padded
// tensor is written packed and a following sum with another packed view runs packed, with no
// planar copy, whether the pads fall on channel blocks (one copy of whole blocks) or not.
TEST(PaddingGeometry, ZeroPaddingOfAPackedViewStaysPacked) {
  CpuFixture cpu(2);
  struct Case {
    std::vector<int> shape;
    std::vector<int> pads;  // before, after per dimension
  };
  // The first, second and last cases add whole blocks of four channels. The third goes from 3 to 5
  // channels, and the fourth shifts the channels by 1 and pads rows and columns too, so its
  // elements change lanes.
  const std::vector<Case> cases = {
      {{1, 8, 3, 5}, {0, 0, 0, 8, 0, 0, 0, 0}}, {{1, 8, 3, 5}, {0, 0, 4, 4, 0, 0, 0, 0}},
      {{1, 3, 2, 3}, {0, 0, 0, 2, 0, 0, 0, 0}}, {{1, 5, 2, 3}, {0, 0, 1, 2, 1, 0, 0, 2}},
      {{2, 4, 2, 2}, {0, 0, 0, 4, 0, 0, 0, 0}},
  };
  BinaryOpT sum;
  sum.opType = 0;
  const OpBuffer add = makeOp(OpType_BinaryOp, sum);
  const OpBuffer padding = paddingOp(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "channels " << c.shape[1] << " pads " << c.pads[2] << " " << c.pads[3]);
    std::vector<int> outShape(4);
    for (int d = 0; d < 4; ++d) outShape[d] = c.shape[d] + c.pads[2 * d] + c.pads[2 * d + 1];
    Decomposition run(cpu, ForwardType_CPU, true);
    auto packed = countingTensor(c.shape, DataFormat_NC4HW4, 1.0f);
    auto x = shapedTensor(c.shape, DataFormat_NCHW);
    // The planar x is only a view whose regions read the packed tensor, so packed has to stay
    // alive until the run is over; the same holds for otherPacked below.
    RegionUtils::convertFormat(packed.get(), x.get());
    auto otherPacked = countingTensor(outShape, DataFormat_NC4HW4, 0.5f);
    auto other = shapedTensor(outShape, DataFormat_NCHW);
    RegionUtils::convertFormat(otherPacked.get(), other.get());
    auto pads = intTensor(c.pads);
    auto padded = shapedTensor(outShape, DataFormat_NCHW);
    auto o = shapedTensor(outShape, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(padding.get(), {x.get(), pads.get()}, {padded.get()}));
    ASSERT_TRUE(run.decompose(add.get(), {padded.get(), other.get()}, {o.get()}));
    // One raster writes the padded tensor and one command adds. A detour through a planar copy
    // would show up as a further command.
    ASSERT_EQ(run.commands.command.size(), 2u);
    EXPECT_EQ(run.commands.command[0].op->type(), OpType_Raster);
    const Command& binary = run.commands.command[1];
    ASSERT_EQ(binary.op->type(), OpType_BinaryOp);
    // Both operands and the result have to be packed; a single planar one would mean that the sum
    // gave up the blocked layout.
    for (const Tensor* t : {binary.inputs[0], binary.inputs[1], binary.outputs[0]}) {
      EXPECT_EQ(TensorUtils::getDescription(t)->format, DataFormat_NC4HW4);
    }
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> inStrides = logicalStrides(c.shape);
    const std::vector<int> outStrides = logicalStrides(outShape);
    for (int i = 0; i < TensorUtils::elementCount(o.get()); ++i) {
      int source = 0;
      bool inside = true;
      for (int d = 0; d < 4; ++d) {
        const int p = i / outStrides[d] % outShape[d] - c.pads[2 * d];
        inside = inside && p >= 0 && p < c.shape[d];
        source += p * inStrides[d];
      }
      // The first term is the padded tensor, zero outside the input, and the second is the other
      // operand, which counts from 0.5. Inside a pad only the second term remains.
      const float expected =
          (inside ? 1.0f + static_cast<float>(source) : 0.0f) + (0.5f + static_cast<float>(i));
      // The values are taken from the command's own output, which is packed while o was declared
      // planar, so the logical index has to be mapped to its lane.
      ASSERT_EQ(logicalAt<float>(binary.outputs[0], i), expected) << i;
    }
  }
}

TEST(PaddingGeometry, MalformedPadsFail) {
  CpuFixture cpu(1);
  auto x = countingTensor({1, 3}, DataFormat_NCHW);
  // Going from 3 to 7 takes pads that add up to 4. The pair -1, 5 has that sum and fails only for
  // its sign; 5, 0 would need an output of 8. Reflect reaches 2, so 3, 1 fails, and symmetric
  // reaches 3, so 4, 0 fails. Two dimensions need four values, not three.
  auto output = shapedTensor({1, 7}, DataFormat_NCHW);
  struct Case {
    int mode;
    std::vector<int> pads;
  };
  // Negative pads, pads beyond the output, mirrors reaching past the input, too few pads.
  for (const Case& c : {Case{0, {0, 0, -1, 5}}, Case{0, {0, 0, 5, 0}}, Case{1, {0, 0, 3, 1}},
                        Case{2, {0, 0, 4, 0}}, Case{0, {0, 0, 2}}}) {
    Decomposition run(cpu);
    auto pads = intTensor(c.pads);
    const OpBuffer padding = paddingOp(c.mode);
    EXPECT_FALSE(run.decompose(padding.get(), {x.get(), pads.get()}, {output.get()})) << c.mode;
  }
  // An empty input gives an output without regions.
  Decomposition run(cpu);
  // With an extent of 0 there is no element to copy; the output of 2 consists of padding alone.
  auto empty = shapedTensor({1, 0}, DataFormat_NCHW);
  auto pads = intTensor({0, 0, 1, 1});
  auto small = shapedTensor({1, 2}, DataFormat_NCHW);
  const OpBuffer padding = paddingOp(0);
  // The computer is called directly, so that the output's description can be read just as compute
  // leaves it.
  CommandBuffer buffer;
  ASSERT_TRUE(
      GeometryComputer::search(OpType_Padding, 2)
          ->compute(padding.get(), {empty.get(), pads.get()}, {small.get()}, run.context, buffer));
  EXPECT_TRUE(TensorUtils::getDescription(small.get())->regions.empty());
}

TEST(BroadcastToGeometry, RepeatsTheInput) {
  CpuFixture cpu(1);
  Decomposition run(cpu);
  auto input = countingTensor({3, 1}, DataFormat_NCHW);
  auto shape = intTensor({2, 3, 4});
  auto output = shapedTensor({2, 3, 4}, DataFormat_NCHW);
  const OpBuffer broadcast = makeOp(OpType_BroadcastTo);
  ASSERT_TRUE(run.decompose(broadcast.get(), {input.get(), shape.get()}, {output.get()}));
  ASSERT_EQ(run.run(), kNoError);
  // The input's axes line up with the last two of the output, so only the middle coordinate
  // selects an element: i = 17 is at [1, 1, 1] and 17 / 4 % 3 = 1 reads element 1.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(output->host<float>()[i], i / 4 % 3) << i;
  // The input's extent of 3 is not 1 and so cannot become 2.
  auto wrong = shapedTensor({2, 2, 4}, DataFormat_NCHW);
  EXPECT_FALSE(run.decompose(broadcast.get(), {input.get(), shape.get()}, {wrong.get()}));
}

}  // namespace
}  // namespace Tavro::test
