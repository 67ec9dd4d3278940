// The course of a conversion: the input declared, every operator read through the table of
// readers, the outputs named and ordered as the file's, the model packed and checked; and the two
// entry points.

#include "inference/tflite/tflite_converter.h"

#include <cmath>

#include "inference/tflite/converter.h"

namespace nexo::tflite {
namespace internal {

// The table of operators: each with its own reader and checks.
const Converter::OperatorEntry Converter::kOperators[] = {
    {BuiltinOp::kAdd, "ADD", &Converter::readAdd},
    {BuiltinOp::kAveragePool2d, "AVERAGE_POOL_2D", &Converter::readAveragePool2d},
    {BuiltinOp::kConcatenation, "CONCATENATION", &Converter::readConcatenation},
    {BuiltinOp::kConv2d, "CONV_2D", &Converter::readConv2d},
    {BuiltinOp::kDepthwiseConv2d, "DEPTHWISE_CONV_2D", &Converter::readDepthwiseConv2d},
    {BuiltinOp::kDepthToSpace, "DEPTH_TO_SPACE", &Converter::readDepthToSpace},
    {BuiltinOp::kDequantize, "DEQUANTIZE", &Converter::readDequantize},
    {BuiltinOp::kFullyConnected, "FULLY_CONNECTED", &Converter::readFullyConnected},
    {BuiltinOp::kLogistic, "LOGISTIC", &Converter::readLogistic},
    {BuiltinOp::kMaxPool2d, "MAX_POOL_2D", &Converter::readMaxPool2d},
    {BuiltinOp::kMul, "MUL", &Converter::readMul},
    {BuiltinOp::kRelu, "RELU", &Converter::readRelu},
    {BuiltinOp::kRelu6, "RELU6", &Converter::readRelu6},
    {BuiltinOp::kReshape, "RESHAPE", &Converter::readReshape},
    {BuiltinOp::kResizeBilinear, "RESIZE_BILINEAR", &Converter::readResizeBilinear},
    {BuiltinOp::kCustom, "CUSTOM", &Converter::readCustom},
    {BuiltinOp::kPad, "PAD", &Converter::readPad},
    {BuiltinOp::kMean, "MEAN", &Converter::readMean},
    {BuiltinOp::kPrelu, "PRELU", &Converter::readPrelu},
    {BuiltinOp::kHardSwish, "HARD_SWISH", &Converter::readHardSwish},
    {BuiltinOp::kDensify, "DENSIFY", &Converter::readDensify},
};

// A linear search by builtin code: the first matching entry's reader runs on this object, and its
// result becomes the result of the conversion step. Custom operators share the one kCustom entry,
// so telling them apart is left to readCustom. A code with no entry fails with its number in the
// message.
bool Converter::convert(const Operator& op) {
  for (const OperatorEntry& entry : kOperators) {
    if (static_cast<int32_t>(entry.code) == op.code) return (this->*entry.read)(op);
  }
  return fail("builtin operator " + std::to_string(op.code) + " is not converted");
}

// Declares the input channel-first, whatever the file's order. It has to run before the operators
// are read, because it settles which tensor stands for the network's input.
void Converter::emitInput(const Image& in) {
  Tavro::InputT input;
  input.dims = {1, in.c, in.h, in.w};
  input.dataFormat = Tavro::DataFormat_NCHW;
  input.dataType = Tavro::DataType_FLOAT;
  Tavro::OpParameterUnion param;
  param.Set(std::move(input));
  const int received = emit(Tavro::OpType_Input, input_, {}, std::move(param));
  if (foldInput_) return;
  // The explicit input step: x * scale + offset on every channel.
  Tavro::ScaleParamT scale;
  // One scale and one bias per channel, all alike. For a range of -1 to 1 they are 2/255 and -1,
  // so byte 0 becomes -1 and byte 255 becomes 1.
  scale.scales.assign(static_cast<size_t>(in.c), fold_.scale);
  scale.biases.assign(static_cast<size_t>(in.c), fold_.offset);
  Tavro::OpParameterUnion main;
  main.Set(std::move(scale));
  // Points the file's input at the scaled tensor, so that a later lookup in values_ finds
  // normalised values instead of the raw bytes.
  values_[input_] =
      emitNamed(Tavro::OpType_Scale, nameOf(input_) + "/scaled", {received}, std::move(main));
}

// Every output of the file in its order, under its own name and in its own element order.
void Converter::finishOutputs() {
  for (const int output : graph_.outputs) {
    // Indexed without a check: run() has already stopped if an output has no value.
    const int produced = values_[output];
    const std::string& name = nameOf(output);
    const auto& shape = tensor(output).shape;
    // Frees the output's name before the last step takes it. A tensor or operation that already
    // carries it becomes "name/inner"; otherwise two would answer to one name.
    for (std::string& other : net_.tensorNames) {
      if (other == name) other += "/inner";
    }
    for (auto& record : net_.oplist) {
      if (record->name == name) record->name += "/inner";
    }
    int named = produced;
    // A file shape of 1 x 4 x 5 x 2 is held as 1 x 2 x 4 x 5; taking axes 0, 2, 3, 1 of that gives
    // 1 x 4 x 5 x 2 again.
    if (shape.size() == 4 && !sameOrderChannelFirst(shape)) {
      named = emitPermute(produced, {0, 2, 3, 1}, -1, name);
    } else if (shape.size() == 4) {
      // With a single position (1 x 1 x 1 x 10) or a single channel (1 x 8 x 8 x 1) the elements
      // already lie in the file's order, so a new shape is enough and nothing has to move.
      named = emitReshape(produced, {shape.begin(), shape.end()}, -1, name);
    } else {
      // Other ranks were not reordered, so the tensor is renamed in place. The same index serves
      // both lists, which relies on operation i producing tensor i.
      net_.tensorNames[static_cast<size_t>(produced)] = name;
      net_.oplist[static_cast<size_t>(produced)]->name = name;
    }
    // Read back only after the renaming above, so the list holds the final name.
    net_.outputNames.push_back(net_.tensorNames[static_cast<size_t>(named)]);
  }
}

// The input's checks, and whether the input step folds into the convolutions that read it.
std::optional<Image> Converter::prepareInput() {
  if (graph_.inputs.size() != 1) {
    fail("the network must have exactly one input");
    return std::nullopt;
  }
  input_ = graph_.inputs[0];
  const auto in = image(input_);
  if (!in) return std::nullopt;
  if (tensor(input_).type != TensorType::kFloat32 || in->c != 3) {
    fail("the network's input must be three float channels");
    return std::nullopt;
  }
  // Folding is mandatory for this target: there is no fallback to an explicit scaling step, so an
  // input read by anything but a convolution ends the conversion. The argument is false because
  // this target's fold has no offset, and padding zeros then stay zero under scaling.
  if (target_ == Target::kSegmentation) {
    if (!inputFeedsOnlyConvolutions(false)) {
      fail(
          "the network's input feeds an operator other than a convolution; the byte scale and "
          "channel order cannot be folded");
      return std::nullopt;
    }
    foldInput_ = true;
    if (!findOutputTwin()) return std::nullopt;
  } else {
    if (graph_.outputs.empty()) {
      fail("the network has no output");
      return std::nullopt;
    }
    // Folding an offset into a bias is exact only where no padding reads zeros.
    foldInput_ = inputFeedsOnlyConvolutions(fold_.offset != 0.0f);
  }
  return in;
}

// The model packed, its input's size and its outputs named; nullopt when it fails the engine's
// model checks.
std::optional<Conversion> Converter::pack(const Image& in, Conversion conversion) {
  flatbuffers::FlatBufferBuilder builder(1 << 20);
  builder.Finish(Tavro::Net::Pack(builder, &net_));
  // Copied out because the builder owns its buffer and releases it on return. The bytes are
  // complete only after Finish.
  conversion.model.assign(builder.GetBufferPointer(),
                          builder.GetBufferPointer() + builder.GetSize());
  conversion.inputWidth = in.w;
  conversion.inputHeight = in.h;
  if (!Tavro::verifyModel(conversion.model.data(), conversion.model.size())) {
    fail("the converted model does not pass the model checks");
    return std::nullopt;
  }
  return conversion;
}

// The order matters: the input's checks decide on folding before emitInput acts on it, the
// operators follow in the file's order so that a reader can find what earlier ones produced, and
// the outputs are named once all tensors exist. The first failure ends the run with nullopt.
std::optional<Conversion> Converter::run(const std::string& description) {
  const auto in = prepareInput();
  if (!in) return std::nullopt;
  net_.auxString = description;
  emitInput(*in);
  for (const Operator& op : graph_.operators) {
    if (!convert(op)) return std::nullopt;
  }
  Conversion conversion;
  // Records the file's own names and shapes, and makes sure that every output was produced before
  // values_ is indexed below.
  for (const int output : graph_.outputs) {
    if (!value(output)) return std::nullopt;
    conversion.outputs.push_back({nameOf(output), tensor(output).shape});
  }
  if (target_ == Target::kSegmentation) {
    // The output is named as it is held, channel-first, with no reordering step.
    net_.outputNames.push_back(net_.tensorNames[static_cast<size_t>(values_[graph_.outputs[0]])]);
  } else {
    finishOutputs();
  }
  return pack(*in, std::move(conversion));
}

}  // namespace internal

using internal::Converter;
using internal::InputFold;
using internal::kByteScale;
using internal::Target;

std::optional<Conversion> convertSegmentationNetwork(std::span<const uint8_t> file,
                                                     const std::string& description,
                                                     std::string* error) {
  const auto graph = readModel(file, error);
  if (!graph) return std::nullopt;
  // The runtime feeds bytes 0..255 with the frame's channels reversed.
  return Converter(*graph, Target::kSegmentation, {kByteScale, 0.0f, true}, error).run(description);
}

std::optional<Conversion> convertNetwork(std::span<const uint8_t> file,
                                         const std::string& description, InputRange range,
                                         std::string* error) {
  // Written as a negated comparison so that a NaN bound, for which every comparison is false, is
  // refused too. The finite checks catch an infinite bound.
  if (!(range.high > range.low) || !std::isfinite(range.low) || !std::isfinite(range.high)) {
    *error = "the input range is empty";
    return std::nullopt;
  }
  const auto graph = readModel(file, error);
  if (!graph) return std::nullopt;
  // Maps byte 0 to low and byte 255 to high: -1 and 1 give a scale of 2/255 and an offset of -1.
  // The last field leaves the channel order alone.
  const InputFold fold{(range.high - range.low) / 255.0f, range.low, false};
  return Converter(*graph, Target::kPublic, fold, error).run(description);
}

}  // namespace nexo::tflite
