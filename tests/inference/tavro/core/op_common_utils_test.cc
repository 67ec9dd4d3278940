/*
 * Checks static helpers against small shapes worked out by hand: turning an axis list into
 * reduction steps, row-major strides and indexes, which inputs an op needs the content of, and
 * which input decides the quantisation. The reduction test supplies the axes in two ways, first
 * inside a serialised op and then, with a null op, as a second input tensor. Views take part too,
 * since their quantisation comes from the tensor they read.
 */
#include "inference/tavro/core/op_common_utils.h"

#include <gtest/gtest.h>

#include <memory>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// A Reduction op over the given axes, kept alive with its buffer.
struct ReductionOp {
  explicit ReductionOp(std::vector<int> axes) {
    auto param = CreateReductionParam(builder, 0, builder.CreateVector(axes));
    builder.Finish(
        CreateOp(builder, OpType_Reduction, 0, 0, 0, OpParameter_ReductionParam, param.Union()));
  }
  const Op* get() const { return flatbuffers::GetRoot<Op>(builder.GetBufferPointer()); }
  flatbuffers::FlatBufferBuilder builder;
};

TEST(OpCommonUtils, ReduceStepsFromTheAxisList) {
  std::unique_ptr<Tensor> input(
      Tensor::createWithShape({2, 3, 4}, ElementType::of<float>(), Tensor::kChannelLast));
  // A step holds the count of elements outside, the extent reduced and the count inside.
  // Neighbouring axes merge, so {1, 2} of 2 x 3 x 4 gives {2, 3 * 4, 1}. Axes apart give steps in
  // turn, each on the shape the last one left: {0, 2} gives {1, 2, 12}, then {3, 4, 1} because
  // axis 0 is now 1. An empty list reduces all 24 elements.
  const struct {
    std::vector<int> axes;
    std::vector<ReduceStep> steps;
  } cases[] = {
      {{1, 2}, {{2, 12, 1}}}, {{0, 2}, {{1, 2, 12}, {3, 4, 1}}},
      {{-1}, {{6, 4, 1}}},    {{}, {{1, 24, 1}}},
      {{3}, {{1, 1, 24}}},    {{-7, 1}, {{2, 3, 4}}},  // an axis before the first is left out
      {{1, 1}, {{2, 3, 4}}},                           // the repeat reduces an extent already 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.axes));
    const ReductionOp op(c.axes);
    EXPECT_EQ(OpCommonUtils::computeReduceDims({input.get()}, op.get()), c.steps);
  }

  std::unique_ptr<Tensor> ones(
      Tensor::createWithShape({2, 1, 4}, ElementType::of<float>(), Tensor::kChannelLast));
  // The reduced extent is already 1, so the outer 2 and the inner 4 fold into a single step over 8
  // elements.
  const ReductionOp overOne({1});
  EXPECT_EQ(OpCommonUtils::computeReduceDims({ones.get()}, overOne.get()),
            (std::vector<ReduceStep>{{1, 1, 8}}));

  int32_t axes[] = {0, 1};
  std::unique_ptr<Tensor> list(Tensor::create<int32_t>({2}, axes));
  EXPECT_EQ(OpCommonUtils::computeReduceDims({input.get(), list.get()}, nullptr),
            (std::vector<ReduceStep>{{1, 6, 4}}));
  // This axis list is made from a shape alone, with no values given; the result is then no steps,
  // not the full reduction that an empty list means.
  std::unique_ptr<Tensor> unread(Tensor::createWithShape({2}, ElementType::of<int32_t>()));
  EXPECT_TRUE(OpCommonUtils::computeReduceDims({input.get(), unread.get()}, nullptr).empty());
}

TEST(OpCommonUtils, RowMajorIndexes) {
  const int shape[] = {2, 3, 4};
  int strides[3];
  EXPECT_EQ(OpCommonUtils::computeStride(strides, shape, 3), 24);
  EXPECT_EQ((std::vector<int>(strides, strides + 3)), (std::vector<int>{12, 4, 1}));
  int coordinates[3];
  // 17 / 12 is 1 with 5 left, and 5 / 4 is 1 with 1 left.
  OpCommonUtils::unravelIndex(coordinates, strides, 3, 17);
  EXPECT_EQ((std::vector<int>(coordinates, coordinates + 3)), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(OpCommonUtils::computeStride(strides, shape, 0), 1);
}

TEST(OpCommonUtils, InputsReadOnlyForTheirShape) {
  EXPECT_TRUE(OpCommonUtils::opNeedContent(OpType_Reshape, 0));
  EXPECT_FALSE(OpCommonUtils::opNeedContent(OpType_Reshape, 1));
  for (int type : {OpType_Crop, OpType_Interp, OpType_Reduction, OpType_Resize}) {
    EXPECT_FALSE(OpCommonUtils::opNeedContent(type, 1)) << type;
    EXPECT_TRUE(OpCommonUtils::opNeedContent(type, 2)) << type;
  }
  for (int type : {OpType_Const, OpType_PriorBox, OpType_Shape, OpType_Rank, OpType_Size,
                   OpType_ZerosLike, OpType_ZeroGrad}) {
    EXPECT_FALSE(OpCommonUtils::opNeedContent(type, 0)) << type;
  }
  EXPECT_TRUE(OpCommonUtils::opNeedContent(OpType_BinaryOp, 1));
}

TEST(OpCommonUtils, QuantisationOfTheFirstQuantisedInput) {
  Tensor plain(4);
  Tensor quantised(4);
  TensorUtils::getDescription(&quantised)->quantAttr = std::make_shared<QuantAttr>();
  TensorUtils::getDescription(&quantised)->quantAttr->type = DataType_UINT8;
  EXPECT_EQ(OpCommonUtils::getQuantInfo({&plain}), (std::pair<bool, int>{false, DataType_FLOAT}));
  EXPECT_EQ(OpCommonUtils::getQuantInfo({&plain, &quantised}),
            (std::pair<bool, int>{true, DataType_UINT8}));

  // The view has no quantisation of its own; the answer comes from the origin of its first region,
  // which must outlive the lookup.
  Tensor view(4);
  TensorDescription* description = TensorUtils::getDescription(&view);
  description->memoryType = MemoryVirtual;
  description->regions.resize(1);
  description->regions[0].origin = &quantised;
  EXPECT_EQ(OpCommonUtils::getQuantInfo({&view}), (std::pair<bool, int>{true, DataType_UINT8}));
}

}  // namespace
}  // namespace Tavro
