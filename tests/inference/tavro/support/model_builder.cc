#include "inference/tavro/support/model_builder.h"

#include <utility>

namespace Tavro::test {

std::vector<float> seededValues(size_t count, uint32_t seed, float low, float high) {
  // A 32-bit xorshift, so that no library's distribution decides the values.
  uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  if (state == 0) state = 1;
  std::vector<float> values(count);
  for (float& value : values) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float unit = static_cast<float>(state >> 8) * (1.0f / 16777216.0f);
    value = low + unit * (high - low);
  }
  return values;
}

int ConvolutionShape::weightCount() const {
  if (depthwise) return inputCount * kernelY * kernelX;
  return outputCount * (inputCount / group) * kernelY * kernelX;
}

ConvolutionShape ConvolutionShape::squareDepthwise(int channels, int kernel, int stride, int pad,
                                                   int dilation) {
  ConvolutionShape shape;
  shape.inputCount = channels;
  shape.depthwise = true;
  shape.kernelX = shape.kernelY = kernel;
  shape.strideX = shape.strideY = stride;
  shape.padX = shape.padY = pad;
  shape.dilateX = shape.dilateY = dilation;
  return shape;
}

int ModelBuilder::addTensor(const std::string& name) {
  mNames.push_back(name);
  return static_cast<int>(mNames.size()) - 1;
}

int ModelBuilder::input(const std::string& name, std::vector<int> dims, DataFormat format,
                        DataType type) {
  InputT param;
  param.dims = std::move(dims);
  param.dataFormat = format;
  param.dataType = type;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op(OpType_Input, name, {}, std::move(value)).front();
}

int ModelBuilder::constant(const std::string& name, std::vector<int> dims,
                           std::vector<float> values, DataFormat format) {
  BlobT blob;
  blob.dims = std::move(dims);
  blob.dataFormat = format;
  blob.dataType = DataType_FLOAT;
  blob.float32Data = std::move(values);
  OpParameterUnion value;
  value.Set(std::move(blob));
  return op(OpType_Const, name, {}, std::move(value)).front();
}

int ModelBuilder::constantInt(const std::string& name, std::vector<int> dims,
                              std::vector<int32_t> values, DataFormat format) {
  BlobT blob;
  blob.dims = std::move(dims);
  blob.dataFormat = format;
  blob.dataType = DataType_INT32;
  blob.int32Data = std::move(values);
  OpParameterUnion value;
  value.Set(std::move(blob));
  return op(OpType_Const, name, {}, std::move(value)).front();
}

std::vector<int> ModelBuilder::op(OpType type, const std::string& name, std::vector<int> inputs,
                                  OpParameterUnion param, int outputCount,
                                  DataFormat defaultFormat) {
  auto record = std::make_unique<OpT>();
  record->type = type;
  record->name = name;
  record->inputIndexes = std::move(inputs);
  record->main = std::move(param);
  record->defaultDimensionFormat = defaultFormat;
  for (int k = 0; k < outputCount; ++k) {
    record->outputIndexes.push_back(addTensor(k == 0 ? name : name + ":" + std::to_string(k)));
  }
  std::vector<int> outputs = record->outputIndexes;
  mOps.push_back(std::move(record));
  return outputs;
}

int ModelBuilder::op1(OpType type, const std::string& name, std::vector<int> inputs,
                      OpParameterUnion param) {
  return op(type, name, std::move(inputs), std::move(param)).front();
}

int ModelBuilder::convolution(const std::string& name, int input, const ConvolutionShape& shape,
                              uint32_t seed) {
  auto common = std::make_unique<Convolution2DCommonT>();
  common->kernelX = shape.kernelX;
  common->kernelY = shape.kernelY;
  common->strideX = shape.strideX;
  common->strideY = shape.strideY;
  common->padX = shape.padX;
  common->padY = shape.padY;
  common->dilateX = shape.dilateX;
  common->dilateY = shape.dilateY;
  common->inputCount = shape.inputCount;
  common->outputCount = shape.depthwise ? shape.inputCount : shape.outputCount;
  common->group = shape.depthwise ? shape.inputCount : shape.group;
  common->relu = shape.relu;
  common->relu6 = shape.relu6;
  Convolution2DT param;
  const float range = shape.valueRange;
  param.weight = seededValues(static_cast<size_t>(shape.weightCount()), seed, -range, range);
  param.bias = seededValues(static_cast<size_t>(common->outputCount), seed + 1, -range, range);
  param.common = std::move(common);
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(shape.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution, name, {input},
             std::move(value));
}

