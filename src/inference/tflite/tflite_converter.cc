#include "inference/tflite/tflite_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "inference/tavro/schema/model.h"
#include "inference/tflite/tflite_file.h"

namespace nexo::tflite {
namespace {

constexpr char kTransposedConvolution[] = "Convolution2DTransposeBias";
constexpr float kByteScale = 1.0f / 255.0f;  // the runtime feeds bytes; the network wants 0..1
constexpr int kUnaryHardSwish = 31;          // UnaryOpParam.opType
constexpr int kBinaryAdd = 0;                // BinaryOp.opType
constexpr int kBinaryMultiply = 2;
constexpr int kPoolAverage = 1;  // Pool.poolType

// Option field numbers, per operator.
namespace conv {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kActivation = 3, kDilationW = 4,
              kDilationH = 5;
}
namespace depthwise {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kActivation = 4, kDilationW = 5,
              kDilationH = 6;
}
namespace pool {
constexpr int kStrideW = 1, kStrideH = 2, kFilterW = 3, kFilterH = 4, kActivation = 5;
}
namespace resize {
constexpr int kAlignCorners = 2, kHalfPixelCenters = 3;
}

// An NHWC activation's extents.
struct Image {
  int h = 0, w = 0, c = 0;
};

// Padding of one axis: before and after.
struct AxisPad {
  int before = 0, after = 0;
};

// SAME: the output is ceil(in / stride) and the padding total is split with the odd pixel after.
// Worked in 64 bits, since an extent may come near the 32-bit range; the total is at most a
// window's extent.
AxisPad samePadding(int in, int kernel, int stride, int dilation) {
  const int64_t out = (int64_t{in} + stride - 1) / stride;
  const int total = static_cast<int>(
      std::max<int64_t>((out - 1) * stride + int64_t{kernel - 1} * dilation + 1 - in, 0));
  return {total / 2, total - total / 2};
}

// The output extent of a window of `kernel` taps `dilation` apart moved by `stride` over `in`
// padded by `pad`, in 64 bits.
int64_t windowOutput(int in, AxisPad pad, int kernel, int stride, int dilation) {
  return (int64_t{in} + pad.before + pad.after - (int64_t{kernel - 1} * dilation + 1)) / stride + 1;
}

// What the input step does with the bytes the model receives: x * scale + offset, per channel,
// with the channels reversed first for the segmentation runtime.
struct InputFold {
  float scale = 1.0f;
  float offset = 0.0f;
  bool reverseChannels = false;
};

enum class Target { kSegmentation, kPublic };

class Converter {
 public:
  Converter(const Graph& graph, Target target, InputFold fold, std::string* error)
      : graph_(graph), target_(target), fold_(fold), error_(*error) {}

  std::optional<Conversion> run(const std::string& description);

 private:
  using Reader = bool (Converter::*)(const Operator&);
  struct OperatorEntry {
    BuiltinOp code;
    const char* name;
    Reader read;
  };
  static const OperatorEntry kOperators[];

  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  const Tensor& tensor(int index) const { return graph_.tensors[static_cast<size_t>(index)]; }
  const std::string& nameOf(int index) const { return tensor(index).name; }
  bool operands(const Operator& op, size_t least, size_t most, size_t outputs, const char* what);
  // Whether the file declares operator output `output` of the shape the operator gives.
  bool declared(int output, const std::vector<int32_t>& gives);
  bool isConstant(int index) const {
    return index >= 0 && (!tensor(index).data.empty() || folded_.count(index) != 0);
  }
  std::optional<Image> image(int index);
  std::optional<std::vector<float>> floats(int index);
  std::optional<std::vector<int32_t>> ints(int index);
  // The Tavro tensor that holds computed TFLite tensor `index`.
  std::optional<int> value(int index);

  int emit(Tavro::OpType type, int output, std::vector<int> inputs, Tavro::OpParameterUnion param);
  int emitNamed(Tavro::OpType type, std::string name, std::vector<int> inputs,
                Tavro::OpParameterUnion param);
  int emitPermute(int source, std::vector<int> order, int output, std::string name = {});
  int emitReshape(int source, std::vector<int> dims, int output, std::string name = {});
  int emitConstant(std::vector<int> dims, std::vector<float> values);
  int emitIntConstant(std::vector<int> dims, std::vector<int> values);
  bool activation(int activation, int output, int produced);
  void emitInput(const Image& in);
  void finishOutputs();

  // The operator readers of the table, one per operator.
  bool readConv2d(const Operator& op) { return convolution(op, false); }
  bool readDepthwiseConv2d(const Operator& op) { return convolution(op, true); }
  bool readFullyConnected(const Operator& op);
  bool readAveragePool2d(const Operator& op);
  bool readMaxPool2d(const Operator& op);
  bool readMean(const Operator& op);
  bool readAdd(const Operator& op) { return binary(op, kBinaryAdd); }
  bool readMul(const Operator& op) { return binary(op, kBinaryMultiply); }
  bool readConcatenation(const Operator& op);
  bool readPad(const Operator& op);
  bool readReshape(const Operator& op);
  bool readDepthToSpace(const Operator& op);
  bool readRelu(const Operator& op);
  bool readRelu6(const Operator& op);
  bool readPrelu(const Operator& op);
  bool readLogistic(const Operator& op) { return unary(op, Tavro::OpType_Sigmoid); }
  bool readHardSwish(const Operator& op);
  bool readResizeBilinear(const Operator& op);
  bool readDequantize(const Operator& op);
  bool readDensify(const Operator& op);
  bool readCustom(const Operator& op);

  bool convert(const Operator& op);
  int emitConvolution(Tavro::OpType type, int source, int output,
                      std::unique_ptr<Tavro::Convolution2DCommonT> common,
                      std::vector<float> weights, std::vector<float> bias);
  bool convolution(const Operator& op, bool depthwise);
  bool transposedConvolution(const Operator& op);
  bool globalAverage(const Operator& op, int activation);
  bool binary(const Operator& op, int kind);
  bool unary(const Operator& op, Tavro::OpType type, Tavro::OpParameterUnion param = {});
  // A computed operand of `output`'s rank, or a constant shaped for broadcasting against it.
  std::optional<int> operand(int index, size_t rank);
  // `source` (TFLite tensor `index`) in the file's element order, for a reshape.
  int fileOrder(int source, int index);
  bool foldIntoConvolution(const Operator& op, bool relu6);
  bool findOutputTwin();
  // Counts the `count` floats of a constant to be made for `index` against kMaxFoldedBytes, before
  // they are made; false, after the message, when all the conversion makes would pass it.
  bool reserve(int index, int64_t count);
  bool inputFeedsOnlyConvolutions(bool validOnly) const;

