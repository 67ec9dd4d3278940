#include "inference/tavro/shape/size_computer.h"

#include <gtest/gtest.h>

#include "inference/tavro/shape/plugin_shape.h"
#include "inference/tavro/shape/shape_test_support.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

// Every registered type with the inputs whose values its rule reads. The tensor-array rules are
// registered with their executions.
const struct {
  OpType type;
  std::vector<int> content;
} kRegistrations[] = {
    {OpType_Concat, {}},
    {OpType_Convolution, {}},
    {OpType_Pooling, {}},
    {OpType_InnerProduct, {}},
    {OpType_Eltwise, {}},
    {OpType_ConvolutionDepthwise, {}},
    {OpType_ArgMax, {}},
    {OpType_Reshape, {1}},
    {OpType_BinaryOp, {}},
    {OpType_Deconvolution, {}},
    {OpType_Crop, {}},
    {OpType_DetectionOutput, {}},
    {OpType_Unique, {0}},
    {OpType_ExpandDims, {1}},
    {OpType_Flatten, {}},
    {OpType_Interp, {1}},
    {OpType_LSTM, {}},
    {OpType_Padding, {1}},
    {OpType_Permute, {}},
    {OpType_PriorBox, {}},
    {OpType_Proposal, {}},
    {OpType_Reduction, {1}},
    {OpType_ROIPooling, {}},
    {OpType_Slice, {}},
    {OpType_Segment, {1}},
    {OpType_Squeeze, {}},
    {OpType_Tile, {1}},
    {OpType_SpatialProduct, {}},
    {OpType_DeconvolutionDepthwise, {}},
    {OpType_Resize, {}},
    {OpType_AsString, {}},
    {OpType_Cast, {}},
    {OpType_StridedSlice, {1, 2, 3}},
    {OpType_ReduceJoin, {1}},
    {OpType_Pack, {}},
    {OpType_SpaceToBatchND, {1, 2}},
    {OpType_BatchToSpaceND, {1, 2}},
    {OpType_Shape, {}},
    {OpType_TfQuantizedConv2D, {}},
    {OpType_Dequantize, {}},
    {OpType_Gather, {}},
    {OpType_GatherV2, {2}},
    {OpType_QuantizedMaxPool, {}},
    {OpType_QuantizedReshape, {1}},
    {OpType_TopKV2, {1}},
    {OpType_QuantizedAvgPool, {}},
    {OpType_CropAndResize, {3}},
    {OpType_Fill, {0}},
    {OpType_NonMaxSuppressionV2, {2, 3}},
    {OpType_Range, {0, 1, 2}},
    {OpType_Rank, {}},
    {OpType_Size, {}},
    {OpType_Transpose, {1}},
    {OpType_SliceTf, {1, 2}},
    {OpType_Unpack, {}},
    {OpType_Where, {0}},
    {OpType_MatMul, {}},
    {OpType_QuantizedDepthwiseConv2D, {}},
    {OpType_QuantizedConcat, {}},
    {OpType_Moments, {}},
    {OpType_RNNSequenceGRU, {}},
    {OpType_BatchMatMul, {}},
    {OpType_DepthToSpace, {}},
    {OpType_SpaceToDepth, {}},
    {OpType_Unsqueeze, {}},
    {OpType_CosineSimilarity, {2}},
    {OpType_Convolution3D, {}},
    {OpType_Pooling3D, {}},
    {OpType_Dilation2D, {}},
    {OpType_GatherND, {}},
    {OpType_DetectionPostProcess, {}},
    {OpType_ScatterNd, {2}},
    {OpType_OneHot, {1}},
    {OpType_BroadcastTo, {1}},
    {OpType_UnravelIndex, {}},
    {OpType_ConvertTensor, {}},
    {OpType_LinSpace, {2}},
    {OpType_ArgMin, {}},
    {OpType_RandomUniform, {0}},
    {OpType_LSTMBlockCell, {}},
    {OpType_Plugin, {}},
    {OpType_Conv2DBackPropFilter, {}},
    {OpType_Select, {}},
    {OpType_SetDiff1D, {0, 1}},
    {OpType_DepthwiseConvInt8, {}},
    {OpType_Int8ToFloat, {}},
    {OpType_FloatToInt8, {}},
    {OpType_PoolInt8, {}},
    {OpType_ConvInt8, {}},
    {OpType_GridSample, {}},
};

