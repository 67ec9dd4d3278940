// Fill-like outputs, transposes and the im2col unfolding, run on the CPU backend against index
// formulas.
#include "inference/tavro/geometry/convolution_geometry_utils.h"
#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// order[i] names the input axis that becomes output axis i. Transpose takes the same list as a
// second input tensor instead, so tests of that operator fill an int32 tensor.
OpBuffer permuteOp(std::vector<int> order) {
  PermuteParamT param;
  param.order = std::move(order);
  return makeOp(OpType_Permute, param);
}

TEST(FillGeometry, FillsEveryShapeAndZerosLikeReadsZero) {
  CpuFixture cpu(1);
  const OpBuffer fill = makeOp(OpType_Fill);
  for (const auto& shape : {std::vector<int>{2, 3}, std::vector<int>{}, std::vector<int>{1}}) {
    Decomposition run(cpu);
    // The dims values are left unset: the result is judged against the shape that the output
    // tensor already carries.
    auto dims = hostTensor({1}, DataFormat_NCHW, ElementType::of<int32_t>());
    auto value = countingTensor({1}, DataFormat_NCHW, 7.5f);
    auto output = shapedTensor(shape, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(fill.get(), {dims.get(), value.get()}, {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const int count = TensorUtils::elementCount(output.get());
    for (int i = 0; i < count; ++i) ASSERT_EQ(output->host<float>()[i], 7.5f) << i;
  }
  {
    Decomposition run(cpu);
    // Counts up from 3, so no input element is zero and a plain copy of the input would fail the
    // check.
    auto input = countingTensor({4}, DataFormat_NCHW, 3.0f);
    auto output = shapedTensor({4}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(makeOp(OpType_ZerosLike).get(), {input.get()}, {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(output->host<float>()[i], 0.0f) << i;
  }
}

TEST(TransposeGeometry, GroupsAxesIntoFewRegions) {
  CpuFixture cpu(1);
  struct Case {
    std::vector<int> shape, order;
    // Number of regions expected in the description of the output tensor.
    size_t regions;
  };
  // A region has three sizes, which sets the counts. In the first case the unit axis drops out and
  // axes 0 and 1 stay in order, so one region is enough. Three reversed axes fill one region
  // exactly. With five reversed axes nothing can merge, so two of them are spelled out as separate
  // regions, 2 * 3 = 6. A shape of ones still needs one region, not zero.
  const std::vector<Case> cases = {
      {{2, 3, 1}, {2, 0, 1}, 1},
      {{2, 3, 4}, {2, 1, 0}, 1},
      {{2, 3, 2, 3, 2}, {4, 3, 2, 1, 0}, 6},
      {{1, 1, 1}, {2, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    Decomposition run(cpu);
    auto input = countingTensor(c.shape, DataFormat_NCHW);
    std::vector<int> outShape;
    for (int axis : c.order) outShape.push_back(c.shape[axis]);
    auto output = shapedTensor(outShape, DataFormat_NCHW);
    CommandBuffer buffer;
    const OpBuffer permute = permuteOp(c.order);
    // Calls the geometry computer directly and runs nothing, since the regions it writes into the
    // output's description are all that is checked.
    ASSERT_TRUE(GeometryComputer::search(OpType_Permute, 2)
                    ->compute(permute.get(), {input.get()}, {output.get()}, run.context, buffer));
    EXPECT_EQ(TensorUtils::getDescription(output.get())->regions.size(), c.regions);
  }
  // [2, 3, 4] reversed: sizes {4, 3, 2}, source strides {1, 4, 12}.
  auto input = countingTensor({2, 3, 4}, DataFormat_NCHW);
  auto output = shapedTensor({4, 3, 2}, DataFormat_NCHW);
  CpuFixture other(1);
  Decomposition run(other);
  CommandBuffer buffer;
  const OpBuffer permute = permuteOp({2, 1, 0});
  ASSERT_TRUE(GeometryComputer::search(OpType_Permute, 2)
                  ->compute(permute.get(), {input.get()}, {output.get()}, run.context, buffer));
  const Region& r = TensorUtils::getDescription(output.get())->regions[0];
  EXPECT_EQ(std::vector<int>(r.size, r.size + 3), (std::vector<int>{4, 3, 2}));
  // The input strides are {12, 4, 1}, and reversing the axes reverses them. Output element (1, 2,
  // 0) therefore reads offset 1 * 1 + 2 * 4 = 9 and, with the dense output strides checked next,
  // is written at 1 * 6 + 2 * 2 = 10.
  EXPECT_EQ(std::vector<int>(r.src.stride, r.src.stride + 3), (std::vector<int>{1, 4, 12}));
  EXPECT_EQ(std::vector<int>(r.dst.stride, r.dst.stride + 3), (std::vector<int>{6, 2, 1}));
}

// Random permutations of ranks 1 to 6, with unit extents, through Transpose and Permute.
TEST(TransposeGeometry, RandomPermutationsAgainstTheIndexFormula) {
  CpuFixture cpu(2);
  // The fixed seed makes each run produce the same shapes and orders, so a trial number in a
  // failure can be reproduced. Unsigned arithmetic wraps by definition, and the result is taken
  // from the upper bits because the low bits of such a generator repeat quickly. The bound must be
  // positive.
  uint32_t state = 12345;
  auto next = [&state](int bound) {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % static_cast<uint32_t>(bound));
  };
  for (int trial = 0; trial < 60; ++trial) {
    const int rank = 1 + trial % 6;
    std::vector<int> shape(rank);
    // Extents run from 1 to 4, so the largest tensor has 4^6 = 4096 elements and its counting
    // values stay exact in float.
    for (int& extent : shape) extent = 1 + next(4);
    std::vector<int> order(rank);
    for (int i = 0; i < rank; ++i) order[i] = i;
    // Shuffles from the back, swapping each slot with one at or before it, so order remains a
    // permutation of all axes.
    for (int i = rank - 1; i > 0; --i) std::swap(order[i], order[next(i + 1)]);
    std::vector<int> outShape;
    for (int axis : order) outShape.push_back(shape[axis]);
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    Decomposition run(cpu);
    auto input = countingTensor(shape, DataFormat_NCHW);
    auto output = shapedTensor(outShape, DataFormat_NCHW);
    if (trial % 2 == 0) {
      ASSERT_TRUE(run.decompose(permuteOp(order).get(), {input.get()}, {output.get()}));
    } else {
      auto perm = hostTensor({rank}, DataFormat_NCHW, ElementType::of<int32_t>());
      std::copy(order.begin(), order.end(), perm->host<int32_t>());
      ASSERT_TRUE(
          run.decompose(makeOp(OpType_Transpose).get(), {input.get(), perm.get()}, {output.get()}));
    }
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> inStrides = logicalStrides(shape);
    const std::vector<int> outStrides = logicalStrides(outShape);
    const int count = TensorUtils::elementCount(output.get());
    for (int i = 0; i < count; ++i) {
      // Splits the flat output index into coordinates and weighs each with the stride of the input
      // axis it came from. For shape {2, 3} and order {1, 0}, i = 3 is output (1, 1), which gives
      // 1 * 1 + 1 * 3 = 4. The counting input holds its own flat index, so source is also the
      // expected value.
      int source = 0;
      for (int j = 0; j < rank; ++j)
        source += i / outStrides[j] % outShape[j] * inStrides[order[j]];
      ASSERT_EQ(output->host<float>()[i], static_cast<float>(source)) << i;
    }
  }
}

TEST(TransposeGeometry, MalformedPermutationsFail) {
  CpuFixture cpu(1);
  auto input = countingTensor({2, 3, 4}, DataFormat_NCHW);
  auto output = shapedTensor({4, 3, 2}, DataFormat_NCHW);
  // In turn: too few axes, an axis past the rank, a repeated axis and a negative one. Negative
  // axes are refused, not counted from the end. Each list goes through both operators, since one
  // reads it from its parameter and the other from a tensor.
  for (const auto& order : {std::vector<int>{2, 1}, std::vector<int>{2, 1, 3},
                            std::vector<int>{0, 0, 1}, std::vector<int>{-1, 1, 0}}) {
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(permuteOp(order).get(), {input.get()}, {output.get()}));
    auto perm =
        hostTensor({static_cast<int>(order.size())}, DataFormat_NCHW, ElementType::of<int32_t>());
    std::copy(order.begin(), order.end(), perm->host<int32_t>());
    EXPECT_FALSE(
        run.decompose(makeOp(OpType_Transpose).get(), {input.get(), perm.get()}, {output.get()}));
  }
  // A permutation without host memory.
  Decomposition run(cpu);
  auto empty = shapedTensor({3}, DataFormat_NCHW, ElementType::of<int32_t>());
  EXPECT_FALSE(
      run.decompose(makeOp(OpType_Transpose).get(), {input.get(), empty.get()}, {output.get()}));
}

// The column matrix against the definition: row (c, ky, kx), column (n, oy, ox) reads the image
// at (n, c, oy*sy + ky*dy - py, ox*sx + kx*dx - px), or the pad value (zero without one).
TEST(ConvolutionGeometryUtils, Im2ColAgainstTheDefinition) {
  CpuFixture cpu(2);
  struct Case {
    int c, n, iy, ix, ky, kx, sy, sx, dy, dx, py, px;
    bool padValue;
  };
  const std::vector<Case> cases = {
      {2, 1, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, false},
      {2, 1, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, true},
      {3, 2, 5, 6, 3, 2, 2, 3, 1, 2, 1, 2, false},
      {1, 2, 5, 4, 2, 3, 2, 1, 2, 1, 0, 1, true},
      // Kernel positions wholly outside the image.
      {1, 1, 2, 2, 5, 5, 1, 1, 1, 1, 3, 3, true},
      {1, 1, 2, 2, 5, 5, 1, 1, 1, 1, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "kernel " << c.ky << "x" << c.kx << " pad " << c.py << " value " << c.padValue);
    // Windows that fit along each side, where the division drops a last partial step. In the third
    // case the height gives (5 + 2 - 3) / 2 + 1 = 3, and the width, with a dilated kernel spanning
    // 3, gives (6 + 4 - 3) / 3 + 1 = 3.
    const int oy = (c.iy + 2 * c.py - (c.dy * (c.ky - 1) + 1)) / c.sy + 1;
    const int ox = (c.ix + 2 * c.px - (c.dx * (c.kx - 1) + 1)) / c.sx + 1;
    Decomposition run(cpu);
    // Pixels count up from 1 and the pad value is -3, so neither a zero nor a pad value can be
    // mistaken for a pixel.
    auto image = countingTensor({c.n, c.c, c.iy, c.ix}, DataFormat_NCHW, 1.0f);
    auto pad = countingTensor({1}, DataFormat_NCHW, -3.0f);
    auto column = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
    // The column starts with rank 4 and must come back as a matrix, as the checks below demand.
    // Sizes, strides and dilations are passed with y before x, but the pad pair has x first.
    ASSERT_TRUE(ConvolutionGeometryUtils::makeIm2Col(
        column.get(), image.get(), c.c, c.ky, c.kx, c.n, oy, ox, c.iy, c.ix, c.sy, c.sx, c.dy, c.dx,
        {c.px, c.py}, 0, c.padValue ? pad.get() : nullptr));
    ASSERT_EQ(column->dimensions(), 2);
    ASSERT_EQ(column->length(0), c.c * c.ky * c.kx);
    ASSERT_EQ(column->length(1), c.n * oy * ox);
    // Adds the work that fills the column to run.commands, so it has to come before run.run(), and
    // the host values may be read only after both.
    run.context.materializeRecursive(column.get(), run.commands);
    ASSERT_EQ(run.run(), kNoError);
    const float outside = c.padValue ? -3.0f : 0.0f;
    const int columns = c.n * oy * ox;
    for (int ch = 0; ch < c.c; ++ch) {
      for (int ky = 0; ky < c.ky; ++ky) {
        for (int kx = 0; kx < c.kx; ++kx) {
          for (int n = 0; n < c.n; ++n) {
            for (int y = 0; y < oy; ++y) {
              for (int x = 0; x < ox; ++x) {
                const int iy = y * c.sy + ky * c.dy - c.py;
                const int ix = x * c.sx + kx * c.dx - c.px;
                const bool inside = iy >= 0 && iy < c.iy && ix >= 0 && ix < c.ix;
                // In the third case, channel 1 of image 0 with ky = kx = 1 and y = x = 1 reads iy
                // = 2, ix = 3. Its flat index is ((0 + 1) * 5 + 2) * 6 + 3 = 45, so 46 is
                // expected, at row 9 and column 4 of 18.
                const float expected =
                    inside ? 1.0f + static_cast<float>(((n * c.c + ch) * c.iy + iy) * c.ix + ix)
                           : outside;
                const int row = (ch * c.ky + ky) * c.kx + kx;
                ASSERT_EQ(column->host<float>()[row * columns + (n * oy + y) * ox + x], expected)
                    << row << " " << n << " " << y << " " << x;
              }
            }
          }
        }
      }
    }
  }
  auto image = countingTensor({1, 1, 4, 4}, DataFormat_NCHW);
  auto column = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
  // The height stride is 0 here and the width stride is 0 in the 3D call below. The output sizes
  // would suit a stride of 1, so the zero alone must cause the refusal.
  EXPECT_FALSE(ConvolutionGeometryUtils::makeIm2Col(column.get(), image.get(), 1, 3, 3, 1, 2, 2, 4,
                                                    4, 0, 1, 1, 1, {0, 0}, 0, nullptr));
  EXPECT_FALSE(ConvolutionGeometryUtils::makeIm2Col3D(column.get(), image.get(), 1, 1, 3, 3, 1, 1,
                                                      2, 2, 1, 4, 4, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0));
}

TEST(ConvolutionGeometryUtils, Im2Col3DAgainstTheDefinition) {
  CpuFixture cpu(1);
  const int c = 2, n = 2, id = 3, iy = 4, ix = 3, kd = 2, ky = 3, kx = 2;
  const int sd = 1, sy = 2, sx = 1, pd = 1, py = 1, px = 0;
  // Dilation is 1 on each axis, so the kernel size is its span. The extents come to od = 4, oy = 2
  // and ox = 2, which makes a matrix of 24 rows and 2 * 4 * 2 * 2 = 32 columns.
  const int od = (id + 2 * pd - kd) / sd + 1, oy = (iy + 2 * py - ky) / sy + 1,
            ox = (ix + 2 * px - kx) / sx + 1;
  Decomposition run(cpu);
  auto image = countingTensor({n, c, id, iy, ix}, DataFormat_NCHW, 1.0f);
  auto column = std::make_unique<Tensor>(4, Tensor::kChannelFirst);
  ASSERT_TRUE(ConvolutionGeometryUtils::makeIm2Col3D(column.get(), image.get(), c, kd, ky, kx, n,
                                                     od, oy, ox, id, iy, ix, sd, sy, sx, 1, 1, 1,
                                                     pd, py, px, 0));
  run.context.materializeRecursive(column.get(), run.commands);
  ASSERT_EQ(run.run(), kNoError);
  const int columns = n * od * oy * ox;
  for (int row = 0; row < c * kd * ky * kx; ++row) {
    // Undoes the row order channel, depth, height, width. Row 17 is channel 1 with pz = 0, py2 = 2
    // and px2 = 1.
    const int ch = row / (kd * ky * kx), pz = row / (ky * kx) % kd, py2 = row / kx % ky,
              px2 = row % kx;
    for (int col = 0; col < columns; ++col) {
      // Undoes the column order batch, depth, height, width. Column 21 is b = 1, z = 1, y = 0, x =
      // 1. Together with row 17 it reads zz = 0, yy = 1, xx = 2, whose flat index is 113, so the
      // expected value is 114.
      const int b = col / (od * oy * ox), z = col / (oy * ox) % od, y = col / ox % oy, x = col % ox;
      const int zz = z * sd + pz - pd, yy = y * sy + py2 - py, xx = x * sx + px2 - px;
      const bool inside = zz >= 0 && zz < id && yy >= 0 && yy < iy && xx >= 0 && xx < ix;
      const float expected =
          inside ? 1.0f + static_cast<float>((((b * c + ch) * id + zz) * iy + yy) * ix + xx) : 0.0f;
      ASSERT_EQ(column->host<float>()[row * columns + col], expected) << row << " " << col;
    }
  }
}

TEST(ConvolutionGeometryUtils, PackedLayoutConvertsAroundOneCommand) {
  CpuFixture cpu(1);
  // Declared outside the loop because the command keeps a pointer to this very op, as the check on
  // command.op shows, so the buffer must not outlive it.
  const OpBuffer conv = makeOp(OpType_Convolution);
  for (const DataFormat format : {DataFormat_NHWC, DataFormat_NC4HW4}) {
    Decomposition run(cpu);
    auto input = shapedTensor({1, 2, 2, 3}, format);
    auto output = shapedTensor({1, 2, 2, 3}, format);
    CommandBuffer buffer;
    ASSERT_TRUE(ConvolutionGeometryUtils::computeWithPackedLayout(
        conv.get(), {input.get()}, {output.get()}, run.context, buffer));
    ASSERT_EQ(buffer.command.size(), 1u);
    const Command& command = buffer.command[0];
    EXPECT_EQ(command.op, conv.get());
    const bool converted = format != DataFormat_NC4HW4;
    EXPECT_EQ(buffer.extras.size(), converted ? 2u : 0u);
    EXPECT_EQ(command.inputs[0] == input.get(), !converted);
    EXPECT_EQ(command.outputs[0] == output.get(), !converted);
    if (converted) {
      EXPECT_EQ(TensorUtils::getDescription(command.inputs[0])->format, DataFormat_NC4HW4);
      const auto& regions = TensorUtils::getDescription(output.get())->regions;
      ASSERT_EQ(regions.size(), 1u);
      // The caller's output is filled from the command's packed result through a single region,
      // which is the conversion back to NHWC.
      EXPECT_EQ(regions[0].origin, command.outputs[0]);
    }
  }
}

}  // namespace
}  // namespace Tavro::test
