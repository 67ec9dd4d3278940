#pragma once

// Reads a TensorFlow Lite model file (a FlatBuffers buffer whose root table is `Model`, file
// identifier "TFL3") into plain values, through the FlatBuffers library's table access and its
// verifier, without a schema: every offset, vector and string is bounds-checked before it is
// read, so any file, however damaged, gives either a graph or a message. Only what a converter
// needs is kept: the first subgraph's tensors, operators in execution order, the constant data
// of each tensor and the scalar fields of the option tables it knows.
//
// A build tool's reader, not part of the libraries' interface. Values point into the file's
// bytes, which must outlive the graph.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nexo::tflite {

// Builtin operator codes that the converter knows, with the format's numbers.
enum class BuiltinOp : int32_t {
  kAdd = 0,
  kAveragePool2d = 1,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kResizeBilinear = 23,
  kMean = 40,
  kCustom = 32,
  kHardSwish = 117,
};

enum class TensorType : int8_t {
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUint8 = 3,
  kInt64 = 4,
  kInt8 = 9,
};

enum class Padding : int32_t { kSame = 0, kValid = 1 };
enum class Activation : int32_t { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3, kTanh = 4 };

struct Tensor {
  std::vector<int32_t> shape;
  TensorType type = TensorType::kFloat32;
  std::string name;
  std::span<const uint8_t> data;  // empty for a tensor computed at run time
  bool quantized = false;         // carries quantization parameters
};

// The scalar option fields of an operator, by field number; absent fields read as the
// format's defaults (zero, or one for the dilation factors).
struct Operator {
  int32_t code = 0;  // a BuiltinOp value, or another builtin the converter refuses
  std::string customCode;
  std::vector<int32_t> inputs;  // -1: an absent optional input
  std::vector<int32_t> outputs;
  std::array<int32_t, 8> options{};
  std::span<const uint8_t> customOptions;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<Operator> operators;
  std::string description;
};

// The graph of the file's first subgraph; nullopt with `*error` set when the file is not a
// well-formed model, a tensor or operator index is out of range, or constant data does not fit
// its tensor.
std::optional<Graph> readModel(std::span<const uint8_t> file, std::string* error);

// Element count of a shape, or -1 when an extent is negative or the product overflows.
int64_t elementCount(std::span<const int32_t> shape);

// The bytes of one element of `type`, or 0 for a type the converter does not read.
size_t elementSize(TensorType type);

}  // namespace nexo::tflite