TEST(ShapeRegistry, EveryTypeHasItsRuleAndContentInputs) {
  const SizeComputerRegistry* registry = SizeComputerRegistry::get();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(std::size(kRegistrations), 90u);
  for (const auto& r : kRegistrations) {
    SCOPED_TRACE(EnumNameOpType(r.type));
    ASSERT_NE(registry->search(r.type), nullptr);
    EXPECT_EQ(registry->search(r.type)->contentInputIndexes, r.content);
    const OpBuffer op = makeOp(r.type);
    EXPECT_EQ(SizeComputer::needInputContent(op.get(), 1), r.content);
  }
  EXPECT_EQ(registry->search(OpType_ReLU), nullptr);
  EXPECT_EQ(registry->search(OpType_While), nullptr);
}

TEST(ShapeRegistry, FirstRegistrationOfATypeWins) {
  struct Other : SizeComputer {
    bool onComputeSize(const Op*, const std::vector<Tensor*>&,
                       const std::vector<Tensor*>&) const override {
      return false;
    }
  };
  SizeComputerRegistry* registry = SizeComputerRegistry::get();
  const SizeComputer* before = registry->search(OpType_Concat);
  static Other other;
  registry->insert(&other, OpType_Concat);
  EXPECT_EQ(registry->search(OpType_Concat), before);
  SizeComputerRegistry::init();  // a second call changes nothing
  EXPECT_EQ(registry->search(OpType_Concat), before);
}

TEST(ShapeInference, FrameworkStepsBeforeAndWithoutARule) {
  TensorSet t;
  Tensor* in = t.shape({2, 3, 4}, DataFormat_NHWC, ElementType::of<int8_t>());
  Tensor* out = t.out();
  // Without a rule, one output copies the input's shape, type and format.
  const OpBuffer relu = makeOp(OpType_ReLU, "r");
  ASSERT_TRUE(SizeComputer::computeOutputSize(relu.get(), {in}, {out}));
  EXPECT_EQ(extentsOf(out), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(out->getType(), ElementType::of<int8_t>());
  EXPECT_EQ(formatOf(out), DataFormat_NHWC);
  EXPECT_TRUE(SizeComputer::computeOutputSize(relu.get(), {in}, {in}));
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeOutputSize(relu.get(), {in}, {out, t.out()}));
  EXPECT_EQ(log.Said("Tavro"), "Can't compute size for 5, name=r\n");
  // A negative extent fails even where the rule would accept it; control flow has no rule.
  Tensor* open = t.shape({-1, 3});
  EXPECT_FALSE(SizeComputer::computeOutputSize(relu.get(), {open}, {out}));
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Eltwise).get(), {open}, {out}));
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_While).get(), {in}, {out}));
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_If).get(), {in}, {out}));
}

TEST(ShapeInference, ContentInputsOfSqueezeAndDeconvolution) {
  const OpBuffer squeeze = makeOp(OpType_Squeeze);
  EXPECT_TRUE(SizeComputer::needInputContent(squeeze.get(), 1).empty());
  EXPECT_EQ(SizeComputer::needInputContent(squeeze.get(), 2), (std::vector<int>{1}));
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  conv.common->hasOutputShape = true;
  const OpBuffer deconv = makeOp(OpType_Deconvolution, conv);
  EXPECT_EQ(SizeComputer::needInputContent(deconv.get(), 3), (std::vector<int>{2}));
  const OpBuffer depthwise = makeOp(OpType_DeconvolutionDepthwise, conv);
  EXPECT_TRUE(SizeComputer::needInputContent(depthwise.get(), 3).empty());
  EXPECT_TRUE(SizeComputer::needInputContent(nullptr, 3).empty());
}

