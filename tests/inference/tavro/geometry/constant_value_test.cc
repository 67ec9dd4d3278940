// Shape, Rank, Size and PriorBox write their values at decomposition, with no command.
#include <cmath>

#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// Reads elementCount consecutive ints from the host pointer, which is right only for tensors
// without spare lanes; the outputs passed here are plain NHWC or NCHW ones.
std::vector<int> intValuesOf(const Tensor* t) {
  return std::vector<int>(t->host<int32_t>(), t->host<int32_t>() + TensorUtils::elementCount(t));
}

TEST(ConstantValueGeometry, ShapeRankAndSize) {
  CpuFixture cpu(1);
  const ElementType i32 = ElementType::of<int32_t>();
  auto packed = shapedTensor({1, 3, 4, 5}, DataFormat_NC4HW4);
  // The output's own layout decides the order of the reported extents: a packed [1, 3, 4, 5] reads
  // as 1, 4, 5, 3 for an NHWC output and as 1, 3, 4, 5 for an NCHW one.
  for (const DataFormat format : {DataFormat_NHWC, DataFormat_NCHW}) {
    Decomposition run(cpu);
    auto out = shapedTensor({4}, format, i32);
    ASSERT_TRUE(run.decompose(makeOp(OpType_Shape).get(), {packed.get()}, {out.get()}));
    EXPECT_TRUE(run.commands.command.empty());
    // With no command to fill the output later, its value has to be present when decompose returns
    // and the tensor has to be marked as constant.
    EXPECT_EQ(TensorUtils::getDescription(out.get())->usage, UsageConstant);
    EXPECT_EQ(intValuesOf(out.get()), format == DataFormat_NHWC ? (std::vector<int>{1, 4, 5, 3})
                                                                : (std::vector<int>{1, 3, 4, 5}));
  }
  Decomposition run(cpu);
  // A scalar has rank 0 and size 1, the product over no extents, while [2, 0] has size 2 * 0 = 0,
  // so zero and one elements must not be confused.
  auto scalar = shapedTensor({}, DataFormat_NCHW);
  auto emptyAxis = shapedTensor({2, 0}, DataFormat_NCHW);
  auto rank = shapedTensor({}, DataFormat_NCHW, i32);
  auto sizeOfScalar = shapedTensor({}, DataFormat_NCHW, i32);
  auto sizeOfEmpty = shapedTensor({}, DataFormat_NCHW, i32);
  ASSERT_TRUE(run.decompose(makeOp(OpType_Rank).get(), {scalar.get()}, {rank.get()}));
  ASSERT_TRUE(run.decompose(makeOp(OpType_Size).get(), {scalar.get()}, {sizeOfScalar.get()}));
  ASSERT_TRUE(run.decompose(makeOp(OpType_Size).get(), {emptyAxis.get()}, {sizeOfEmpty.get()}));
  EXPECT_EQ(rank->host<int32_t>()[0], 0);
  EXPECT_EQ(sizeOfScalar->host<int32_t>()[0], 1);
  EXPECT_EQ(sizeOfEmpty->host<int32_t>()[0], 0);
  // An output too small for the extents is refused.
  auto small = shapedTensor({2}, DataFormat_NCHW, i32);
  EXPECT_FALSE(run.decompose(makeOp(OpType_Shape).get(), {packed.get()}, {small.get()}));
}

TEST(ConstantValueGeometry, PriorBoxAgainstTheDefinition) {
  CpuFixture cpu(1);
  PriorBoxT param;
  param.minSizes = {30};
  param.maxSizes = {60};
  // Flip brings in the reciprocal of a ratio, but 0.5 is already the reciprocal of 2, so the list
  // must drop repeats or a cell would get more than four boxes.
  param.aspectRatios = {2, 0.5f};
  param.flip = true;
  param.clip = true;
  param.variances = {0.1f, 0.1f, 0.2f, 0.2f};
  param.offset = 0.5f;
  const OpBuffer op = makeOp(OpType_PriorBox, param);
  // R = [1, 2, 0.5]: per cell the min box, the max box and two ratio boxes.
  const int lw = 3, lh = 2, perCell = 4;
  // 3 * 2 * 4 boxes of four floats give 96 values; the output holds them in its first channel and
  // as many variances in its second.
  const int n = lw * lh * perCell * 4;
  Decomposition run(cpu);
  auto feature = shapedTensor({1, 8, lh, lw}, DataFormat_NCHW);
  // An image of 60 by 90 over 2 by 3 cells gives a step of 30 both ways, the factor in the centres
  // below.
  auto image = shapedTensor({1, 3, 60, 90}, DataFormat_NCHW);
  auto out = shapedTensor({1, 2, n, 1}, DataFormat_NCHW);
  ASSERT_TRUE(run.decompose(op.get(), {feature.get(), image.get()}, {out.get()}));
  EXPECT_TRUE(run.commands.command.empty());
  const float* v = out->host<float>();
  int index = 0;
  // Takes a centre and half extents in pixels, scales them by the image and clips to [0, 1]. The
  // first box, centre 15 and half 15, gives 0, 0, 1/3, 1/2. The index advances with each value, so
  // the calls must follow the output's box order.
  auto expectBox = [&](float cx, float cy, float hw, float hh) {
    const float box[4] = {(cx - hw) / 90, (cy - hh) / 60, (cx + hw) / 90, (cy + hh) / 60};
    for (float value : box) {
      EXPECT_NEAR(v[index], std::min(std::max(value, 0.0f), 1.0f), 1e-6) << index;
      ++index;
    }
  };
  for (int y = 0; y < lh; ++y) {
    for (int x = 0; x < lw; ++x) {
      const float cx = (x + 0.5f) * 30, cy = (y + 0.5f) * 30;
      expectBox(cx, cy, 15, 15);
      // The max box has side sqrt(30 * 60), about 42.4; in the first cell its left edge is 15 -
      // 21.2, which clips to 0.
      expectBox(cx, cy, std::sqrt(1800.0f) / 2, std::sqrt(1800.0f) / 2);
      expectBox(cx, cy, 30 * std::sqrt(2.0f) / 2, 30 / std::sqrt(2.0f) / 2);
      expectBox(cx, cy, 30 * std::sqrt(0.5f) / 2, 30 / std::sqrt(0.5f) / 2);
    }
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(v[n + i], param.variances[i % 4]) << i;
  // An output without room for the boxes is refused.
  auto small = shapedTensor({1, 2, 8, 1}, DataFormat_NCHW);
  EXPECT_FALSE(run.decompose(op.get(), {feature.get(), image.get()}, {small.get()}));
}

}  // namespace
}  // namespace Tavro::test
