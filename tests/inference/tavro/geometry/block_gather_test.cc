// Select, SpatialProduct, block moves and Gather decomposed on tensors and run on the CPU
// backend, against index formulas; malformed parameters refused.
#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// All values are copied without a look at the shape, so there must be no more of them than the
// shape has elements. Indices, block sizes, pads and conditions are passed to the operators this
// way.
std::unique_ptr<Tensor> intTensor(const std::vector<int>& shape, const std::vector<int>& values) {
  auto tensor = hostTensor(shape, DataFormat_NCHW, ElementType::of<int32_t>());
  std::copy(values.begin(), values.end(), tensor->host<int32_t>());
  return tensor;
}

// Reads in logical order, so tensors can be compared as plain vectors whatever their layout,
// without the spare lanes of blocked ones.
std::vector<float> valuesOf(const Tensor* tensor) {
  std::vector<float> values(TensorUtils::elementCount(tensor));
  for (size_t i = 0; i < values.size(); ++i) values[i] = logicalAt<float>(tensor, i);
  return values;
}

TEST(SelectGeometry, BroadcastsOnlyTheOperandsThatDiffer) {
  CpuFixture cpu(1);
  const OpBuffer op = makeOp(OpType_Select);
  auto condition = intTensor({1}, {1});
  auto x = countingTensor({2, 3}, DataFormat_NCHW);
  auto y = countingTensor({2, 3}, DataFormat_NCHW, 100.0f);
  auto out = shapedTensor({2, 3}, DataFormat_NCHW);
  Decomposition run(cpu);
  ASSERT_TRUE(run.decompose(op.get(), {condition.get(), x.get(), y.get()}, {out.get()}));
  // x and y already have the output's size and are used as they are; only the condition of one
  // element needs stretching.
  EXPECT_EQ(run.commands.command.size(), 2u);  // the broadcast condition's raster, the select
  ASSERT_EQ(run.run(), kNoError);
  EXPECT_EQ(valuesOf(out.get()), valuesOf(x.get()));

  // A row condition over a matrix picks per column.
  auto rowCondition = intTensor({3}, {0, 1, 0});
  auto out2 = shapedTensor({2, 3}, DataFormat_NCHW);
  Decomposition run2(cpu);
  ASSERT_TRUE(run2.decompose(op.get(), {rowCondition.get(), x.get(), y.get()}, {out2.get()}));
  ASSERT_EQ(run2.run(), kNoError);
  // Column 1 is taken from x, which gives 1 and 4, and the other columns from y, which counts from
  // 100. The condition's three values serve both rows.
  EXPECT_EQ(valuesOf(out2.get()), (std::vector<float>{100, 1, 102, 103, 4, 105}));

  // Three operands of the output's size need nothing but the select.
  auto fullCondition = intTensor({2, 3}, {1, 0, 1, 0, 1, 0});
  Decomposition run3(cpu);
  auto out3 = shapedTensor({2, 3}, DataFormat_NCHW);
  ASSERT_TRUE(run3.decompose(op.get(), {fullCondition.get(), x.get(), y.get()}, {out3.get()}));
  EXPECT_EQ(run3.commands.command.size(), 1u);
  // With nothing to stretch there is no intermediate tensor that the command buffer would have to
  // keep.
  EXPECT_TRUE(run3.commands.extras.empty());

  // An operand that does not broadcast is refused.
  auto wrong = intTensor({2}, {1, 0});
  // Shapes are aligned at the right, so the 2 meets the output's 3 columns, and only a 1 could be
  // stretched there.
  Decomposition run4(cpu);
  auto out4 = shapedTensor({2, 3}, DataFormat_NCHW);
  EXPECT_FALSE(run4.decompose(op.get(), {wrong.get(), x.get(), y.get()}, {out4.get()}));
}