  const Graph& graph_;
  const Target target_;
  const InputFold fold_;
  std::string& error_;
  Tavro::NetT net_;
  std::map<int, int> values_;                 // TFLite tensor -> Tavro tensor
  std::map<int, std::vector<float>> folded_;  // dequantized and densified constants
  int64_t foldedCount_ = 0;                   // values of all of folded_
  std::map<int, size_t> convolutions_;        // Tavro tensor -> the convolution-like op writing it
  int input_ = -1;
  bool foldInput_ = false;  // the input step goes into the convolutions that read the input
  int twin_ = -1;           // the one-channel tensor before the output's logistic
  // Zero pads of height and width that the convolutions reading them take as their own padding:
  // TFLite tensor of the padded output -> {the padded input, pads of height, pads of width}.
  struct FoldedPad {
    int input;
    AxisPad h, w;
  };
  std::map<int, FoldedPad> foldedPads_;
  bool foldPadIntoReaders(const Operator& op, const std::vector<int32_t>& pads);
};

// The extents of a tensor inside the model: rank 4 is held channel-first.
std::vector<int> tavroDims(const std::vector<int32_t>& shape) {
  if (shape.size() == 4) return {shape[0], shape[3], shape[1], shape[2]};
  return {shape.begin(), shape.end()};
}

// The model's axis of file axis `axis` (negative counts from the end) of a tensor of `rank`, or
// -1 when out of range.
int tavroAxis(int axis, size_t rank) {
  const int r = static_cast<int>(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return -1;
  if (rank != 4) return axis;
  constexpr int kChannelFirst[] = {0, 2, 3, 1};
  return kChannelFirst[axis];
}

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

bool Converter::operands(const Operator& op, size_t least, size_t most, size_t outputs,
                         const char* what) {
  if (op.inputs.size() < least || op.inputs.size() > most || op.outputs.size() != outputs) {
    return fail(std::string("a ") + what + " has the wrong number of operands");
  }
  for (size_t i = 0; i < op.inputs.size(); ++i) {
    if (op.inputs[i] < 0 && i < least) {
      return fail(std::string("a ") + what + " lacks an operand it needs");
    }
  }
  return true;
}

bool Converter::declared(int output, const std::vector<int32_t>& gives) {
  if (tensor(output).shape == gives) return true;
  return fail("tensor " + nameOf(output) + " is declared of another shape than its operator gives");
}

std::optional<Image> Converter::image(int index) {
  const auto& shape = tensor(index).shape;
  if (shape.size() != 4 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0 || shape[3] <= 0) {
    fail("tensor " + tensor(index).name + " is not a 1 x H x W x C activation");
    return std::nullopt;
  }
  // The engine counts a tensor's elements in 32 bits.
  if (elementCount(shape) < 0) {
    fail("tensor " + tensor(index).name + " is larger than 2^31 - 1 elements");
    return std::nullopt;
  }
  return Image{shape[1], shape[2], shape[3]};
}

std::optional<std::vector<float>> Converter::floats(int index) {
  if (index < 0) return std::vector<float>();
  if (const auto it = folded_.find(index); it != folded_.end()) return it->second;
  const Tensor& t = tensor(index);
  auto values = t.data.empty() || t.quantized || t.sparsity ? std::nullopt : floatValues(t);
  if (!values) fail("tensor " + t.name + " should be a float constant");
  return values;
}

std::optional<std::vector<int32_t>> Converter::ints(int index) {
  const Tensor& t = tensor(index);
  if (t.data.empty() || t.type != TensorType::kInt32 || t.sparsity) {
    fail("tensor " + t.name + " should be an int32 constant");
    return std::nullopt;
  }
  std::vector<int32_t> values(t.data.size() / 4);
  std::memcpy(values.data(), t.data.data(), values.size() * 4);
  return values;
}

std::optional<int> Converter::value(int index) {
  if (const auto it = values_.find(index); it != values_.end()) return it->second;
  fail("tensor " + (index < 0 ? std::string("(absent)") : tensor(index).name) +
       " is read before any operator writes it");
  return std::nullopt;
}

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
  if (output < 0 || values_.count(output) != 0) name += "/" + std::to_string(index);
  emitNamed(type, std::move(name), std::move(inputs), std::move(param));
  if (output >= 0) values_[output] = index;
  return index;
}

int Converter::emitPermute(int source, std::vector<int> order, int output, std::string name) {
  Tavro::PermuteParamT permute;
  permute.order = std::move(order);
  Tavro::OpParameterUnion param;
  param.Set(std::move(permute));
  if (!name.empty()) return emitNamed(Tavro::OpType_Permute, name, {source}, std::move(param));
  return emit(Tavro::OpType_Permute, output, {source}, std::move(param));
}

int Converter::emitReshape(int source, std::vector<int> dims, int output, std::string name) {
  Tavro::ReshapeParamT reshape;
  reshape.dims = std::move(dims);
  reshape.dimFormat = Tavro::DataFormat_NCHW;
  Tavro::OpParameterUnion param;
  param.Set(std::move(reshape));
  if (!name.empty()) return emitNamed(Tavro::OpType_Reshape, name, {source}, std::move(param));
  return emit(Tavro::OpType_Reshape, output, {source}, std::move(param));
}

int Converter::emitConstant(std::vector<int> dims, std::vector<float> values) {
  Tavro::BlobT blob;
  blob.dims = std::move(dims);
  blob.dataType = Tavro::DataType_FLOAT;
  blob.dataFormat = Tavro::DataFormat_NCHW;
  blob.float32Data = std::move(values);
  Tavro::OpParameterUnion param;
  param.Set(std::move(blob));
  return emit(Tavro::OpType_Const, -1, {}, std::move(param));
}

int Converter::emitIntConstant(std::vector<int> dims, std::vector<int> values) {
  Tavro::BlobT blob;
  blob.dims = std::move(dims);
  blob.dataType = Tavro::DataType_INT32;
  blob.dataFormat = Tavro::DataFormat_NCHW;
  blob.int32Data = std::move(values);
  Tavro::OpParameterUnion param;
  param.Set(std::move(blob));
  return emit(Tavro::OpType_Const, -1, {}, std::move(param));
}

// A fused activation after an operator that wrote `produced` for TFLite tensor `output`.
bool Converter::activation(int kind, int output, int produced) {
  switch (static_cast<Activation>(kind)) {
    case Activation::kNone:
      return true;
    case Activation::kRelu: {
      Tavro::OpParameterUnion param;
      param.Set(Tavro::ReluParamT{});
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

std::unique_ptr<Tavro::Convolution2DCommonT> windowOf(int kw, int kh, int strideW, int strideH,
                                                      AxisPad padH, AxisPad padW) {
  auto common = std::make_unique<Tavro::Convolution2DCommonT>();
  common->kernelX = kw;
  common->kernelY = kh;
  common->strideX = strideW;
  common->strideY = strideH;
  common->pads = {padH.before, padW.before, padH.after, padW.after};
  return common;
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
  const size_t record = net_.oplist.size();
  const int written = emit(type, output, {source}, std::move(main));
  convolutions_[written] = record;
  return written;
}

bool Converter::convolution(const Operator& op, bool depthwise) {
  if (!operands(op, 2, 3, 1, "convolution")) return false;
  const auto folded = foldedPads_.find(op.inputs[0]);
  const bool padded = folded != foldedPads_.end();
  const int x = padded ? folded->second.input : op.inputs[0];
  const auto in = image(x);
  const auto out = image(op.outputs[0]);
  auto weights = floats(op.inputs[1]);
  auto bias = floats(op.inputs.size() > 2 ? op.inputs[2] : -1);
  if (!in || !out || !weights || !bias) return false;
  const auto& o = op.options;
  const int padding = o[depthwise ? depthwise::kPadding : conv::kPadding];
  const int strideW = o[depthwise ? depthwise::kStrideW : conv::kStrideW];
  const int strideH = o[depthwise ? depthwise::kStrideH : conv::kStrideH];
  const int dilationW = o[depthwise ? depthwise::kDilationW : conv::kDilationW];
  const int dilationH = o[depthwise ? depthwise::kDilationH : conv::kDilationH];
  const int act = o[depthwise ? depthwise::kActivation : conv::kActivation];
  const auto& wshape = tensor(op.inputs[1]).shape;
  if (wshape.size() != 4 || strideW <= 0 || strideH <= 0 || dilationW <= 0 || dilationH <= 0 ||
      strideW > 64 || strideH > 64 || dilationW > 64 || dilationH > 64) {
    return fail("convolution " + tensor(op.outputs[0]).name + " has a bad window");
  }
  const int kh = wshape[1], kw = wshape[2];
  const int outputs = depthwise ? wshape[3] : wshape[0];
  const int inputs = depthwise ? 1 : wshape[3];
  if (kh <= 0 || kw <= 0 || kh > 64 || kw > 64 || outputs != out->c ||
      weights->size() != static_cast<size_t>(elementCount(wshape)) ||
      (depthwise ? wshape[0] != 1 || outputs != in->c : inputs != in->c) ||
      (!bias->empty() && static_cast<int>(bias->size()) != outputs)) {
    return fail("convolution " + tensor(op.outputs[0]).name +
                " has weights that do not fit its input and output" +
                (depthwise && outputs != in->c ? " (depth multipliers are not converted)" : ""));
  }
  AxisPad padH, padW;
  if (padded) {
    // Only VALID convolutions read a folded pad.
    padH = folded->second.h;
    padW = folded->second.w;
  } else if (padding == static_cast<int>(Padding::kSame)) {
    padH = samePadding(in->h, kh, strideH, dilationH);
    padW = samePadding(in->w, kw, strideW, dilationW);
  } else if (padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(padding) + " is not converted");
  }
  if (windowOutput(in->h, padH, kh, strideH, dilationH) != out->h ||
      windowOutput(in->w, padW, kw, strideW, dilationW) != out->w) {
    return fail("convolution " + tensor(op.outputs[0]).name + " does not give its output's size");
  }

  // TFLite [out][kh][kw][in] (depthwise [1][kh][kw][channel]) to [out][in][kh][kw]
  // ([channel][kh][kw]). A convolution that reads the input takes the input step into its
  // weights (and, for an offset, its bias: exact only without padding, which the caller checks).
  const bool fromInput = x == input_ && foldInput_;
  const bool twin = op.outputs[0] == twin_;
  const int count = twin ? 2 : 1;
  std::vector<float> tavro(static_cast<size_t>(count) * outputs * inputs * kh * kw);
  std::vector<float> tavroBias(static_cast<size_t>(count) * outputs, 0.0f);
  for (int copy = 0; copy < count; ++copy) {
    const float sign = twin && copy == 0 ? -1.0f : 1.0f;
    for (int oc = 0; oc < outputs; ++oc) {
      const int dst = copy * outputs + oc;
      if (!bias->empty()) tavroBias[dst] = sign * (*bias)[oc];
      for (int ic = 0; ic < inputs; ++ic) {
        const int source = fromInput && fold_.reverseChannels ? inputs - 1 - ic : ic;
        const float scale = sign * (fromInput ? fold_.scale : 1.0f);
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            const size_t from =
                depthwise ? (static_cast<size_t>(ky) * kw + kx) * outputs + oc
                          : ((static_cast<size_t>(oc) * kh + ky) * kw + kx) * inputs + source;
            tavro[((static_cast<size_t>(dst) * inputs + ic) * kh + ky) * kw + kx] =
                (*weights)[from] * scale;
            if (fromInput && fold_.offset != 0.0f) {
              tavroBias[dst] += sign * (*weights)[from] * fold_.offset;
            }
          }
        }
      }
    }
  }

  auto common = windowOf(kw, kh, strideW, strideH, padH, padW);
  common->dilateX = dilationW;
  common->dilateY = dilationH;
  common->inputCount = depthwise ? in->c : inputs;
  common->outputCount = count * outputs;
  common->group = depthwise ? in->c : 1;
  if (act == static_cast<int>(Activation::kRelu)) common->relu = true;
  if (act == static_cast<int>(Activation::kRelu6)) common->relu6 = true;
  if (act != static_cast<int>(Activation::kNone) && !common->relu && !common->relu6) {
    return fail("fused activation " + std::to_string(act) + " is not converted");
  }
  if (twin && act != static_cast<int>(Activation::kNone)) {
    return fail("the output's logits pass an activation; no background channel can be added");
  }
  const auto source = value(x);
  if (!source) return false;
  emitConvolution(depthwise ? Tavro::OpType_ConvolutionDepthwise : Tavro::OpType_Convolution,
                  *source, op.outputs[0], std::move(common), std::move(tavro),
                  std::move(tavroBias));
  return true;
}

// FULLY_CONNECTED of one row: a 1 x 1 convolution over a one-pixel picture of the row.
bool Converter::readFullyConnected(const Operator& op) {
  if (!operands(op, 2, 3, 1, "fully connected operator")) return false;
  const int x = op.inputs[0];
  const auto& inShape = tensor(x).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const auto weights = floats(op.inputs[1]);
  const auto bias = floats(op.inputs.size() > 2 ? op.inputs[2] : -1);
  if (!weights || !bias) return false;
  const auto& wshape = tensor(op.inputs[1]).shape;
  const int64_t inCount = elementCount(inShape);
  const std::string& name = nameOf(op.outputs[0]);
  if (wshape.size() != 2 || wshape[0] <= 0 || wshape[1] <= 0 || inShape.empty() ||
      inCount != wshape[1] || elementCount(outShape) != wshape[0] ||
      weights->size() != static_cast<size_t>(wshape[0]) * wshape[1] ||
      (!bias->empty() && bias->size() != static_cast<size_t>(wshape[0]))) {
    return fail("fully connected " + name +
                " has weights that do not fit one row of its input and its output");
  }
  if (op.options[1] != 0) return fail("fully connected " + name + " has shuffled weights");
  const int act = op.options[0];
  if (act != static_cast<int>(Activation::kNone) && act != static_cast<int>(Activation::kRelu) &&
      act != static_cast<int>(Activation::kRelu6)) {
    return fail("fused activation " + std::to_string(act) + " is not converted");
  }
  const auto source = value(x);
  if (!source) return false;
  const int row = emitReshape(fileOrder(*source, x), {1, wshape[1], 1, 1}, -1);
  auto common = windowOf(1, 1, 1, 1, {}, {});
  common->inputCount = wshape[1];
  common->outputCount = wshape[0];
  common->relu = act == static_cast<int>(Activation::kRelu);
  common->relu6 = act == static_cast<int>(Activation::kRelu6);
  std::vector<float> b = bias->empty() ? std::vector<float>(wshape[0], 0.0f) : *bias;
  const int product = emitConvolution(Tavro::OpType_Convolution, row, -1, std::move(common),
                                      *weights, std::move(b));
  emitReshape(product, tavroDims(outShape), op.outputs[0]);
  return true;
}

bool Converter::transposedConvolution(const Operator& op) {
  if (!operands(op, 3, 3, 1, "transposed convolution")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  auto weights = floats(op.inputs[1]);
  auto bias = floats(op.inputs[2]);
  if (!in || !out || !weights || !bias) return false;
  if (op.customOptions.size() != 12) {
    return fail("the transposed convolution's options are not three int32");
  }
  int32_t options[3];
  for (int i = 0; i < 3; ++i) {
    const uint8_t* b = op.customOptions.data() + 4 * i;
    options[i] =
        static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  }
  const int padding = options[0], strideW = options[1], strideH = options[2];
  const auto& wshape = tensor(op.inputs[1]).shape;
  if (wshape.size() != 4 || strideW <= 0 || strideH <= 0 || strideW > 64 || strideH > 64) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name + " has a bad window");
  }
  const int outputs = wshape[0], kh = wshape[1], kw = wshape[2], inputs = wshape[3];
  if (kh <= 0 || kw <= 0 || kh > 64 || kw > 64 || inputs != in->c || outputs != out->c ||
      weights->size() != static_cast<size_t>(elementCount(wshape)) ||
      static_cast<int>(bias->size()) != outputs) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name +
                " has weights that do not fit its input and output");
  }
  AxisPad padH, padW;
  if (padding == static_cast<int>(Padding::kSame)) {
    // The output is in x stride, so the total is (in - 1) stride + k - in stride.
    const auto same = [](int k, int s) {
      const int total = std::max(k - s, 0);
      return AxisPad{total / 2, total - total / 2};
    };
    padH = same(kh, strideH);
    padW = same(kw, strideW);
  } else if (padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(padding) + " is not converted");
  }
  if ((int64_t{in->h} - 1) * strideH + kh - padH.before - padH.after != out->h ||
      (int64_t{in->w} - 1) * strideW + kw - padW.before - padW.after != out->w) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name +
                " does not give its output's size");
  }
  // TFLite [out][kh][kw][in] to the engine's [in][out][kh][kw].
  const bool twin = op.outputs[0] == twin_;
  const int count = twin ? 2 : 1;
  const int total = count * outputs;
  std::vector<float> tavro(static_cast<size_t>(inputs) * total * kh * kw);
  std::vector<float> tavroBias(static_cast<size_t>(total));
  for (int copy = 0; copy < count; ++copy) {
    const float sign = twin && copy == 0 ? -1.0f : 1.0f;
    for (int oc = 0; oc < outputs; ++oc) {
      const int dst = copy * outputs + oc;
      tavroBias[dst] = sign * (*bias)[oc];
      for (int ic = 0; ic < inputs; ++ic) {
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            tavro[((static_cast<size_t>(ic) * total + dst) * kh + ky) * kw + kx] =
                sign * (*weights)[((static_cast<size_t>(oc) * kh + ky) * kw + kx) * inputs + ic];
          }
        }
      }
    }
  }
  auto common = windowOf(kw, kh, strideW, strideH, padH, padW);
  common->inputCount = inputs;
  common->outputCount = total;
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  emitConvolution(Tavro::OpType_Deconvolution, *source, op.outputs[0], std::move(common),
                  std::move(tavro), std::move(tavroBias));
  return true;
}

