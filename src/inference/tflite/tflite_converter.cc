#include "inference/tflite/tflite_converter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "inference/tavro/schema/model.h"
#include "inference/tavro/weights/half_float.h"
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
AxisPad samePadding(int in, int kernel, int stride, int dilation) {
  const int out = (in + stride - 1) / stride;
  const int total = std::max((out - 1) * stride + (kernel - 1) * dilation + 1 - in, 0);
  return {total / 2, total - total / 2};
}

class Converter {
 public:
  Converter(const Graph& graph, std::string* error) : graph_(graph), error_(*error) {}

  std::optional<Conversion> run(const std::string& description);

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  const Tensor& tensor(int index) const { return graph_.tensors[static_cast<size_t>(index)]; }
  std::optional<Image> image(int index);
  std::optional<std::vector<float>> floats(int index);
  std::optional<std::vector<int32_t>> ints(int index);
  // The Tavro tensor that holds computed TFLite tensor `index`.
  std::optional<int> value(int index);

  int emit(Tavro::OpType type, int output, std::vector<int> inputs, Tavro::OpParameterUnion param);
  bool activation(int activation, int output, int produced);

  bool convert(const Operator& op);
  bool emitConvolution(Tavro::OpType type, const Operator& op,
                       std::unique_ptr<Tavro::Convolution2DCommonT> common,
                       std::vector<float> weights, std::vector<float> bias);
  bool convolution(const Operator& op, bool depthwise);
  bool transposedConvolution(const Operator& op);
  bool globalAverage(const Operator& op, int activation);
  bool binary(const Operator& op, int kind);
  bool resizeBilinear(const Operator& op);
  bool unary(const Operator& op, Tavro::OpType type, Tavro::OpParameterUnion param = {});
  bool foldIntoConvolution(const Operator& op, bool relu6);
  bool findOutputTwin();
  bool inputFeedsOnlyConvolutions() const;

  const Graph& graph_;
  std::string& error_;
  Tavro::NetT net_;
  std::map<int, int> values_;                 // TFLite tensor -> Tavro tensor
  std::map<int, std::vector<float>> folded_;  // dequantized constants
  std::map<int, size_t> convolutions_;        // Tavro tensor -> the convolution-like op writing it
  int input_ = -1;
  int twin_ = -1;  // the one-channel tensor before the output's logistic
};

std::optional<Image> Converter::image(int index) {
  const auto& shape = tensor(index).shape;
  if (shape.size() != 4 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0 || shape[3] <= 0) {
    fail("tensor " + tensor(index).name + " is not a 1 x H x W x C activation");
    return std::nullopt;
  }
  return Image{shape[1], shape[2], shape[3]};
}

std::optional<std::vector<float>> Converter::floats(int index) {
  if (index < 0) return std::vector<float>();
  if (const auto it = folded_.find(index); it != folded_.end()) return it->second;
  const Tensor& t = tensor(index);
  if (t.data.empty() || t.quantized) {
    fail("tensor " + t.name + " should be a float constant");
    return std::nullopt;
  }
  const size_t count = t.data.size() / std::max<size_t>(elementSize(t.type), 1);
  std::vector<float> values(count);
  if (t.type == TensorType::kFloat32) {
    std::memcpy(values.data(), t.data.data(), count * sizeof(float));
  } else if (t.type == TensorType::kFloat16) {
    for (size_t i = 0; i < count; ++i) {
      values[i] = Tavro::halfToFloat(static_cast<uint16_t>(t.data[2 * i] | t.data[2 * i + 1] << 8));
    }
  } else {
    fail("tensor " + t.name + " should be a float constant");
    return std::nullopt;
  }
  return values;
}