TEST(SpatialProductGeometry, RepeatsTheFactorOverChannels) {
  CpuFixture cpu(1);
  const OpBuffer op = makeOp(OpType_SpatialProduct);
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    SCOPED_TRACE(format);
    auto data = countingTensor({2, 3, 4, 5}, format);
    // The factor has a single channel and counts from 1, so no product is zero merely because its
    // factor is.
    auto factor = countingTensor({2, 1, 4, 5}, format, 1.0f);
    auto out = shapedTensor({2, 3, 4, 5}, format);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {data.get(), factor.get()}, {out.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int n = 0; n < 2; ++n) {
      for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 20; ++s) {
          const int i = (n * 3 + c) * 20 + s;
          // All channels of a batch share the factor at the same position. For n = 1, c = 2 and s
          // = 3, i is 103 and the factor is 1 + 20 + 3 = 24, so the product is 2472, which a float
          // holds exactly.
          ASSERT_EQ(logicalAt<float>(out.get(), i), float(i) * float(1 + n * 20 + s));
        }
      }
    }
  }
  auto data = countingTensor({2, 3, 4, 5}, DataFormat_NCHW);
  auto small = countingTensor({1, 1, 4, 5}, DataFormat_NCHW);
  auto out = shapedTensor({2, 3, 4, 5}, DataFormat_NCHW);
  Decomposition run(cpu);
  // The factor is repeated over channels only; one batch against two is not stretched.
  EXPECT_FALSE(run.decompose(op.get(), {data.get(), small.get()}, {out.get()}));
}

OpBuffer depthSpaceOp(OpType type, int block, int mode) {
  DepthSpaceParamT param;
  param.blockSize = block;
  param.mode = static_cast<int8_t>(mode);
  return makeOp(type, param);
}

TEST(DepthToSpaceGeometry, BothModesAgainstTheIndexFormulaAndBack) {
  CpuFixture cpu(1);
  // The depth side has 3 * 2 * 2 = 12 channels of 2 x 3, the space side 3 channels of 4 x 6.
  // Height and width differ, so swapping them would show.
  const int n = 2, c = 3, bs = 2, h = 2, w = 3;
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4, DataFormat_NHWC}) {
    for (const int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " mode " << mode);
      const bool nhwc = format == DataFormat_NHWC;
      // Only NHWC puts the channel last in the shape. The blocked format states its dimensions in
      // NCHW order.
      const auto shape = [&](int ch, int y, int x) {
        return nhwc ? std::vector<int>{n, y, x, ch} : std::vector<int>{n, ch, y, x};
      };
      auto depth = countingTensor(shape(c * bs * bs, h, w), format);
      auto space = shapedTensor(shape(c, h * bs, w * bs), format);
      Decomposition run(cpu);
      const OpBuffer toSpace = depthSpaceOp(OpType_DepthToSpace, bs, mode);
      ASSERT_TRUE(run.decompose(toSpace.get(), {depth.get()}, {space.get()}));
      ASSERT_EQ(run.run(), kNoError);
      // Flattens the coordinates in the order of the shape above. The sizes are passed in because
      // the depth and space tensors have different ones.
      const auto at = [&](const Tensor* t, int b, int ch, int y, int x, int C, int H, int W) {
        const int flat = nhwc ? ((b * H + y) * W + x) * C + ch : ((b * C + ch) * H + y) * W + x;
        return logicalAt<float>(t, flat);
      };
      for (int b = 0; b < n; ++b) {
        for (int ch = 0; ch < c; ++ch) {
          for (int y = 0; y < h * bs; ++y) {
            for (int x = 0; x < w * bs; ++x) {
              const int j = y % bs, k = x % bs;
              // Mode 0 groups the depth channels by position in the block, mode 1 by output
              // channel. With j = 1, k = 0 and ch = 2, mode 0 reads channel (2 + 0) * 3 + 2 = 8
              // and mode 1 reads 2 * 4 + 2 + 0 = 10.
              const int from = mode == 0 ? (j * bs + k) * c + ch : ch * bs * bs + j * bs + k;
              ASSERT_EQ(at(space.get(), b, ch, y, x, c, h * bs, w * bs),
                        at(depth.get(), b, from, y / bs, x / bs, c * bs * bs, h, w));
            }
          }
        }
      }
      auto back = shapedTensor(shape(c * bs * bs, h, w), format);
      // The way back reads the tensor that run() filled above, so it can only come after it. A
      // round trip alone would also accept two operators that share the same mistake, hence the
      // index formula first.
      Decomposition inverse(cpu);
      const OpBuffer toDepth = depthSpaceOp(OpType_SpaceToDepth, bs, mode);
      ASSERT_TRUE(inverse.decompose(toDepth.get(), {space.get()}, {back.get()}));
      ASSERT_EQ(inverse.run(), kNoError);
      EXPECT_EQ(valuesOf(back.get()), valuesOf(depth.get()));
    }
  }
  // A block size of 0, or sides that do not match the block, are refused.
  auto depth = countingTensor({1, 4, 1, 1}, DataFormat_NCHW);
  auto space = shapedTensor({1, 1, 2, 2}, DataFormat_NCHW);
  // These tensors fit a block of 2 only. -2 squares to the same 4 channels, so the channel count
  // alone would not turn it away; 3 would need 9 channels.
  for (const int block : {0, -2, 3}) {
    Decomposition run(cpu);
    const OpBuffer op = depthSpaceOp(OpType_DepthToSpace, block, 0);
    EXPECT_FALSE(run.decompose(op.get(), {depth.get()}, {space.get()})) << block;
  }
}

