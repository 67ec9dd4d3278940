// The model's operators and constants, written in the order the conversion makes them.

#include "inference/tflite/converter.h"

namespace nexo::tflite::internal {

// Appends operators to net_, each with one new output tensor whose index is its position in
// net_.tensorNames, and returns that index for the next operator to read. The append itself
// happens here; emit() adds the choice of a name and the upkeep of values_, the map from the
// file's tensors to the engine's. The other helpers pack their parameters and go through one of
// these two. Calls have to follow execution order, since inputs are given as indices already
// returned.
int Converter::emitNamed(Tavro::OpType type, std::string name, std::vector<int> inputs,
                         Tavro::OpParameterUnion param) {
  auto record = std::make_unique<Tavro::OpT>();
  record->type = type;
  const int index = static_cast<int>(net_.tensorNames.size());
  record->name = std::move(name);
  record->inputIndexes = std::move(inputs);
  record->outputIndexes = {index};
  record->main = std::move(param);
  record->defaultDimensionFormat = Tavro::DataFormat_NCHW;
  net_.tensorNames.push_back(record->name);
  net_.oplist.push_back(std::move(record));
  return index;
}

int Converter::emit(Tavro::OpType type, int output, std::vector<int> inputs,
                    Tavro::OpParameterUnion param) {
  const int index = static_cast<int>(net_.tensorNames.size());
  std::string name = output >= 0 && !tensor(output).name.empty() ? tensor(output).name
                                                                 : "t" + std::to_string(index);
  // The first tensor written for a file tensor keeps the file's name, and later or intermediate
  // ones get their index appended: a second "logits" at index 9 becomes "logits/9", an
  // intermediate tensor at index 7 "t7/7".
  if (output < 0 || values_.count(output) != 0) name += "/" + std::to_string(index);
  emitNamed(type, std::move(name), std::move(inputs), std::move(param));
  // The latest writer wins, so after a fused activation later operators read the activated tensor.
  if (output >= 0) values_[output] = index;
  return index;
}

int Converter::emitPermute(int source, std::vector<int> order, int output, std::string name) {
  Tavro::PermuteParamT permute;
  permute.order = std::move(order);
  Tavro::OpParameterUnion param;
  param.Set(std::move(permute));
  // A given name bypasses emit(): `output` is then ignored and values_ stays as it was.
  if (!name.empty()) return emitNamed(Tavro::OpType_Permute, name, {source}, std::move(param));
  return emit(Tavro::OpType_Permute, output, {source}, std::move(param));
}

int Converter::emitReshape(int source, std::vector<int> dims, int output, std::string name) {
  Tavro::ReshapeParamT reshape;
  reshape.dims = std::move(dims);
  reshape.dimFormat = Tavro::DataFormat_NCHW;
  Tavro::OpParameterUnion param;
  param.Set(std::move(reshape));
  // As with a permute, a named reshape is not registered for `output`.
  if (!name.empty()) return emitNamed(Tavro::OpType_Reshape, name, {source}, std::move(param));
  return emit(Tavro::OpType_Reshape, output, {source}, std::move(param));
}

int Converter::emitConstant(std::vector<int> dims, std::vector<float> values) {
  Tavro::BlobT blob;
  blob.dims = std::move(dims);
  blob.dataType = Tavro::DataType_FLOAT;
  blob.float32Data = std::move(values);
  return emitBlob(std::move(blob));
}

int Converter::emitIntConstant(std::vector<int> dims, std::vector<int> values) {
  Tavro::BlobT blob;
  blob.dims = std::move(dims);
  blob.dataType = Tavro::DataType_INT32;
  blob.int32Data = std::move(values);
  return emitBlob(std::move(blob));
}

int Converter::emitBlob(Tavro::BlobT blob) {
  blob.dataFormat = Tavro::DataFormat_NCHW;
  Tavro::OpParameterUnion param;
  param.Set(std::move(blob));
  // Constants go in under -1, so values_ has no entry for them and callers must keep the returned
  // index.
  return emit(Tavro::OpType_Const, -1, {}, std::move(param));
}

// A fused activation after an operator that wrote `produced` for TFLite tensor `output`.
bool Converter::activation(int kind, int output, int produced) {
  switch (static_cast<Activation>(kind)) {
    case Activation::kNone:
      // Nothing is written, so `output` stays mapped to the operator that the caller emitted for
      // it.
      return true;
    case Activation::kRelu: {
      Tavro::OpParameterUnion param;
      param.Set(Tavro::ReluParamT{});
      // Passing the same `output` again moves its entry in values_ from `produced` to the
      // activated tensor.
      emit(Tavro::OpType_ReLU, output, {produced}, std::move(param));
      return true;
    }
    case Activation::kRelu6: {
      Tavro::OpParameterUnion param;
      param.Set(Tavro::Relu6ParamT{});
      emit(Tavro::OpType_ReLU6, output, {produced}, std::move(param));
      return true;
    }
    default:
      return fail("fused activation " + std::to_string(kind) + " is not converted");
  }
}

// A convolution-like operator reading Tavro tensor `source`, written for TFLite tensor `output`.
int Converter::emitConvolution(Tavro::OpType type, int source, int output,
                               std::unique_ptr<Tavro::Convolution2DCommonT> common,
                               std::vector<float> weights, std::vector<float> bias) {
  Tavro::Convolution2DT param;
  param.common = std::move(common);
  param.weight = std::move(weights);
  param.bias = std::move(bias);
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  // Taken before emit(), which appends exactly one operator: the size now is that operator's
  // position afterwards.
  const size_t record = net_.oplist.size();
  const int written = emit(type, output, {source}, std::move(main));
  // Lets the operator's record be found from the tensor it wrote. The key is a tensor index and
  // the value a position in oplist, two separate counts.
  convolutions_[written] = record;
  return written;
}

}  // namespace nexo::tflite::internal