// An average over the whole height and width: AVERAGE_POOL_2D of a window as large as its input,
// or MEAN over axes 1 and 2 (its output of rank 2 when the mean keeps no dimensions).
bool Converter::globalAverage(const Operator& op, int act) {
  const auto in = image(op.inputs[0]);
  if (!in) return false;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const bool flat = outShape.size() == 2 && outShape[0] == 1 && outShape[1] == in->c;
  if (!flat && (outShape.size() != 4 || outShape[0] != 1 || outShape[1] != 1 || outShape[2] != 1 ||
                outShape[3] != in->c)) {
    return fail("average " + tensor(op.outputs[0]).name +
                " is not over the whole picture; only global averages are converted");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PoolT param;
  param.global = true;
  param.poolType = kPoolAverage;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  int pooled = emit(Tavro::OpType_Pooling, flat ? -1 : op.outputs[0], {*source}, std::move(main));
  if (flat) pooled = emitReshape(pooled, {1, in->c}, op.outputs[0]);
  return activation(act, op.outputs[0], pooled);
}

bool Converter::readAveragePool2d(const Operator& op) {
  if (!operands(op, 1, 1, 1, "average pool")) return false;
  const auto in = image(op.inputs[0]);
  if (!in) return false;
  if (op.options[pool::kFilterW] != in->w || op.options[pool::kFilterH] != in->h ||
      op.options[pool::kStrideW] <= 0 || op.options[pool::kStrideH] <= 0) {
    return fail("only average pools over the whole picture are converted");
  }
  return globalAverage(op, op.options[pool::kActivation]);
}

bool Converter::readMean(const Operator& op) {
  if (!operands(op, 2, 2, 1, "mean")) return false;
  auto axes = ints(op.inputs[1]);
  if (!axes) return false;
  std::sort(axes->begin(), axes->end());
  if (*axes != std::vector<int32_t>{1, 2}) {
    return fail("only means over height and width are converted");
  }
  return globalAverage(op, 0);
}

bool Converter::readMaxPool2d(const Operator& op) {
  if (!operands(op, 1, 1, 1, "max pool")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  if (!in || !out) return false;
  const auto& o = op.options;
  const int strideW = o[pool::kStrideW], strideH = o[pool::kStrideH];
  const int kw = o[pool::kFilterW], kh = o[pool::kFilterH];
  const std::string& name = nameOf(op.outputs[0]);
  if (strideW <= 0 || strideH <= 0 || kw <= 0 || kh <= 0 || strideW > 64 || strideH > 64 ||
      kw > 64 || kh > 64 || out->c != in->c) {
    return fail("max pool " + name + " has a bad window");
  }
  AxisPad padH, padW;
  if (o[0] == static_cast<int>(Padding::kSame)) {
    padH = samePadding(in->h, kh, strideH, 1);
    padW = samePadding(in->w, kw, strideW, 1);
  } else if (o[0] != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(o[0]) + " is not converted");
  }
  if (windowOutput(in->h, padH, kh, strideH, 1) != out->h ||
      windowOutput(in->w, padW, kw, strideW, 1) != out->w) {
    return fail("max pool " + name + " does not give its output's size");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PoolT param;
  param.kernelX = kw;
  param.kernelY = kh;
  param.strideX = strideW;
  param.strideY = strideH;
  param.poolType = 0;  // maximum; padding never wins
  param.padRule = 0;
  param.ceilMode = false;
  param.pads = {padH.before, padW.before, padH.after, padW.after};
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int pooled = emit(Tavro::OpType_Pooling, op.outputs[0], {*source}, std::move(main));
  return activation(o[pool::kActivation], op.outputs[0], pooled);
}

std::optional<int> Converter::operand(int index, size_t rank) {
  if (!isConstant(index)) {
    if (tensor(index).shape.size() != rank) {
      fail("operands of different ranks meet at " + nameOf(index));
      return std::nullopt;
    }
    return value(index);
  }
  auto values = floats(index);
  if (!values) return std::nullopt;
  std::vector<int32_t> shape = tensor(index).shape;
  if (shape.size() > rank || static_cast<int64_t>(values->size()) != elementCount(shape)) {
    fail("constant " + nameOf(index) + " does not broadcast against its operator's output");
    return std::nullopt;
  }
  while (shape.size() < rank) shape.insert(shape.begin(), 1);
  return emitConstant(tavroDims(shape), toChannelFirst(*values, shape));
}

bool Converter::binary(const Operator& op, int kind) {
  if (!operands(op, 2, 2, 1, "binary operator")) return false;
  const size_t rank = tensor(op.outputs[0]).shape.size();
  if (isConstant(op.inputs[0]) && isConstant(op.inputs[1])) {
    return fail("operator on " + nameOf(op.outputs[0]) + " has only constant operands");
  }
  for (const int input : op.inputs) {
    if (!isConstant(input) && rank == 4 && !image(input)) return false;
  }
  // The output's extents are the operands' broadcast: each operand's is the output's or 1, and
  // each of the output's is one of the operands'.
  std::vector<int32_t> gives(rank, 1);
  for (const int input : op.inputs) {
    const auto& shape = tensor(input).shape;
    if (shape.size() > rank) return fail("operands of different ranks meet at " + nameOf(input));
    for (size_t d = 0; d < shape.size(); ++d) {
      int32_t& extent = gives[rank - shape.size() + d];
      if (shape[d] != 1 && extent != 1 && shape[d] != extent) {
        return fail("the operands of " + nameOf(op.outputs[0]) + " do not broadcast");
      }
      if (shape[d] != 1) extent = shape[d];
    }
  }
  if (!declared(op.outputs[0], gives)) return false;
  const auto a = operand(op.inputs[0], rank);
  if (!a) return false;
  const auto b = operand(op.inputs[1], rank);
  if (!b) return false;
  Tavro::BinaryOpT param;
  param.opType = kind;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int sum = emit(Tavro::OpType_BinaryOp, op.outputs[0], {*a, *b}, std::move(main));
  return activation(op.options[0], op.outputs[0], sum);
}

bool Converter::readConcatenation(const Operator& op) {
  if (op.inputs.empty() || op.outputs.size() != 1) {
    return fail("a concatenation has the wrong number of operands");
  }
  const auto& outShape = tensor(op.outputs[0]).shape;
  const int axis = tavroAxis(op.options[0], outShape.size());
  if (axis < 0) return fail("concatenation " + nameOf(op.outputs[0]) + " has a bad axis");
  const int fileAxis =
      op.options[0] < 0 ? op.options[0] + static_cast<int>(outShape.size()) : op.options[0];
  int64_t extent = 0;
  std::vector<int> sources;
  for (const int input : op.inputs) {
    const auto& shape = input < 0 ? outShape : tensor(input).shape;
    if (input < 0 || isConstant(input) || shape.size() != outShape.size()) {
      return fail("concatenation " + nameOf(op.outputs[0]) +
                  " has an operand that is not a computed tensor of its rank");
    }
    for (size_t d = 0; d < shape.size(); ++d) {
      if (static_cast<int>(d) != fileAxis && shape[d] != outShape[d]) {
        return fail("concatenation " + nameOf(op.outputs[0]) + " has operands of other extents");
      }
    }
    extent += shape[fileAxis];
    const auto source = value(input);
    if (!source) return false;
    sources.push_back(*source);
  }
  if (extent != outShape[fileAxis]) {
    return fail("concatenation " + nameOf(op.outputs[0]) + " does not give its output's size");
  }
  Tavro::AxisT param;
  param.axis = axis;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int joined = emit(Tavro::OpType_Concat, op.outputs[0], std::move(sources), std::move(main));
  return activation(op.options[1], op.outputs[0], joined);
}

bool Converter::readPad(const Operator& op) {
  if (!operands(op, 2, 2, 1, "pad")) return false;
  const auto& inShape = tensor(op.inputs[0]).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const auto pads = ints(op.inputs[1]);
  if (!pads) return false;
  const std::string& name = nameOf(op.outputs[0]);
  if (inShape.empty() || pads->size() != 2 * inShape.size() || outShape.size() != inShape.size()) {
    return fail("pad " + name + " does not give a before and after for every dimension");
  }
  for (size_t d = 0; d < inShape.size(); ++d) {
    const int32_t before = (*pads)[2 * d], after = (*pads)[2 * d + 1];
    if (before < 0 || after < 0 || before > 4096 || after > 4096 ||
        int64_t{inShape[d]} + before + after != outShape[d]) {
      return fail("pad " + name + " does not give its output's size");
    }
  }
  if (foldPadIntoReaders(op, *pads)) return true;
  std::vector<int> tavroPads(pads->begin(), pads->end());
  if (inShape.size() == 4) {
    tavroPads = {(*pads)[0], (*pads)[1], (*pads)[6], (*pads)[7],
                 (*pads)[2], (*pads)[3], (*pads)[4], (*pads)[5]};
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  const int extent = static_cast<int>(tavroPads.size());
  const int padding = emitIntConstant({extent}, std::move(tavroPads));
  emit(Tavro::OpType_Padding, op.outputs[0], {*source, padding}, {});
  return true;
}

int Converter::fileOrder(int source, int index) {
  const auto& shape = tensor(index).shape;
  if (shape.size() != 4 || sameOrderChannelFirst(shape)) return source;
  return emitPermute(source, {0, 2, 3, 1}, -1);
}

bool Converter::readReshape(const Operator& op) {
  if (!operands(op, 1, 2, 1, "reshape")) return false;
  const auto& inShape = tensor(op.inputs[0]).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const int64_t count = elementCount(outShape);
  if (inShape.empty() || outShape.empty() || count <= 0 || count != elementCount(inShape)) {
    return fail("reshape " + nameOf(op.outputs[0]) + " changes the number of elements");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  const int ordered = fileOrder(*source, op.inputs[0]);
  if (outShape.size() == 4 && !sameOrderChannelFirst(outShape)) {
    const int packed = emitReshape(ordered, {outShape.begin(), outShape.end()}, -1);
    emitPermute(packed, {0, 3, 1, 2}, op.outputs[0]);
  } else {
    emitReshape(ordered, tavroDims(outShape), op.outputs[0]);
  }
  return true;
}

bool Converter::readDepthToSpace(const Operator& op) {
  if (!operands(op, 1, 1, 1, "depth to space")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  if (!in || !out) return false;
  const int block = op.options[0];
  if (block < 2 || block > 16 || in->c % (block * block) != 0 ||
      int64_t{out->c} * block * block != in->c || out->h != int64_t{in->h} * block ||
      out->w != int64_t{in->w} * block) {
    return fail("depth to space " + nameOf(op.outputs[0]) + " has a bad block size");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::DepthSpaceParamT param;
  param.blockSize = block;
  param.mode = 0;  // the format's order: the block's row, its column, then the channel
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  emit(Tavro::OpType_DepthToSpace, op.outputs[0], {*source}, std::move(main));
  return true;
}

bool Converter::unary(const Operator& op, Tavro::OpType type, Tavro::OpParameterUnion param) {
  if (!operands(op, 1, 1, 1, "activation") ||
      !declared(op.outputs[0], tensor(op.inputs[0]).shape)) {
    return false;
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  emit(type, op.outputs[0], {*source}, std::move(param));
  return true;
}

bool Converter::readRelu(const Operator& op) {
  if (foldIntoConvolution(op, false)) return true;
  Tavro::OpParameterUnion param;
  param.Set(Tavro::ReluParamT{});
  return unary(op, Tavro::OpType_ReLU, std::move(param));
}

bool Converter::readRelu6(const Operator& op) {
  if (foldIntoConvolution(op, true)) return true;
  Tavro::OpParameterUnion param;
  param.Set(Tavro::Relu6ParamT{});
  return unary(op, Tavro::OpType_ReLU6, std::move(param));
}

bool Converter::readHardSwish(const Operator& op) {
  Tavro::UnaryOpParamT unaryParam;
  unaryParam.opType = kUnaryHardSwish;
  Tavro::OpParameterUnion param;
  param.Set(std::move(unaryParam));
  return unary(op, Tavro::OpType_UnaryOp, std::move(param));
}

// PRELU with one slope per channel (slopes of shape [C], [1, C], [1, 1, C] or [1, 1, 1, C]).
bool Converter::readPrelu(const Operator& op) {
  if (!operands(op, 2, 2, 1, "prelu")) return false;
  const auto in = image(op.inputs[0]);
  const auto slopes = floats(op.inputs[1]);
  if (!in || !slopes) return false;
  if (!declared(op.outputs[0], tensor(op.inputs[0]).shape)) return false;
  const auto& shape = tensor(op.inputs[1]).shape;
  bool perChannel =
      !shape.empty() && shape.back() == in->c && static_cast<int64_t>(slopes->size()) == in->c;
  for (size_t d = 0; d + 1 < shape.size(); ++d) perChannel = perChannel && shape[d] == 1;
  if (!perChannel) {
    return fail("prelu " + nameOf(op.outputs[0]) + " has slopes other than one per channel");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PReluParamT prelu;
  prelu.slopeCount = in->c;
  prelu.slopes = *slopes;
  Tavro::OpParameterUnion param;
  param.Set(std::move(prelu));
  emit(Tavro::OpType_PReLU, op.outputs[0], {*source}, std::move(param));
  return true;
}

bool Converter::readResizeBilinear(const Operator& op) {
  if (!operands(op, 2, 2, 1, "resize")) return false;
  const auto size = ints(op.inputs[1]);
  const auto out = image(op.outputs[0]);
  if (!size || !image(op.inputs[0]) || !out) return false;
  if (size->size() != 2 || (*size)[0] != out->h || (*size)[1] != out->w) {
    return fail("resize " + tensor(op.outputs[0]).name + " has a bad size");
  }
  if (!declared(op.outputs[0], {1, out->h, out->w, tensor(op.inputs[0]).shape[3]})) return false;
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::InterpT param;
  param.outputHeight = (*size)[0];
  param.outputWidth = (*size)[1];
  param.resizeType = 2;  // bilinear
  param.alignCorners = op.options[resize::kAlignCorners] != 0;
  param.halfPixelCenters = op.options[resize::kHalfPixelCenters] != 0;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  emit(Tavro::OpType_Interp, op.outputs[0], {*source}, std::move(main));
  return true;
}

bool Converter::readDequantize(const Operator& op) {
  if (!operands(op, 1, 1, 1, "dequantize")) return false;
  if (!isConstant(op.inputs[0])) {
    return fail("dequantize " + nameOf(op.outputs[0]) + " reads no constant");
  }
  if (!reserve(op.outputs[0], elementCount(tensor(op.inputs[0]).shape))) return false;
  auto values = floats(op.inputs[0]);
  if (!values) return false;
  folded_[op.outputs[0]] = std::move(*values);
  return true;
}

bool Converter::readDensify(const Operator& op) {
  if (!operands(op, 1, 1, 1, "densify")) return false;
  const Tensor& sparse = tensor(op.inputs[0]);
  const std::string& name = nameOf(op.outputs[0]);
  if (!sparse.sparsity || sparse.data.empty() || sparse.quantized ||
      (sparse.type != TensorType::kFloat32 && sparse.type != TensorType::kFloat16)) {
    return fail("densify " + name + " reads no sparse float constant");
  }
  if (tensor(op.outputs[0]).shape != sparse.shape) {
    return fail("densify " + name + " changes its constant's shape");
  }
  const int64_t count = elementCount(sparse.shape);
  if (count < 0 || count > kMaxDenseBytes / static_cast<int64_t>(sizeof(float))) {
    return fail("densify " + name + " would take more than " +
                std::to_string(kMaxDenseBytes >> 20) + " MiB");
  }
  if (!reserve(op.outputs[0], count)) return false;
  auto dense = floatValues(sparse);
  if (!dense) return fail("the sparsity of " + sparse.name + " does not describe its values");
  folded_[op.outputs[0]] = std::move(*dense);
  return true;
}

bool Converter::reserve(int index, int64_t count) {
  const int64_t most = kMaxFoldedBytes / static_cast<int64_t>(sizeof(float));
  if (count < 0 || count > most - foldedCount_) {
    return fail("constant " + nameOf(index) + " would take the constants the conversion makes " +
                "past " + std::to_string(kMaxFoldedBytes >> 20) + " MiB");
  }
  foldedCount_ += count;
  return true;
}

bool Converter::readCustom(const Operator& op) {
  if (op.customCode == kTransposedConvolution) return transposedConvolution(op);
  return fail("custom operator " + op.customCode + " is not converted");
}

// A ReLU or ReLU6 whose input only a convolution without activation writes and nothing else reads
// becomes that convolution's own clamp, which it applies while the result is at hand. False when
// the operator must stay an operator of its own.
// A zero pad of only the height and width of an image, read only by VALID convolutions (as a
// strided convolution's explicit pad is), becomes those convolutions' own padding: the padded
// image is never written. The input is the one the pad reads, so it must not be the network's
// input when the input step is folded into the convolutions.
bool Converter::foldPadIntoReaders(const Operator& op, const std::vector<int32_t>& pads) {
  const int padded = op.outputs[0];
  const auto& shape = tensor(op.inputs[0]).shape;
  if (shape.size() != 4 || pads.size() != 8 || pads[0] != 0 || pads[1] != 0 || pads[6] != 0 ||
      pads[7] != 0 || (foldInput_ && op.inputs[0] == input_) ||
      std::find(graph_.outputs.begin(), graph_.outputs.end(), padded) != graph_.outputs.end()) {
    return false;
  }
  bool read = false;
  for (const Operator& other : graph_.operators) {
    for (size_t i = 0; i < other.inputs.size(); ++i) {
      if (other.inputs[i] != padded) continue;
      const bool depthwise = other.code == static_cast<int32_t>(BuiltinOp::kDepthwiseConv2d);
      const bool convolution = depthwise || other.code == static_cast<int32_t>(BuiltinOp::kConv2d);
      const int paddingOption = depthwise ? depthwise::kPadding : conv::kPadding;
      if (!convolution || i != 0 ||
          other.options[paddingOption] != static_cast<int>(Padding::kValid)) {
        return false;
      }
      read = true;
    }
  }
  if (!read || !value(op.inputs[0])) return false;
  foldedPads_[padded] = {op.inputs[0], {pads[2], pads[3]}, {pads[4], pads[5]}};
  return true;
}

bool Converter::foldIntoConvolution(const Operator& op, bool relu6) {
  if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[0] < 0 ||
      tensor(op.outputs[0]).shape != tensor(op.inputs[0]).shape) {
    return false;  // the operator's own reader refuses what does not fit
  }
  const int input = op.inputs[0];
  const auto written = values_.find(input);
  if (written == values_.end()) return false;
  const auto producer = convolutions_.find(written->second);
  if (producer == convolutions_.end()) return false;
  int readers = 0;
  for (const Operator& other : graph_.operators) {
    readers += static_cast<int>(std::count(other.inputs.begin(), other.inputs.end(), input));
  }
  if (readers != 1 ||
      std::find(graph_.outputs.begin(), graph_.outputs.end(), input) != graph_.outputs.end()) {
    return false;
  }
  Tavro::Convolution2DCommonT& common =
      *net_.oplist[producer->second]->main.AsConvolution2D()->common;
  if (common.relu || common.relu6) return false;
  (relu6 ? common.relu6 : common.relu) = true;
  values_[op.outputs[0]] = written->second;
  return true;
}

bool Converter::convert(const Operator& op) {
  for (const OperatorEntry& entry : kOperators) {
    if (static_cast<int32_t>(entry.code) == op.code) return (this->*entry.read)(op);
  }
  return fail("builtin operator " + std::to_string(op.code) + " is not converted");
}

// The output must be the logistic of a one-channel convolution read by nothing else, whose
// negated twin then gives the background channel.
bool Converter::findOutputTwin() {
  if (graph_.outputs.size() != 1) return fail("the network must have exactly one output");
  const int output = graph_.outputs[0];
  const auto out = image(output);
  if (!out) return false;
  if (out->c != 1) return fail("the network's output must be one channel, the person");
  const Operator* logistic = nullptr;
  for (const Operator& op : graph_.operators) {
    if (!op.outputs.empty() && op.outputs[0] == output) logistic = &op;
  }
  if (logistic == nullptr || logistic->code != static_cast<int32_t>(BuiltinOp::kLogistic) ||
      logistic->inputs.size() != 1) {
    return fail("the network's output must come from a logistic");
  }
  const int logits = logistic->inputs[0];
  int readers = 0;
  const Operator* producer = nullptr;
  for (const Operator& op : graph_.operators) {
    readers += static_cast<int>(std::count(op.inputs.begin(), op.inputs.end(), logits));
    if (!op.outputs.empty() && op.outputs[0] == logits) producer = &op;
  }
  const bool convolutionLike =
      producer != nullptr && (producer->code == static_cast<int32_t>(BuiltinOp::kConv2d) ||
                              (producer->code == static_cast<int32_t>(BuiltinOp::kCustom) &&
                               producer->customCode == kTransposedConvolution));
  if (!convolutionLike || readers != 1) {
    return fail("the output's logistic must read a convolution that nothing else reads");
  }
  twin_ = logits;
  return true;
}

// Whether only convolutions read the input (as their data), all without padding when `validOnly`.
bool Converter::inputFeedsOnlyConvolutions(bool validOnly) const {
  for (const Operator& op : graph_.operators) {
    for (size_t i = 0; i < op.inputs.size(); ++i) {
      if (op.inputs[i] != input_) continue;
      if (op.code != static_cast<int32_t>(BuiltinOp::kConv2d) || i != 0) return false;
      if (validOnly && op.options[conv::kPadding] != static_cast<int>(Padding::kValid)) {
        return false;
      }
    }
  }
  return true;
}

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
  scale.scales.assign(static_cast<size_t>(in.c), fold_.scale);
  scale.biases.assign(static_cast<size_t>(in.c), fold_.offset);
  Tavro::OpParameterUnion main;
  main.Set(std::move(scale));
  values_[input_] =
      emitNamed(Tavro::OpType_Scale, nameOf(input_) + "/scaled", {received}, std::move(main));
}

// Every output of the file in its order, under its own name and in its own element order.
void Converter::finishOutputs() {
  for (const int output : graph_.outputs) {
    const int produced = values_[output];
    const std::string& name = nameOf(output);
    const auto& shape = tensor(output).shape;
    for (std::string& other : net_.tensorNames) {
      if (other == name) other += "/inner";
    }
    for (auto& record : net_.oplist) {
      if (record->name == name) record->name += "/inner";
    }
    int named = produced;
    if (shape.size() == 4 && !sameOrderChannelFirst(shape)) {
      named = emitPermute(produced, {0, 2, 3, 1}, -1, name);
    } else if (shape.size() == 4) {
      named = emitReshape(produced, {shape.begin(), shape.end()}, -1, name);
    } else {
      net_.tensorNames[static_cast<size_t>(produced)] = name;
      net_.oplist[static_cast<size_t>(produced)]->name = name;
    }
    net_.outputNames.push_back(net_.tensorNames[static_cast<size_t>(named)]);
  }
}

std::optional<Conversion> Converter::run(const std::string& description) {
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

  net_.auxString = description;
  emitInput(*in);
  for (const Operator& op : graph_.operators) {
    if (!convert(op)) return std::nullopt;
  }
  Conversion conversion;
  for (const int output : graph_.outputs) {
    if (!value(output)) return std::nullopt;
    conversion.outputs.push_back({nameOf(output), tensor(output).shape});
  }
  if (target_ == Target::kSegmentation) {
    net_.outputNames.push_back(net_.tensorNames[static_cast<size_t>(values_[graph_.outputs[0]])]);
  } else {
    finishOutputs();
  }

  flatbuffers::FlatBufferBuilder builder(1 << 20);
  builder.Finish(Tavro::Net::Pack(builder, &net_));
  conversion.model.assign(builder.GetBufferPointer(),
                          builder.GetBufferPointer() + builder.GetSize());
  conversion.inputWidth = in->w;
  conversion.inputHeight = in->h;
  if (!Tavro::verifyModel(conversion.model.data(), conversion.model.size())) {
    fail("the converted model does not pass the model checks");
    return std::nullopt;
  }
  return conversion;
}

}  // namespace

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
  if (!(range.high > range.low) || !std::isfinite(range.low) || !std::isfinite(range.high)) {
    *error = "the input range is empty";
    return std::nullopt;
  }
  const auto graph = readModel(file, error);
  if (!graph) return std::nullopt;
  const InputFold fold{(range.high - range.low) / 255.0f, range.low, false};
  return Converter(*graph, Target::kPublic, fold, error).run(description);
}

}  // namespace nexo::tflite