TEST(SpaceToBatchGeometry, PadsAndCropsAgainstTheIndexFormula) {
  CpuFixture cpu(1);
  // The pads come as a before and after pair for each block dimension. n, c, h and w describe the
  // space side, and the sizes of the batch side are derived from them.
  struct Case {
    std::vector<int> block, pads;
    int n, c, h, w;
  };
  // Each padded side must be a multiple of its block. In the second case the height is (5 + 0 + 1)
  // / 2 = 3, the width (3 + 2 + 1) / 3 = 2, and the batch 2 * 2 * 3 = 12.
  const std::vector<Case> cases = {
      {{2, 2}, {1, 1, 1, 1}, 1, 1, 2, 2},
      {{2, 3}, {0, 1, 2, 1}, 2, 3, 5, 3},
      {{2}, {1, 1}, 2, 2, 4, 3},
  };
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4, DataFormat_NHWC}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(testing::Message()
                   << "format " << format << " block " << t.block[0] << " n " << t.n);
      const bool nhwc = format == DataFormat_NHWC;
      const int bh = t.block[0];
      // A single block value covers the height alone, so the width gets a block of 1 and no pads,
      // and the formula below holds for both ranks.
      const int bw = t.block.size() > 1 ? t.block[1] : 1;
      const int pt = t.pads[0];
      const int pb = t.pads[1];
      const int pl = t.block.size() > 1 ? t.pads[2] : 0;
      const int pr = t.block.size() > 1 ? t.pads[3] : 0;
      const int hb = (t.h + pt + pb) / bh;
      const int wb = (t.w + pl + pr) / bw;
      const int nb = t.n * bh * bw;
      const auto shape = [&](int b, int y, int x) {
        return nhwc ? std::vector<int>{b, y, x, t.c} : std::vector<int>{b, t.c, y, x};
      };
      const auto flat = [&](int b, int ch, int y, int x, int H, int W) {
        return nhwc ? ((b * H + y) * W + x) * t.c + ch : ((b * t.c + ch) * H + y) * W + x;
      };
      // Counting from 1 keeps real elements apart from the zeros of the padding.
      auto space = countingTensor(shape(t.n, t.h, t.w), format, 1.0f);
      auto batch = shapedTensor(shape(nb, hb, wb), format);
      auto block = intTensor({static_cast<int>(t.block.size())}, t.block);
      auto pads = intTensor({static_cast<int>(t.block.size()), 2}, t.pads);
      Decomposition run(cpu);
      const OpBuffer toBatch = makeOp(OpType_SpaceToBatchND);
      ASSERT_TRUE(
          run.decompose(toBatch.get(), {space.get(), block.get(), pads.get()}, {batch.get()}));
      ASSERT_EQ(run.run(), kNoError);
      for (int b = 0; b < nb; ++b) {
        // The batch index runs over the images fastest and over the block positions outside them.
        // In the second case b = 9 gives i = 4 and image 1, and so by = 1 and bx = 1.
        const int i = b / t.n, image = b % t.n;
        const int by = i / bw, bx = i % bw;
        for (int ch = 0; ch < t.c; ++ch) {
          for (int y = 0; y < hb; ++y) {
            for (int x = 0; x < wb; ++x) {
              // Steps by the block, adds the position in it and takes off the leading pad. For b =
              // 9 of the second case, y = 0 and x = 0 give sy = 1 and sx = 1 - 2 = -1, which is
              // padding; x = 1 gives sx = 2, a real element.
              const int sy = y * bh + by - pt, sx = x * bw + bx - pl;
              const bool inside = sy >= 0 && sy < t.h && sx >= 0 && sx < t.w;
              const float expected =
                  inside ? logicalAt<float>(space.get(), flat(image, ch, sy, sx, t.h, t.w)) : 0;
              ASSERT_EQ(logicalAt<float>(batch.get(), flat(b, ch, y, x, hb, wb)), expected);
            }
          }
        }
      }
      // Back to space with the pads as crops gives the original.
      auto back = shapedTensor(shape(t.n, t.h, t.w), format);
      Decomposition inverse(cpu);
      const OpBuffer toSpace = makeOp(OpType_BatchToSpaceND);
      // The same pads tensor now says how much to cut off, which removes just the zeros that were
      // added.
      ASSERT_TRUE(
          inverse.decompose(toSpace.get(), {batch.get(), block.get(), pads.get()}, {back.get()}));
      ASSERT_EQ(inverse.run(), kNoError);
      EXPECT_EQ(valuesOf(back.get()), valuesOf(space.get()));
    }
  }
  // A block of 0, a negative pad, and a batch that the blocks do not divide are refused.
  auto space = countingTensor({1, 1, 2, 2}, DataFormat_NCHW);
  // In the last case the sides fit, as 2 / 2 = 1, and only the batch is wrong: one image in 2 x 2
  // blocks needs 4, not 3.
  for (const auto& [blockValues, padValues, batchCount] :
       std::vector<std::tuple<std::vector<int>, std::vector<int>, int>>{
           {{0, 2}, {0, 0, 0, 0}, 4}, {{2, 2}, {-1, 0, 0, 0}, 4}, {{2, 2}, {0, 0, 0, 0}, 3}}) {
    auto block = intTensor({2}, blockValues);
    auto pads = intTensor({2, 2}, padValues);
    auto batch = shapedTensor({batchCount, 1, 1, 1}, DataFormat_NCHW);
    Decomposition run(cpu);
    const OpBuffer op = makeOp(OpType_SpaceToBatchND);
    EXPECT_FALSE(run.decompose(op.get(), {space.get(), block.get(), pads.get()}, {batch.get()}));
  }
}