int ModelBuilder::innerProduct(const std::string& name, int input, int outputCount,
                               int featureCount, uint32_t seed) {
  InnerProductParamT param;
  param.outputCount = outputCount;
  param.weight = seededValues(static_cast<size_t>(outputCount) * featureCount, seed);
  param.bias = seededValues(static_cast<size_t>(outputCount), seed + 1);
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_InnerProduct, name, {input}, std::move(value));
}

int ModelBuilder::binary(const std::string& name, int operation, int a, int b) {
  BinaryOpT param;
  param.opType = operation;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_BinaryOp, name, {a, b}, std::move(value));
}

int ModelBuilder::unary(const std::string& name, int operation, int x) {
  UnaryOpParamT param;
  param.opType = operation;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_UnaryOp, name, {x}, std::move(value));
}

int ModelBuilder::relu(const std::string& name, int x, float slope) {
  ReluParamT param;
  param.slope = slope;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_ReLU, name, {x}, std::move(value));
}

int ModelBuilder::relu6(const std::string& name, int x, float minValue, float maxValue) {
  Relu6ParamT param;
  param.minValue = minValue;
  param.maxValue = maxValue;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_ReLU6, name, {x}, std::move(value));
}

int ModelBuilder::pool(const std::string& name, int x, int kernel, int stride, int pad,
                       bool average) {
  PoolT param;
  param.kernelX = param.kernelY = kernel;
  param.strideX = param.strideY = stride;
  param.padX = param.padY = pad;
  param.poolType = average ? 1 : 0;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_Pooling, name, {x}, std::move(value));
}

int ModelBuilder::concat(const std::string& name, std::vector<int> inputs, int axis) {
  AxisT param;
  param.axis = axis;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_Concat, name, std::move(inputs), std::move(value));
}

int ModelBuilder::reshape(const std::string& name, int x, std::vector<int> dims,
                          DataFormat dimFormat) {
  ReshapeParamT param;
  param.dims = std::move(dims);
  param.dimFormat = dimFormat;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_Reshape, name, {x}, std::move(value));
}

int ModelBuilder::permute(const std::string& name, int x, std::vector<int> order) {
  PermuteParamT param;
  param.order = std::move(order);
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_Permute, name, {x}, std::move(value));
}

int ModelBuilder::softmax(const std::string& name, int x, int axis) {
  AxisT param;
  param.axis = axis;
  OpParameterUnion value;
  value.Set(std::move(param));
  return op1(OpType_Softmax, name, {x}, std::move(value));
}

void ModelBuilder::markOutput(int tensor) { mOutputs.push_back(mNames[tensor]); }

void ModelBuilder::setQuant(int tensor, float scale, float zeroPoint, float min, float max) {
  mQuant.push_back({tensor, scale, zeroPoint, min, max});
}

std::vector<uint8_t> ModelBuilder::finish() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<Op>> ops;
  for (const auto& record : mOps) ops.push_back(CreateOp(builder, record.get()));
  std::vector<flatbuffers::Offset<TensorDescriptor>> descriptors;
  for (const Quant& quant : mQuant) {
    const auto info =
        CreateTensorQuantInfo(builder, quant.scale, quant.zeroPoint, quant.min, quant.max);
    TensorDescriptorBuilder descriptor(builder);
    descriptor.add_index(quant.tensor);
    descriptor.add_quantInfo(info);
    descriptors.push_back(descriptor.Finish());
  }
  const auto opList = builder.CreateVector(ops);
  const auto names = builder.CreateVectorOfStrings(mNames);
  const auto outputs = mOutputs.empty() ? 0 : builder.CreateVectorOfStrings(mOutputs);
  const auto descriptorList = descriptors.empty() ? 0 : builder.CreateVector(descriptors);
  NetBuilder net(builder);
  net.add_oplist(opList);
  net.add_tensorNames(names);
  if (!descriptors.empty()) net.add_tensorDescriptors(descriptorList);
  if (!mOutputs.empty()) net.add_outputNames(outputs);
  net.add_usage(mUsage);
  builder.Finish(net.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace Tavro::test