TEST(ShapeInference, BroadcastAlignsAtTheLastDimension) {
  TensorSet t;
  Tensor* out = t.out();
  ASSERT_TRUE(
      SizeComputer::computeBroadCastDims(nullptr, {t.shape({2, 1, 3}), t.shape({4, 1})}, {out}));
  EXPECT_EQ(extentsOf(out), (std::vector<int>{2, 4, 3}));
  ASSERT_TRUE(
      SizeComputer::computeBroadCastDims(nullptr, {t.shape({5}), t.shape({1, 3, 1})}, {out}));
  EXPECT_EQ(extentsOf(out), (std::vector<int>{1, 3, 5}));
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_FALSE(SizeComputer::computeBroadCastDims(nullptr, {t.shape({2, 3}), t.shape({4})}, {out}));
  EXPECT_EQ(log.Said("Tavro"), "Broad cast error, dim1 = 4, dim2 = 3\n");
}

TEST(ShapeInference, CostsInMillionsOfElements) {
  TensorSet t;
  Tensor* big = t.shape({1024, 1024});
  // Default: the outputs' elements.
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(makeOp(OpType_ReLU).get(), {big}, {big, big}), 2.0f);
  // Element-wise operators count one pass per extra input.
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(makeOp(OpType_Eltwise).get(), {big, big, big}, {big}),
                  2.0f);
  // A loop: its commands' sizes times the loop count.
  LoopParamT loop;
  loop.loopCount = 3;
  for (int i = 0; i < 2; ++i) {
    auto command = std::make_unique<RegionCommandT>();
    command->size = {2, 512, 1024};
    loop.commands.push_back(std::move(command));
  }
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(makeOp(OpType_While, loop).get(), {big}, {big}), 6.0f);
  loop.loopCount = 0;
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(makeOp(OpType_While, loop).get(), {big}, {big}), 0.0f);
  // A resize costs four reads per output element.
  ResizeParamT resize;
  resize.xScale = resize.yScale = 2.0f;
  Tensor* out = t.out();
  const OpBuffer op = makeOp(OpType_Resize, resize);
  ASSERT_TRUE(SizeComputer::computeOutputSize(op.get(), {t.shape({1, 8, 4, 4})}, {out}));
  EXPECT_EQ(extentsOf(out), (std::vector<int>{1, 8, 8, 8}));
  EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.get(), {}, {out}), 4.0f * 512 / (1 << 20));
}

class Doubler : public plugin::ShapeKernel {
 public:
  bool compute(plugin::ShapeContext* context) override {
    const Attribute* factor = context->attribute("factor");
    if (factor == nullptr || context->inputs().empty()) return false;
    Tensor* out = context->outputs()[0];
    TensorUtils::copyShape(context->inputs()[0], out, true);
    out->setLength(0, context->inputs()[0]->length(0) * factor->intValue());
    return true;
  }
};

TEST(ShapeInference, PluginKernelsComeFromTheirRegistry) {
  // The registry is process-wide: register once, so that a repeated run sees the same entry.
  static const bool added =
      plugin::ShapeKernelRegistry::add("doubler", [] { return std::make_unique<Doubler>(); });
  ASSERT_TRUE(added);
  EXPECT_FALSE(plugin::ShapeKernelRegistry::add("doubler", nullptr));
  TensorSet t;
  Tensor* out = t.out();
  PluginT plugin;
  plugin.type = "doubler";
  for (int value : {2, 7}) {  // a repeated name keeps its first attribute
    auto attribute = std::make_unique<AttributeT>();
    attribute->name = "factor";
    attribute->intValue = value;
    plugin.attributes.push_back(std::move(attribute));
  }
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Plugin, plugin).get(),
                                              {t.shape({3, 5})}, {out}));
  EXPECT_EQ(extentsOf(out), (std::vector<int>{6, 5}));
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  plugin.attributes.clear();
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Plugin, plugin).get(),
                                               {t.shape({3, 5})}, {out}));
  EXPECT_EQ(log.Said("Tavro"), "Plugin op infer shape failed with false returned.\n");
  log.Clear();
  plugin.type = "absent";
  EXPECT_FALSE(SizeComputer::computeOutputSize(makeOp(OpType_Plugin, plugin).get(),
                                               {t.shape({3, 5})}, {out}));
  EXPECT_EQ(log.Said("Tavro"),
            "Factory has not been registered for name absent.\nCheck failed: nullptr != "
            "kernel.get() ==> \"Shape inference kernel has not been registered for plugin op.\"\n");
}

}  // namespace
}  // namespace Tavro::test