TEST(ConvertTensorGeometry, EveryLayoutPairKeepsTheLogicalElements) {
  CpuFixture cpu(1);
  // Five channels take two blocks of four in the blocked layout, the second with one used lane, so
  // a conversion that miscounts the lanes is caught.
  const int n = 2, c = 5, h = 3, w = 2;
  const auto shapeIn = [&](DataFormat f) {
    return f == DataFormat_NHWC ? std::vector<int>{n, h, w, c} : std::vector<int>{n, c, h, w};
  };
  // Element (n, c, s) holds its planar index, whatever the layout.
  const auto planarIndex = [&](const Tensor* t, int b, int ch, int s) {
    const DataFormat f = TensorUtils::getDescription(t)->format;
    // Reads the memory through the layout's own position, since logical indices run in a different
    // order for NHWC and NCHW shapes and could not be compared directly.
    return t->host<float>()[positionIn(f, b, ch, s, n, c, h * w)];
  };
  // Pairs of equal layouts are included, so a conversion that changes nothing has to work as well.
  for (const DataFormat from : {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4}) {
    for (const DataFormat to : {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4}) {
      SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to));
      auto input = hostTensor(shapeIn(from), from);
      for (int b = 0; b < n; ++b) {
        for (int ch = 0; ch < c; ++ch) {
          for (int s = 0; s < h * w; ++s) {
            // The stored value depends only on the coordinates. The last element, b = 1, ch = 4
            // and s = 5, is (5 + 4) * 6 + 5 = 59 in each of the layouts.
            input->host<float>()[positionIn(from, b, ch, s, n, c, h * w)] =
                float((b * c + ch) * h * w + s);
          }
        }
      }
      auto output = shapedTensor(shapeIn(to), to);
      TensorConvertParamT param;
      // Only the target is set here, so the source layout has to be taken from the input tensor.
      param.dest = to;
      const OpBuffer op = makeOp(OpType_ConvertTensor, param);
      Decomposition run(cpu);
      ASSERT_TRUE(run.decompose(op.get(), {input.get()}, {output.get()}));
      ASSERT_EQ(run.run(), kNoError);
      for (int b = 0; b < n; ++b) {
        for (int ch = 0; ch < c; ++ch) {
          for (int s = 0; s < h * w; ++s) {
            ASSERT_EQ(planarIndex(output.get(), b, ch, s), float((b * c + ch) * h * w + s));
          }
        }
      }
    }
  }
}

