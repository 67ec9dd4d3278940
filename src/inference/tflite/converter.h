#pragma once

// The converter's parts, shared by its files (inside the converter only):
//  - tflite_converter.cc: the course of a conversion, the operator table and the entry points;
//  - converter_reading.cc: the file's tensors read as images, constants and operands;
//  - converter_windows.cc and converter_operators.cc: the operator readers, the windowed ones
//    (convolutions, pools, averages, fully connected) and the others;
//  - converter_folding.cc: what is folded into what the model keeps (the input step and the
//    background twin into convolutions, zero pads and clamps into their readers and writers,
//    float16 and sparse constants into dense ones);
//  - converter_writing.cc: the model's operators and constants written.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/string_format.h"
#include "inference/tavro/schema/model.h"
#include "inference/tflite/tflite_converter.h"
#include "inference/tflite/tflite_file.h"

namespace nexo::tflite::internal {

inline constexpr char kTransposedConvolution[] = "Convolution2DTransposeBias";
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
inline AxisPad samePadding(int in, int kernel, int stride, int dilation) {
  const int64_t out = (int64_t{in} + stride - 1) / stride;
  const int total = static_cast<int>(
      std::max<int64_t>((out - 1) * stride + int64_t{kernel - 1} * dilation + 1 - in, 0));
  return {total / 2, total - total / 2};
}

// The output extent of a window of `kernel` taps `dilation` apart moved by `stride` over `in`
// padded by `pad`, in 64 bits.
inline int64_t windowOutput(int in, AxisPad pad, int kernel, int stride, int dilation) {
  return (int64_t{in} + pad.before + pad.after - (int64_t{kernel - 1} * dilation + 1)) / stride + 1;
}

// What the input step does with the bytes the model receives: x * scale + offset, per channel,
// with the channels reversed first for the segmentation runtime.
struct InputFold {
  float scale = 1.0f;
  float offset = 0.0f;
  bool reverseChannels = false;
};

// A convolution's window options, read from the option slots of its kind.
struct Window {
  int padding = 0, strideW = 1, strideH = 1, dilationW = 1, dilationH = 1, activation = 0;
};

// A convolution's kernel: its extents and its output and input channels (1 input channel for a
// depthwise one, which has one output per input channel).
struct Kernel {
  int kh = 0, kw = 0, outputs = 0, inputs = 0;
};

// A convolution's weights and bias in the engine's order.
struct Weights {
  std::vector<float> weights, bias;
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

  // The reason quotes the file's own names, shown as outside text is.
  bool fail(const std::string& why) {
    error_ = rtc::ShownText(why);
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
  int emitBlob(Tavro::BlobT blob);
  bool activation(int activation, int output, int produced);
  std::optional<Image> prepareInput();
  std::optional<Conversion> pack(const Image& in, Conversion conversion);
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
  // A convolution's kernel extents and channels, after checking its window and weights against
  // its input and output.
  std::optional<Kernel> convolutionKernel(const Operator& op, bool depthwise, const Window& window,
                                          const Image& in, const Image& out, size_t weights,
                                          size_t bias);
  // The padding that gives a window's output size over `in`: a folded pad's, SAME's or VALID's.
  bool windowPadding(const Operator& op, const Window& window, const Kernel& kernel,
                     const Image& in, const Image& out, AxisPad* padH, AxisPad* padW);
  // The window's common record with its activation fused; null after the message for an
  // activation that cannot be fused.
  std::unique_ptr<Tavro::Convolution2DCommonT> convolutionCommon(const Window& window,
                                                                 const Kernel& kernel,
                                                                 bool depthwise, int copies,
                                                                 AxisPad padH, AxisPad padW,
                                                                 const Image& in);
  // The engine's weights and bias of a convolution of `kernel` from the file's, with the input
  // step folded in when it reads the input and a negated copy first for the output's twin.
  Weights convolutionWeights(bool depthwise, bool fromInput, bool twin, const Kernel& kernel,
                             const std::vector<float>& weights,
                             const std::vector<float>& bias) const;
  bool transposedConvolution(const Operator& op);
  // A transposed convolution's padding for its padding option, or false after the message.
  bool transposedPadding(const Operator& op, int padding, const Kernel& kernel, int strideW,
                         int strideH, const Image& in, const Image& out, AxisPad* padH,
                         AxisPad* padW);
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
inline std::vector<int> tavroDims(const std::vector<int32_t>& shape) {
  if (shape.size() == 4) return {shape[0], shape[3], shape[1], shape[2]};
  return {shape.begin(), shape.end()};
}

// The model's axis of file axis `axis` (negative counts from the end) of a tensor of `rank`, or
// -1 when out of range.
inline int tavroAxis(int axis, size_t rank) {
  const int r = static_cast<int>(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return -1;
  if (rank != 4) return axis;
  constexpr int kChannelFirst[] = {0, 2, 3, 1};
  return kChannelFirst[axis];
}

}  // namespace nexo::tflite::internal