std::optional<std::vector<int32_t>> Converter::ints(int index) {
  const Tensor& t = tensor(index);
  if (t.data.empty() || t.type != TensorType::kInt32) {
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

int Converter::emit(Tavro::OpType type, int output, std::vector<int> inputs,
                    Tavro::OpParameterUnion param) {
  auto record = std::make_unique<Tavro::OpT>();
  record->type = type;
  const int index = static_cast<int>(net_.tensorNames.size());
  record->name = output >= 0 && !tensor(output).name.empty() ? tensor(output).name
                                                             : "t" + std::to_string(index);
  if (output < 0 || values_.count(output) != 0) record->name += "/" + std::to_string(index);
  record->inputIndexes = std::move(inputs);
  record->outputIndexes = {index};
  record->main = std::move(param);
  record->defaultDimensionFormat = Tavro::DataFormat_NCHW;
  net_.tensorNames.push_back(record->name);
  net_.oplist.push_back(std::move(record));
  if (output >= 0) values_[output] = index;
  return index;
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

// A convolution-like operator reading the operator's first input.
bool Converter::emitConvolution(Tavro::OpType type, const Operator& op,
                                std::unique_ptr<Tavro::Convolution2DCommonT> common,
                                std::vector<float> weights, std::vector<float> bias) {
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::Convolution2DT param;
  param.common = std::move(common);
  param.weight = std::move(weights);
  param.bias = std::move(bias);
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const size_t record = net_.oplist.size();
  convolutions_[emit(type, op.outputs[0], {*source}, std::move(main))] = record;
  return true;
}

bool Converter::convolution(const Operator& op, bool depthwise) {
  if (op.inputs.size() < 2 || op.outputs.size() != 1) return fail("a convolution lacks operands");
  const int x = op.inputs[0];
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
      (depthwise ? wshape[0] != 1 || outputs != in->c : inputs != in->c) ||
      (!bias->empty() && static_cast<int>(bias->size()) != outputs)) {
    return fail("convolution " + tensor(op.outputs[0]).name +
                " has weights that do not fit its input and output" +
                (depthwise && outputs != in->c ? " (depth multipliers are not converted)" : ""));
  }
  AxisPad padH, padW;
  if (padding == static_cast<int>(Padding::kSame)) {
    padH = samePadding(in->h, kh, strideH, dilationH);
    padW = samePadding(in->w, kw, strideW, dilationW);
  } else if (padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(padding) + " is not converted");
  }
  const int expectH = (in->h + padH.before + padH.after - ((kh - 1) * dilationH + 1)) / strideH + 1;
  const int expectW = (in->w + padW.before + padW.after - ((kw - 1) * dilationW + 1)) / strideW + 1;
  if (expectH != out->h || expectW != out->w) {
    return fail("convolution " + tensor(op.outputs[0]).name + " does not give its output's size");
  }

  // TFLite [out][kh][kw][in] (depthwise [1][kh][kw][channel]) to [out][in][kh][kw]
  // ([channel][kh][kw]).
  const bool fromInput = x == input_;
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
        // The runtime's channels are reversed and in bytes.
        const int source = fromInput ? inputs - 1 - ic : ic;
        const float scale = sign * (fromInput ? kByteScale : 1.0f);
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            const size_t from =
                depthwise ? (static_cast<size_t>(ky) * kw + kx) * outputs + oc
                          : ((static_cast<size_t>(oc) * kh + ky) * kw + kx) * inputs + source;
            tavro[((static_cast<size_t>(dst) * inputs + ic) * kh + ky) * kw + kx] =
                (*weights)[from] * scale;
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
  return emitConvolution(depthwise ? Tavro::OpType_ConvolutionDepthwise : Tavro::OpType_Convolution,
                         op, std::move(common), std::move(tavro), std::move(tavroBias));
}

bool Converter::transposedConvolution(const Operator& op) {
  if (op.inputs.size() != 3 || op.outputs.size() != 1) {
    return fail("a transposed convolution lacks operands");
  }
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
      static_cast<int>(bias->size()) != outputs) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name +
                " has weights that do not fit its input and output");
  }
  AxisPad padH, padW;
  if (padding == static_cast<int>(Padding::kSame)) {
    const auto same = [](int size, int k, int s) {
      const int total = std::max((size - 1) * s + k - size * s, 0);
      return AxisPad{total / 2, total - total / 2};
    };
    padH = same(in->h, kh, strideH);
    padW = same(in->w, kw, strideW);
  } else if (padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(padding) + " is not converted");
  }
  if ((in->h - 1) * strideH + kh - padH.before - padH.after != out->h ||
      (in->w - 1) * strideW + kw - padW.before - padW.after != out->w) {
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
  return emitConvolution(Tavro::OpType_Deconvolution, op, std::move(common), std::move(tavro),
                         std::move(tavroBias));
}