// Without a value the operator carries no parameter at all, and the axis must then come from the
// third input.
OpBuffer gatherOp(std::optional<int> axis) {
  if (!axis.has_value()) return makeOp(OpType_GatherV2);
  AxisT param;
  param.axis = *axis;
  return makeOp(OpType_GatherV2, param);
}

TEST(GatherGeometry, LoopsCopyTheIndexedSlices) {
  CpuFixture cpu(2);
  struct Case {
    std::vector<int> shape;
    std::optional<int> paramAxis;
    std::optional<int> inputAxis;
    int axis;  // the one that holds
    std::vector<int> indices;
  };
  // The indices are out of order or repeat in three of the cases, so a slice may be copied more
  // than once. A negative axis counts from the end: -1 is 1 for rank 2 and 2 for rank 3.
  const std::vector<Case> cases = {
      {{5, 3}, 0, std::nullopt, 0, {4, 0}},
      {{2, 3}, std::nullopt, -1, 1, {2, 2, 0}},
      {{2, 3, 4}, 1, 0, 1, {1}},  // the parameter wins over the axis input
      {{3, 4, 2}, -1, std::nullopt, 2, {1, 0, 1, 1}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << t.axis);
    auto data = countingTensor(t.shape, DataFormat_NCHW);
    auto indices = intTensor({static_cast<int>(t.indices.size())}, t.indices);
    std::vector<int> outShape = t.shape;
    // The output keeps the data's shape except on the gathered axis, which has one entry for each
    // index.
    outShape[t.axis] = static_cast<int>(t.indices.size());
    auto out = shapedTensor(outShape, DataFormat_NCHW);
    std::vector<Tensor*> inputs = {data.get(), indices.get()};
    // Declared outside the branch because the input list keeps only a raw pointer, and the tensor
    // must outlive the run.
    std::unique_ptr<Tensor> axisInput;
    if (t.inputAxis.has_value()) {
      axisInput = intTensor({1}, {*t.inputAxis});
      inputs.push_back(axisInput.get());
    }
    const OpBuffer op = gatherOp(t.paramAxis);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), inputs, {out.get()}));
    EXPECT_EQ(run.countOf(OpType_While), 1);
    ASSERT_EQ(run.run(), kNoError);
    // The number of slices before the axis and the elements in each after it. For {2, 3, 4} on
    // axis 1 these are 2 and 4.
    int outside = 1, inside = 1;
    for (int i = 0; i < t.axis; ++i) outside *= t.shape[i];
    for (size_t i = t.axis + 1; i < t.shape.size(); ++i) inside *= t.shape[i];
    const int n = static_cast<int>(t.indices.size());
    for (int o = 0; o < outside; ++o) {
      for (int k = 0; k < n; ++k) {
        for (int i = 0; i < inside; ++i) {
          // In that same case the index is 1, so o = 1, k = 0 and i = 2 read (1 * 3 + 1) * 4 + 2 =
          // 18.
          ASSERT_EQ(out->host<float>()[(o * n + k) * inside + i],
                    float((o * t.shape[t.axis] + t.indices[k]) * inside + i));
        }
      }
    }
  }
  // An index outside the data gives zeros, not memory outside it.
  auto data = countingTensor({5, 3}, DataFormat_NCHW, 1.0f);
  auto indices = intTensor({3}, {1, 7, -1});
  auto out = shapedTensor({3, 3}, DataFormat_NCHW);
  const OpBuffer op = gatherOp(0);
  Decomposition run(cpu);
  ASSERT_TRUE(run.decompose(op.get(), {data.get(), indices.get()}, {out.get()}));
  ASSERT_EQ(run.run(), kNoError);
  // The data counts from 1, so row 1 is 4, 5, 6 and a zero cannot be real data. Rows 7 and -1 both
  // lie outside 0 to 4; a negative index does not count from the end here.
  EXPECT_EQ(valuesOf(out.get()), (std::vector<float>{4, 5, 6, 0, 0, 0, 0, 0, 0}));
  // Axes outside the data are refused.
  for (const int axis : {2, -3, 100}) {
    // For rank 2 the axis may run from -2 to 1, so 2 and -3 are the nearest ones on either side
    // that do not fit.
    const OpBuffer bad = gatherOp(axis);
    Decomposition refused(cpu);
    EXPECT_FALSE(refused.decompose(bad.get(), {data.get(), indices.get()}, {out.get()})) << axis;
  }
}

