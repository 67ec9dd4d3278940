// Rules of index, size, detection, resampling, reduction, indexing and generator operators
// against their definitions, including those that read input values.

#include <gtest/gtest.h>

#include "inference/tavro/shape/shape_test_support.h"

namespace Tavro::test {
namespace {

using Extents = std::vector<int>;

// Runs the rule and returns output `which`'s extents; an empty list with a failure.
template <typename... Param>
Extents shapeOf(OpType type, std::vector<Tensor*> inputs, TensorSet& t, int outputs = 1,
                int which = 0, Tensor** result = nullptr, Param... param) {
  std::vector<Tensor*> outs;
  for (int i = 0; i < outputs; ++i) outs.push_back(t.out());
  const OpBuffer op = [&] {
    if constexpr (sizeof...(Param) == 0) {
      return makeOp(type);
    } else {
      return makeOp(type, param...);
    }
  }();
  EXPECT_TRUE(SizeComputer::computeOutputSize(op.get(), inputs, outs));
  if (result != nullptr) *result = outs[which];
  return extentsOf(outs[which]);
}

TEST(IndexRules, RangeShapeRankOneHotAndSelect) {
  TensorSet t;
  Tensor* out = nullptr;
  EXPECT_EQ(shapeOf(OpType_Range, {t.floats({0}), t.floats({1}), t.floats({0.3f})}, t, 1, 0, &out),
            (Extents{4}));
  EXPECT_EQ(out->getType(), ElementType::of<float>());
  EXPECT_EQ(shapeOf(OpType_Range, {t.ints({5}), t.ints({1}), t.ints({-2})}, t, 1, 0, &out),
            (Extents{2}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  EXPECT_EQ(shapeOf(OpType_Range, {t.ints({3}), t.ints({1}), t.ints({1})}, t), (Extents{0}));

  EXPECT_EQ(shapeOf(OpType_Shape, {t.shape({1, 3, 4, 5}, DataFormat_NC4HW4)}, t), (Extents{4}));
  EXPECT_EQ(shapeOf(OpType_Shape, {t.shape({1, 3, 4}, DataFormat_NHWC)}, t), (Extents{3}));
  EXPECT_EQ(shapeOf(OpType_Rank, {t.shape({1, 3, 4})}, t, 1, 0, &out), Extents{});
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());

  OneHotParamT oneHot;
  Tensor* indices = t.shape({2, 3}, DataFormat_NCHW, ElementType::of<int32_t>());
  Tensor* onValue = t.floats({1});
  for (const auto& [axis, expected] :
       std::vector<std::pair<int, Extents>>{{0, {5, 2, 3}}, {-1, {2, 3, 5}}, {1, {2, 5, 3}}}) {
    oneHot.axis = axis;
    EXPECT_EQ(shapeOf(OpType_OneHot, {indices, t.ints({5}), onValue}, t, 1, 0, &out, oneHot),
              expected);
    EXPECT_EQ(out->getType(), ElementType::of<float>());
  }
  EXPECT_EQ(shapeOf(OpType_Select,
                    {t.shape({2, 1, 3}, DataFormat_NCHW, ElementType::of<int32_t>()),
                     t.shape({4, 1}, DataFormat_NHWC), t.shape({1})},
                    t, 1, 0, &out),
            (Extents{2, 4, 3}));
  EXPECT_EQ(formatOf(out), DataFormat_NHWC);
}

TEST(IndexRules, WhereCountsOnlyAConstantCondition) {
  TensorSet t;
  WhereParamT where;
  Tensor* condition = t.ints({2, 3}, {0, 3, 0, -1, 2, 0});
  Tensor* out = nullptr;
  // A condition computed at run time may hold other values at the next run: room for all.
  EXPECT_EQ(shapeOf(OpType_Where, {condition}, t, 1, 0, &out, where), (Extents{6, 2}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  TensorUtils::getDescription(condition)->usage = UsageConstant;
  EXPECT_EQ(shapeOf(OpType_Where, {condition}, t, 1, 0, nullptr, where), (Extents{2, 2}));
  Tensor* none = t.ints({0, 0, 0, 0, 0, 0});
  TensorUtils::getDescription(none)->usage = UsageConstant;
  EXPECT_EQ(shapeOf(OpType_Where, {none}, t, 1, 0, nullptr, where), (Extents{6, 1}));
}

TEST(IndexRules, PriorBoxSpaceBatchAndRecurrentCells) {
  TensorSet t;
  PriorBoxT prior;
  prior.aspectRatios = {1.0f, 2.0f};
  prior.flip = true;
  prior.minSizes = {30};
  prior.maxSizes = {60};
  EXPECT_EQ(shapeOf(OpType_PriorBox, {t.shape({1, 9, 8, 8})}, t, 1, 0, nullptr, prior),
            (Extents{1, 2, 1024, 1}));
  Tensor* x = t.shape({1, 5, 5, 3}, DataFormat_NHWC);
  EXPECT_EQ(shapeOf(OpType_SpaceToBatchND, {x, t.ints({2, 2}), t.ints({0, 1, 0, 1})}, t),
            (Extents{4, 3, 3, 3}));
  Tensor* y = t.shape({4, 3, 3, 3}, DataFormat_NHWC);
  EXPECT_EQ(shapeOf(OpType_BatchToSpaceND, {y, t.ints({2, 2}), t.ints({0, 1, 0, 1})}, t),
            (Extents{1, 5, 5, 3}));
  // Channel-first tensors keep the channel at position 1.
  SpaceBatchParamT table;
  table.blockShape = std::make_unique<BlobT>();
  table.blockShape->dims = {2};
  table.blockShape->int32Data = {2, 3};
  table.padding = std::make_unique<BlobT>();
  table.padding->int32Data = {0, 0, 1, 2};
  EXPECT_EQ(
      shapeOf(OpType_SpaceToBatchND, {t.shape({3, 9, 4, 3})}, t, 1, 0, nullptr, std::move(table)),
      (Extents{18, 9, 2, 2}));
  LSTMParamT lstm;
  lstm.outputCount = 16;
  EXPECT_EQ(shapeOf(OpType_LSTM, {t.shape({7, 3, 9}), t.shape({2})}, t, 3, 0, nullptr, lstm),
            (Extents{7, 2, 3, 16}));
  EXPECT_EQ(shapeOf(OpType_LSTM, {t.shape({7, 3, 9}), t.shape({2})}, t, 3, 2, nullptr, lstm),
            (Extents{2, 3, 16}));
}

TEST(DetectionRules, DetectionsProposalsAndPooling) {
  TensorSet t;
  DetectionOutputT detection;
  detection.keepTopK = 100;
  Tensor* out = nullptr;
  EXPECT_EQ(shapeOf(OpType_DetectionOutput, {t.shape({1, 8})}, t, 1, 0, &out, detection),
            (Extents{1, 1, 100, 6}));
  EXPECT_EQ(formatOf(out), DataFormat_NC4HW4);
  DetectionPostProcessParamT post;
  post.maxDetections = 10;
  post.maxClassesPerDetection = 1;
  const std::vector<Tensor*> three = {t.shape({3, 20, 4}), t.shape({3, 20, 2}), t.shape({20, 4})};
  EXPECT_EQ(shapeOf(OpType_DetectionPostProcess, three, t, 4, 0, nullptr, post),
            (Extents{3, 10, 4}));
  EXPECT_EQ(shapeOf(OpType_DetectionPostProcess, three, t, 4, 2, nullptr, post), (Extents{3, 10}));
  EXPECT_EQ(shapeOf(OpType_DetectionPostProcess, three, t, 4, 3, nullptr, post), (Extents{1}));
  ProposalT proposal;
  proposal.keptCount = 300;
  EXPECT_EQ(shapeOf(OpType_Proposal, {t.shape({3, 18, 4, 4})}, t, 2, 0, nullptr, proposal),
            (Extents{900, 5, 1, 1}));
  RoiPoolingT roi;
  roi.pooledWidth = 7;
  roi.pooledHeight = 6;
  EXPECT_EQ(shapeOf(OpType_ROIPooling, {t.shape({1, 9, 20, 20}), t.shape({12, 5})}, t, 1, 0,
                    nullptr, roi),
            (Extents{12, 9, 6, 7}));
  Tensor* boxes = t.shape({50, 4});
  EXPECT_EQ(shapeOf(OpType_NonMaxSuppressionV2, {boxes, t.shape({50}), t.ints({100})}, t),
            (Extents{50}));
  EXPECT_EQ(shapeOf(OpType_NonMaxSuppressionV2, {boxes, t.shape({50}), t.ints({20})}, t),
            (Extents{20}));
  EXPECT_EQ(shapeOf(OpType_TopKV2, {t.shape({2, 100}), t.ints({5})}, t, 2, 1, &out),
            (Extents{2, 5}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  EXPECT_EQ(shapeOf(OpType_CropAndResize,
                    {t.shape({1, 20, 20, 3}, DataFormat_NHWC), t.shape({6, 4}), t.shape({6}),
                     t.ints({7, 9})},
                    t),
            (Extents{6, 7, 9, 3}));
  EXPECT_EQ(shapeOf(OpType_GridSample, {t.shape({3, 9, 10, 10}), t.shape({3, 5, 6, 2})}, t),
            (Extents{3, 9, 5, 6}));
  QuantizedMaxPoolT maxPool;
  maxPool.kernelX = maxPool.kernelY = 3;
  maxPool.strideX = maxPool.strideY = 2;
  maxPool.padRule = 2;
  Tensor* q = t.shape({1, 15, 15, 8}, DataFormat_NHWC);
  EXPECT_EQ(shapeOf(OpType_QuantizedMaxPool, {q}, t, 1, 0, &out, maxPool), (Extents{1, 8, 8, 8}));
  EXPECT_EQ(out->getType(), ElementType::of<uint8_t>());
  maxPool.padRule = 0;
  EXPECT_EQ(shapeOf(OpType_QuantizedMaxPool, {q}, t, 1, 0, nullptr, maxPool),
            (Extents{1, 1, 1, 8}));
  QuantizedAvgPoolT avgPool;
  avgPool.kernelX = avgPool.kernelY = 3;
  avgPool.strideX = avgPool.strideY = 2;
  avgPool.padRule = 1;
  EXPECT_EQ(shapeOf(OpType_QuantizedAvgPool, {t.shape({3, 9, 15, 11})}, t, 1, 0, nullptr, avgPool),
            (Extents{3, 9, 7, 5}));
}

TEST(DetectionRules, ResamplingAndDepthRearrangement) {
  TensorSet t;
  InterpT interp;
  interp.widthScale = interp.heightScale = 2.0f;
  EXPECT_EQ(shapeOf(OpType_Interp, {t.shape({3, 9, 10, 20})}, t, 1, 0, nullptr, interp),
            (Extents{3, 9, 20, 40}));
  EXPECT_EQ(shapeOf(OpType_Interp, {t.shape({1, 10, 10, 3}, DataFormat_NHWC), t.ints({5, 7})}, t, 1,
                    0, nullptr, interp),
            (Extents{1, 5, 7, 3}));
  EXPECT_EQ(shapeOf(OpType_Interp, {t.shape({1, 3, 10, 20}), t.floats({1, 1, 0.5f, 0.5f})}, t, 1, 0,
                    nullptr, interp),
            (Extents{1, 3, 5, 10}));
  DepthSpaceParamT block;
  block.blockSize = 2;
  EXPECT_EQ(shapeOf(OpType_DepthToSpace, {t.shape({1, 4, 4, 16}, DataFormat_NHWC)}, t, 1, 0,
                    nullptr, block),
            (Extents{1, 8, 8, 4}));
  EXPECT_EQ(shapeOf(OpType_SpaceToDepth, {t.shape({3, 3, 4, 6})}, t, 1, 0, nullptr, block),
            (Extents{3, 12, 2, 3}));
  EXPECT_EQ(shapeOf(OpType_SpaceToDepth, {t.shape({1, 4, 6, 3}, DataFormat_NHWC)}, t, 1, 0, nullptr,
                    block),
            (Extents{1, 2, 3, 12}));
  CropParamT crop;
  EXPECT_EQ(shapeOf(OpType_Crop, {t.shape({1, 3, 10, 10}), t.shape({1, 1, 6, 6})}, t, 1, 0, nullptr,
                    crop),
            (Extents{1, 3, 6, 6}));
  EXPECT_EQ(shapeOf(OpType_Padding, {t.shape({2, 3}), t.ints({1, 1, 0, 2})}, t), (Extents{4, 5}));
  EXPECT_EQ(shapeOf(OpType_SliceTf, {t.shape({4, 5}), t.ints({1, 0}), t.ints({-1, 2})}, t),
            (Extents{3, 2}));
}

TEST(ReductionRules, AxesKeepDimsAndIndexing) {
  TensorSet t;
  Tensor* x = t.shape({2, 3, 4});
  ReductionParamT reduce;
  EXPECT_EQ(shapeOf(OpType_Reduction, {x}, t, 1, 0, nullptr, reduce), Extents{});
  EXPECT_EQ(shapeOf(OpType_Reduction, {x, t.ints({0, 2})}, t, 1, 0, nullptr, reduce), (Extents{3}));
  reduce.keepDims = true;
  reduce.dims = {-1};
  EXPECT_EQ(shapeOf(OpType_Reduction, {x}, t, 1, 0, nullptr, reduce), (Extents{2, 3, 1}));
  MomentsParamT moments;
  moments.dims = {0, 2, 3};
  Tensor* out = nullptr;
  EXPECT_EQ(shapeOf(OpType_Moments, {t.shape({1, 8, 4, 4})}, t, 2, 1, &out, moments),
            (Extents{1, 8, 1, 1}));
  EXPECT_EQ(formatOf(out), DataFormat_NC4HW4);
  moments.keepDims = false;
  EXPECT_EQ(shapeOf(OpType_Moments, {t.shape({1, 8, 4, 4})}, t, 2, 0, nullptr, moments),
            (Extents{8}));

  ArgMaxT argMax;
  argMax.axis = -1;
  EXPECT_EQ(
      shapeOf(OpType_ArgMax, {t.shape({1, 5, 5, 10}, DataFormat_NHWC)}, t, 1, 0, &out, argMax),
      (Extents{1, 5, 5}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  argMax.axis = 0;
  argMax.setting1 = 1;
  Tensor* packed = t.shape({1, 10, 1, 1}, DataFormat_NC4HW4);
  EXPECT_EQ(shapeOf(OpType_ArgMin, {packed}, t, 1, 0, nullptr, argMax), (Extents{1, 1, 1, 1}));
  argMax.setting0 = 1;
  EXPECT_EQ(shapeOf(OpType_ArgMax, {packed}, t, 1, 0, nullptr, argMax), (Extents{1, 2, 1, 1}));

  Tensor* indices = t.shape({2, 3}, DataFormat_NCHW, ElementType::of<int32_t>());
  EXPECT_EQ(shapeOf(OpType_GatherV2, {t.shape({4, 5, 6}), indices, t.ints({1})}, t),
            (Extents{4, 2, 3, 6}));
  EXPECT_EQ(shapeOf(OpType_Gather, {t.shape({4, 5, 6}), indices}, t), (Extents{2, 3, 5, 6}));
  EXPECT_EQ(
      shapeOf(OpType_GatherND,
              {t.shape({4, 5, 6}), t.shape({7, 2}, DataFormat_NCHW, ElementType::of<int32_t>())},
              t),
      (Extents{7, 6}));
  EXPECT_EQ(shapeOf(OpType_SetDiff1D, {t.ints({1, 2, 3, 4}), t.ints({2, 4})}, t), (Extents{2}));
  EXPECT_EQ(shapeOf(OpType_Unique, {t.ints({1, 1, 2, 3, 3})}, t), (Extents{3}));
  EXPECT_EQ(shapeOf(OpType_UnravelIndex, {t.ints({1, 2, 3, 4, 5, 6}), t.ints({2, 3, 1})}, t),
            (Extents{3, 6}));
  EXPECT_EQ(shapeOf(OpType_UnravelIndex, {t.ints({}, {6}), t.ints({2, 3, 1})}, t), (Extents{3}));
  EXPECT_EQ(shapeOf(OpType_Segment, {t.shape({5, 4}), t.ints({0, 0, 1, 1, 2})}, t),
            (Extents{3, 4}));
  EXPECT_EQ(
      shapeOf(OpType_CosineSimilarity, {t.shape({3, 9, 4}), t.shape({3, 9, 4}), t.ints({1})}, t),
      (Extents{3, 4}));
}

TEST(ReductionRules, ConversionsGeneratorsAndRecurrence) {
  TensorSet t;
  Tensor* out = nullptr;
  CastParamT cast;
  cast.dstType = DataType_INT32;
  EXPECT_EQ(shapeOf(OpType_Cast, {t.shape({3, 9}, DataFormat_NHWC)}, t, 1, 0, &out, cast),
            (Extents{3, 9}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  EXPECT_EQ(formatOf(out), DataFormat_NHWC);
  shapeOf(OpType_FloatToInt8, {t.shape({3, 9})}, t, 1, 0, &out);
  EXPECT_EQ(out->getType(), ElementType::of<int8_t>());
  shapeOf(OpType_AsString, {t.shape({3, 9})}, t, 1, 0, &out);
  EXPECT_EQ(out->getType().code, TypeHandle);
  RandomUniformT random;
  random.dataType = DataType_FLOAT;
  EXPECT_EQ(shapeOf(OpType_RandomUniform, {t.ints({2, 3, 5})}, t, 1, 0, &out, random),
            (Extents{2, 3, 5}));
  EXPECT_EQ(out->stride(0), 15);
  EXPECT_EQ(shapeOf(OpType_LinSpace, {t.floats({0}), t.floats({1}), t.ints({11})}, t),
            (Extents{11}));
  EXPECT_EQ(shapeOf(OpType_Fill, {t.ints({2, 3}), t.ints({7})}, t, 1, 0, &out), (Extents{2, 3}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  RNNParamT gru;
  gru.numUnits = 32;
  gru.bidirectional = true;
  gru.allSteps = true;
  EXPECT_EQ(shapeOf(OpType_RNNSequenceGRU, {t.shape({7, 1, 16})}, t, 2, 0, nullptr, gru),
            (Extents{7, 2, 1, 32}));
  EXPECT_EQ(shapeOf(OpType_RNNSequenceGRU, {t.shape({7, 1, 16})}, t, 2, 1, nullptr, gru),
            (Extents{1, 2, 1, 32}));
  BinaryOpT compare;
  compare.opType = 15;
  EXPECT_EQ(shapeOf(OpType_BinaryOp, {t.shape({3, 1}), t.shape({4})}, t, 1, 0, &out, compare),
            (Extents{3, 4}));
  EXPECT_EQ(out->getType(), ElementType::of<int32_t>());
  EXPECT_EQ(
      shapeOf(OpType_ScatterNd, {t.ints({4, 1}, {0, 1, 2, 3}), t.shape({4, 5}), t.ints({8, 5})}, t),
      (Extents{8, 5}));
  shapeOf(OpType_Dequantize, {t.shape({3, 9}, DataFormat_NCHW, ElementType::of<int8_t>())}, t, 1, 0,
          &out);
  EXPECT_EQ(out->getType(), ElementType::of<float>());
}

}  // namespace
}  // namespace Tavro::test
