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
  kConcatenation = 2,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDepthToSpace = 5,
  kDequantize = 6,
  kFullyConnected = 9,
  kLogistic = 14,
  kMaxPool2d = 17,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kReshape = 22,
  kResizeBilinear = 23,
  kCustom = 32,
  kPad = 34,
  kMean = 40,
  kPrelu = 54,
  kHardSwish = 117,
  kDensify = 124,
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

// How a sparse constant's values are laid out (Tensor field 6, SparsityParameters): its
// dimensions are walked in `traversalOrder`; those past the tensor's rank are the dimensions of a
// block, and `blockMap` names the tensor dimension each of them splits.
struct Sparsity {
  enum class Format : int8_t { kDense = 0, kSparseCsr = 1 };
  struct Dimension {
    Format format = Format::kDense;
    int32_t denseSize = 0;
    std::vector<int32_t> segments;  // SPARSE_CSR: for parent position p, indices[seg[p]..seg[p+1])
    std::vector<int32_t> indices;
  };
  std::vector<int32_t> traversalOrder;
  std::vector<int32_t> blockMap;
  std::vector<Dimension> dimensions;
};

struct Tensor {
  std::vector<int32_t> shape;
  TensorType type = TensorType::kFloat32;
  std::string name;
  std::span<const uint8_t> data;     // empty for a tensor computed at run time
  bool quantized = false;            // carries quantization parameters
  std::optional<Sparsity> sparsity;  // set for a sparse constant: `data` holds only its values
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
// well-formed model, a tensor or operator index is out of range, a tensor has more than kMaxRank
// dimensions, or constant data does not fit its tensor.
std::optional<Graph> readModel(std::span<const uint8_t> file, std::string* error);

// The most dimensions a tensor may have, as the engine's tensors hold; a file's others are
// refused as they are read.
inline constexpr size_t kMaxRank = 6;

// The most bytes a sparse constant may take laid out densely: a few stored values can describe
// a matrix of gigabytes, and no network the converter is meant for has a constant near this.
inline constexpr int64_t kMaxDenseBytes = int64_t{256} << 20;
// The most bytes of all the constants a conversion lays out itself (densified sparse ones and
// dequantized half floats) together: each densify or dequantize of one stored constant makes a
// copy of its own, so a short file could otherwise ask for that many times over.
inline constexpr int64_t kMaxFoldedBytes = int64_t{256} << 20;

// The float values of a float32 or float16 constant, a sparse one laid out densely; nullopt for
// another type, a computed tensor, sparsity that does not describe the shape and values, or a
// sparse constant of more than kMaxDenseBytes densely.
std::optional<std::vector<float>> floatValues(const Tensor& tensor);

// Whether a tensor of `shape` holds its values in the same order channel-first as in the file's
// NHWC: rank 4 of one pixel or of one channel.
bool sameOrderChannelFirst(const std::vector<int32_t>& shape);

// The values of a tensor of the file's `shape` channel-first (NCHW) at rank 4; others unchanged.
std::vector<float> toChannelFirst(const std::vector<float>& values,
                                  const std::vector<int32_t>& shape);

// Element count of a shape, or -1 when an extent is negative or the product overflows.
int64_t elementCount(std::span<const int32_t> shape);

// The bytes of one element of `type`, or 0 for a type the converter does not read.
size_t elementSize(TensorType type);

}  // namespace nexo::tflite