TEST(GatherNDGeometry, TuplesBecomeFlatOffsets) {
  CpuFixture cpu(2);
  const OpBuffer op = makeOp(OpType_GatherND);
  {
    auto data = countingTensor({3, 4}, DataFormat_NCHW);
    auto indices = intTensor({2, 2}, {2, 1, 0, 3});
    auto out = shapedTensor({2}, DataFormat_NCHW);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {data.get(), indices.get()}, {out.get()}));
    ASSERT_EQ(run.run(), kNoError);
    // The strides of [3, 4] are 4 and 1, so the tuple (2, 1) becomes 2 * 4 + 1 = 9 and (0, 3)
    // becomes 3. The data holds its own flat indices, so the values are the offsets.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<float>{9, 3}));
  }
  {
    // One index per tuple selects whole rows of a [3, 2, 2] tensor.
    auto data = countingTensor({3, 2, 2}, DataFormat_NCHW);
    auto indices = intTensor({2, 1}, {2, 0});
    // The shape is the number of tuples followed by the dimensions that the tuples leave open.
    auto out = shapedTensor({2, 2, 2}, DataFormat_NCHW);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {data.get(), indices.get()}, {out.get()}));
    ASSERT_EQ(run.run(), kNoError);
    // One row holds 2 * 2 = 4 elements, so index 2 starts at 8 and index 0 at 0, in the order of
    // the tuples.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  }
  // Tuples longer than the data's rank are refused.
  auto data = countingTensor({3, 4}, DataFormat_NCHW);
  auto indices = intTensor({1, 3}, {0, 0, 0});
  auto out = shapedTensor({1}, DataFormat_NCHW);
  Decomposition run(cpu);
  // A tuple of 3 indices has no third dimension to point into. All three are 0, so the refusal
  // rests on the length and not on a value out of range.
  EXPECT_FALSE(run.decompose(op.get(), {data.get(), indices.get()}, {out.get()}));
}

}  // namespace
}  // namespace Tavro::test