// An average over the whole height and width: AVERAGE_POOL_2D of a window as large as its input,
// or MEAN over axes 1 and 2.
bool Converter::globalAverage(const Operator& op, int act) {
  if (op.inputs.empty() || op.outputs.size() != 1) return fail("an average lacks operands");
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  if (!in || !out) return false;
  if (out->h != 1 || out->w != 1 || out->c != in->c) {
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
  const int pooled = emit(Tavro::OpType_Pooling, op.outputs[0], {*source}, std::move(main));
  return activation(act, op.outputs[0], pooled);
}

bool Converter::binary(const Operator& op, int kind) {
  if (op.inputs.size() != 2 || op.outputs.size() != 1)
    return fail("a binary operator lacks operands");
  for (const int operand : op.inputs) {
    if (!tensor(operand).data.empty() || folded_.count(operand) != 0) {
      return fail("operator on " + tensor(op.outputs[0]).name +
                  " has a constant operand; only computed operands are converted");
    }
    if (!image(operand)) return false;
  }
  const auto a = value(op.inputs[0]);
  const auto b = value(op.inputs[1]);
  if (!a || !b) return false;
  Tavro::BinaryOpT param;
  param.opType = kind;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int sum = emit(Tavro::OpType_BinaryOp, op.outputs[0], {*a, *b}, std::move(main));
  return activation(op.options[0], op.outputs[0], sum);
}

bool Converter::resizeBilinear(const Operator& op) {
  if (op.inputs.size() != 2 || op.outputs.size() != 1) return fail("a resize lacks operands");
  const auto size = ints(op.inputs[1]);
  if (!size || !image(op.inputs[0])) return false;
  if (size->size() != 2 || (*size)[0] <= 0 || (*size)[1] <= 0) {
    return fail("resize " + tensor(op.outputs[0]).name + " has a bad size");
  }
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

bool Converter::unary(const Operator& op, Tavro::OpType type, Tavro::OpParameterUnion param) {
  if (op.inputs.empty() || op.outputs.size() != 1) return fail("an activation lacks operands");
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  emit(type, op.outputs[0], {*source}, std::move(param));
  return true;
}

// A ReLU or ReLU6 whose input only a convolution without activation writes and nothing else reads
// becomes that convolution's own clamp, which it applies while the result is at hand. False when
// the operator must stay an operator of its own.
bool Converter::foldIntoConvolution(const Operator& op, bool relu6) {
  if (op.inputs.size() != 1 || op.outputs.size() != 1) return false;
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
  switch (static_cast<BuiltinOp>(op.code)) {
    case BuiltinOp::kDequantize: {
      if (op.inputs.size() != 1 || op.outputs.size() != 1)
        return fail("a dequantize lacks operands");
      auto values = floats(op.inputs[0]);
      if (!values) return false;
      folded_[op.outputs[0]] = std::move(*values);
      return true;
    }
    case BuiltinOp::kConv2d:
      return convolution(op, false);
    case BuiltinOp::kDepthwiseConv2d:
      return convolution(op, true);
    case BuiltinOp::kAveragePool2d: {
      const auto in = op.inputs.empty() ? std::nullopt : image(op.inputs[0]);
      if (!in) return false;
      if (op.options[pool::kFilterW] != in->w || op.options[pool::kFilterH] != in->h ||
          op.options[pool::kStrideW] <= 0 || op.options[pool::kStrideH] <= 0) {
        return fail("only average pools over the whole picture are converted");
      }
      return globalAverage(op, op.options[pool::kActivation]);
    }
    case BuiltinOp::kMean: {
      if (op.inputs.size() != 2) return fail("a mean lacks operands");
      auto axes = ints(op.inputs[1]);
      if (!axes) return false;
      std::sort(axes->begin(), axes->end());
      if (*axes != std::vector<int32_t>{1, 2})
        return fail("only means over height and width are converted");
      return globalAverage(op, 0);
    }
    case BuiltinOp::kAdd:
      return binary(op, kBinaryAdd);
    case BuiltinOp::kMul:
      return binary(op, kBinaryMultiply);
    case BuiltinOp::kRelu: {
      if (foldIntoConvolution(op, false)) return true;
      Tavro::OpParameterUnion param;
      param.Set(Tavro::ReluParamT{});
      return unary(op, Tavro::OpType_ReLU, std::move(param));
    }
    case BuiltinOp::kRelu6: {
      if (foldIntoConvolution(op, true)) return true;
      Tavro::OpParameterUnion param;
      param.Set(Tavro::Relu6ParamT{});
      return unary(op, Tavro::OpType_ReLU6, std::move(param));
    }
    case BuiltinOp::kLogistic:
      return unary(op, Tavro::OpType_Sigmoid);
    case BuiltinOp::kHardSwish: {
      Tavro::UnaryOpParamT unaryParam;
      unaryParam.opType = kUnaryHardSwish;
      Tavro::OpParameterUnion param;
      param.Set(std::move(unaryParam));
      return unary(op, Tavro::OpType_UnaryOp, std::move(param));
    }
    case BuiltinOp::kResizeBilinear:
      return resizeBilinear(op);
    case BuiltinOp::kCustom:
      if (op.customCode == kTransposedConvolution) return transposedConvolution(op);
      return fail("custom operator " + op.customCode + " is not converted");
    default:
      return fail("builtin operator " + std::to_string(op.code) + " is not converted");
  }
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

bool Converter::inputFeedsOnlyConvolutions() const {
  for (const Operator& op : graph_.operators) {
    for (size_t i = 0; i < op.inputs.size(); ++i) {
      if (op.inputs[i] != input_) continue;
      if (op.code != static_cast<int32_t>(BuiltinOp::kConv2d) || i != 0) return false;
    }
  }
  return true;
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
  if (!inputFeedsOnlyConvolutions()) {
    fail(
        "the network's input feeds an operator other than a convolution; the byte scale and "
        "channel order cannot be folded");
    return std::nullopt;
  }
  if (!findOutputTwin()) return std::nullopt;

  net_.auxString = description;
  Tavro::InputT input;
  input.dims = {1, in->c, in->h, in->w};
  input.dataFormat = Tavro::DataFormat_NCHW;
  input.dataType = Tavro::DataType_FLOAT;
  Tavro::OpParameterUnion param;
  param.Set(std::move(input));
  emit(Tavro::OpType_Input, input_, {}, std::move(param));
  for (const Operator& op : graph_.operators) {
    if (!convert(op)) return std::nullopt;
  }
  const auto output = value(graph_.outputs[0]);
  if (!output) return std::nullopt;
  net_.outputNames.push_back(net_.tensorNames[static_cast<size_t>(*output)]);

  flatbuffers::FlatBufferBuilder builder(1 << 20);
  builder.Finish(Tavro::Net::Pack(builder, &net_));
  Conversion conversion;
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
  return Converter(*graph, error).run(description);
}

}  // namespace nexo::tflite
