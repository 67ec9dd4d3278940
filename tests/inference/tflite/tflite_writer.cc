/*
 * Collects tensors, constant bytes and operators in three lists, and finish() serializes them into
 * a TensorFlow Lite flatbuffer with one subgraph. The calls that add a tensor return its index,
 * which later calls pass as an operator's input or output. Operators are written in the order they
 * were recorded, so a test has to add them in execution order. FlatBuffers cannot nest the
 * building of tables, vectors or strings, so children are finished before the StartTable of the
 * table that refers to them.
 */
#include "tflite_writer.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <map>
#include <utility>

#include "inference/tavro/weights/half_float.h"

namespace nexo::tflite::test {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::voffset_t;

// Byte offset of a field's slot in a FlatBuffers vtable: two 16-bit sizes come first, then one
// 16-bit slot per field, so field 3 sits at 4 + 2 * 3 = 10.
constexpr voffset_t field(int number) { return static_cast<voffset_t>(4 + 2 * number); }

// Nearest half float of a value in the normal range, rounding to nearest even.
uint16_t toHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  // Moves the exponent from float32's bias of 127 to half's bias of 15. For 1.0f the stored 127
  // becomes 15, and 15 << 10 gives 0x3c00, which is 1.0 as a half.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffffu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // the tests use no tiny values
  uint32_t half = sign | static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
  const uint32_t rest = mantissa & 0x1fffu;
  // The 13 dropped bits decide the rounding, and 0x1000 is exactly half a step. 1 + 2^-11 is such
  // a tie on an even value and stays 0x3c00, while 1 + 3 * 2^-11 ties on the odd 0x3c01 and
  // becomes 0x3c02. A carry out of the mantissa runs into the exponent, which correctly gives the
  // next power of two.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(half);
}

// Copies the values' object representation, so the bytes are in the byte order of the machine
// running the tests.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// An Int32Vector table: its field 0 holds the values.
Offset<void> writeInts(FlatBufferBuilder& b, const std::vector<int32_t>& values) {
  const auto vector = b.CreateVector(values);
  const auto start = b.StartTable();
  b.AddOffset(field(0), vector);
  return Offset<void>(b.EndTable(start));
}

// SparsityParameters whose dimensions are walked in the shape's order.
Offset<void> writeSparsity(FlatBufferBuilder& b,
                           const std::vector<TfliteWriter::SparseDimension>& dimensions) {
  std::vector<int32_t> order(dimensions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  const auto orderVector = b.CreateVector(order);
  std::vector<Offset<void>> tables;
  for (const TfliteWriter::SparseDimension& d : dimensions) {
    // These stay null for a dense dimension, which has no index arrays to write.
    Offset<void> segments, indices;
    if (d.compressed) {
      segments = writeInts(b, d.segments);
      indices = writeInts(b, d.indices);
    }
    const auto start = b.StartTable();
    // AddElement leaves out a field whose value equals the default given as its last argument.
    // With -1 as that default, a format of 0 (dense) and a size of 0 are still stored.
    b.AddElement<int8_t>(field(0), d.compressed ? 1 : 0, -1);
    b.AddElement<int32_t>(field(1), d.denseSize, -1);
    if (d.compressed) {
      // The index arrays are unions, so each needs a type tag beside its offset: fields 2 and 3
      // for the segments, 4 and 5 for the indices.
      b.AddElement<uint8_t>(field(2), 1, 0);  // Int32Vector
      b.AddOffset(field(3), segments);
      b.AddElement<uint8_t>(field(4), 1, 0);
      b.AddOffset(field(5), indices);
    }
    tables.push_back(Offset<void>(b.EndTable(start)));
  }
  const auto dimensionVector = b.CreateVector(tables);
  const auto start = b.StartTable();
  b.AddOffset(field(0), orderVector);
  // Field 1, the block map, is left out because no dimension here is split into blocks.
  b.AddOffset(field(2), dimensionVector);
  return Offset<void>(b.EndTable(start));
}

}  // namespace

// Gives each non-empty constant a buffer of its own and returns the tensor's index. Empty data
// maps to buffer 0, so a constant without values is recorded just like a tensor computed at run
// time.
int TfliteWriter::add(std::vector<int32_t> shape, TensorType type, std::vector<uint8_t> data) {
  uint32_t buffer = 0;
  if (!data.empty()) {
    buffer = static_cast<uint32_t>(buffers_.size());
    buffers_.push_back(std::move(data));
  }
  tensors_.push_back({std::move(shape), type, buffer, {}});
  return static_cast<int>(tensors_.size()) - 1;
}

int TfliteWriter::tensor(std::vector<int32_t> shape) {
  return add(std::move(shape), TensorType::kFloat32, {});
}

int TfliteWriter::floatConstant(std::vector<int32_t> shape, const std::vector<float>& values) {
  return add(std::move(shape), TensorType::kFloat32, bytesOf(values));
}

// Returns the index of the float32 output of the DEQUANTIZE, not of the stored half tensor. The
// operator is recorded at once and so precedes whatever later uses the result.
int TfliteWriter::halfConstant(std::vector<int32_t> shape, const std::vector<float>& values) {
  std::vector<uint16_t> halves;
  for (const float v : values) halves.push_back(toHalf(v));
  const int stored = add(shape, TensorType::kFloat16, bytesOf(halves));
  const int dequantized = tensor(std::move(shape));
  op(BuiltinOp::kDequantize, {stored}, {dequantized});
  return dequantized;
}

int TfliteWriter::intConstant(std::vector<int32_t> shape, const std::vector<int32_t>& values) {
  return add(std::move(shape), TensorType::kInt32, bytesOf(values));
}

// Builds the compressed column layout row by row, `values` being row-major with rows * columns
// entries. For 2 x 3 values {0, 5, 0, 7, 0, 8} it keeps {5, 7, 8} with indices {1, 0, 2} and
// segments {0, 1, 3}: row 1 owns entries 1 up to, not including, 3.
int TfliteWriter::sparseConstant(int32_t rows, int32_t columns, const std::vector<float>& values) {
  std::vector<float> kept;
  std::vector<int32_t> segments{0}, indices;
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const float v = values[static_cast<size_t>(r) * columns + c];
      if (v == 0.0f) continue;
      kept.push_back(v);
      indices.push_back(c);
    }
    // Runs for an empty row too, which repeats the previous end, so segments has rows + 1 entries.
    segments.push_back(static_cast<int32_t>(indices.size()));
  }
  SparseDimension dense;
  dense.denseSize = rows;
  SparseDimension compressed;
  compressed.compressed = true;
  compressed.segments = std::move(segments);
  compressed.indices = std::move(indices);
  return sparseConstant({rows, columns}, {dense, compressed}, kept);
}

int TfliteWriter::sparseConstant(std::vector<int32_t> shape,
                                 std::vector<SparseDimension> dimensions,
                                 const std::vector<float>& kept) {
  const int stored = add(shape, TensorType::kFloat32, bytesOf(kept));
  // The layout goes on the stored tensor alone; the DENSIFY output added next has the same shape
  // but no sparsity. With no dimensions given, finish() writes the stored tensor without sparsity
  // as well.
  tensors_[static_cast<size_t>(stored)].sparse = std::move(dimensions);
  const int dense = tensor(std::move(shape));
  op(BuiltinOp::kDensify, {stored}, {dense});
  return dense;
}

void TfliteWriter::op(BuiltinOp code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                      std::vector<OptionField> options) {
  ops_.push_back(
      {static_cast<int>(code), "", std::move(inputs), std::move(outputs), std::move(options), {}});
}

void TfliteWriter::custom(const std::string& code, std::vector<int32_t> inputs,
                          std::vector<int32_t> outputs, std::vector<uint8_t> options) {
  ops_.push_back({static_cast<int>(BuiltinOp::kCustom),
                  code,
                  std::move(inputs),
                  std::move(outputs),
                  {},
                  std::move(options)});
}

// Uses a fresh builder and changes no member, so it can be called again, for example with other
// graph inputs or outputs.
std::vector<uint8_t> TfliteWriter::finish(std::vector<int32_t> inputs,
                                          std::vector<int32_t> outputs) const {
  FlatBufferBuilder b;
  std::vector<Offset<void>> buffers;
  // One table per buffer in list order, as tensors refer to buffers by position. Buffer 0 becomes
  // a table without a data field.
  for (const auto& data : buffers_) {
    const auto bytes = data.empty() ? Offset<flatbuffers::Vector<uint8_t>>() : b.CreateVector(data);
    const auto start = b.StartTable();
    if (!data.empty()) b.AddOffset(field(0), bytes);
    buffers.push_back(Offset<void>(b.EndTable(start)));
  }
  std::vector<Offset<void>> tensors;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const auto& t = tensors_[i];
    const auto shape = b.CreateVector(t.shape);
    const auto name = b.CreateString("tensor" + std::to_string(i));
    Offset<void> sparsity;
    if (!t.sparse.empty()) sparsity = writeSparsity(b, t.sparse);
    const auto start = b.StartTable();
    b.AddOffset(field(0), shape);
    b.AddElement<int8_t>(field(1), static_cast<int8_t>(t.type), 0);
    // For a run-time tensor the value equals the default 0 and is left out; a reader then gets 0,
    // the empty buffer.
    b.AddElement<uint32_t>(field(2), t.buffer, 0);
    b.AddOffset(field(3), name);
    if (!t.sparse.empty()) b.AddOffset(field(6), sparsity);
    tensors.push_back(Offset<void>(b.EndTable(start)));
  }
  // One operator code per distinct (builtin, custom code).
  std::map<std::pair<int, std::string>, uint32_t> codeIndex;
  std::vector<Offset<void>> codes;
  for (const OpRecord& op : ops_) {
    // The custom name is part of the key because custom operators share one builtin number and
    // differ by name alone.
    const auto key = std::make_pair(op.code, op.customCode);
    if (codeIndex.count(key) != 0) continue;
    codeIndex[key] = static_cast<uint32_t>(codes.size());
    const auto custom =
        op.customCode.empty() ? Offset<flatbuffers::String>() : b.CreateString(op.customCode);
    const auto start = b.StartTable();
    // Field 0 is a signed byte, so larger codes are capped at 127 there and the full number goes
    // into field 3. A code of 150 is stored as 127 and 150, and readers take the larger.
    b.AddElement<int8_t>(field(0), static_cast<int8_t>(std::min(op.code, 127)), 0);
    if (!op.customCode.empty()) b.AddOffset(field(1), custom);
    b.AddElement<int32_t>(field(2), 1, 0);
    b.AddElement<int32_t>(field(3), op.code, 0);
    codes.push_back(Offset<void>(b.EndTable(start)));
  }
  std::vector<Offset<void>> operators;
  for (const OpRecord& op : ops_) {
    const auto in = b.CreateVector(op.inputs);
    const auto out = b.CreateVector(op.outputs);
    Offset<void> options;
    if (!op.options.empty()) {
      const auto start = b.StartTable();
      for (const OptionField& f : op.options) {
        if (f.size == 1) {
          // The unlikely defaults, -128 here and INT32_MIN below, make ordinary option values, 0
          // included, be stored explicitly instead of being dropped as defaults.
          b.AddElement<int8_t>(field(f.number), static_cast<int8_t>(f.value), -128);
        } else {
          b.AddElement<int32_t>(field(f.number), f.value, INT32_MIN);
        }
      }
      options = Offset<void>(b.EndTable(start));
    }
    const auto customOptions = op.customOptions.empty() ? Offset<flatbuffers::Vector<uint8_t>>()
                                                        : b.CreateVector(op.customOptions);
    const auto start = b.StartTable();
    // With this default, index 0 is written out too. The lookup cannot miss, since the loop above
    // entered the key of each recorded operator.
    b.AddElement<uint32_t>(field(0), codeIndex.at({op.code, op.customCode}), 0xffffffffu);
    b.AddOffset(field(1), in);
    b.AddOffset(field(2), out);
    if (!op.options.empty()) {
      // The union's tag is 1 whatever the operator is, so a reader has to pick the option layout
      // by the operator code and not by this tag.
      b.AddElement<uint8_t>(field(3), 1, 0);
      b.AddOffset(field(4), options);
    }
    if (!op.customOptions.empty()) b.AddOffset(field(5), customOptions);
    operators.push_back(Offset<void>(b.EndTable(start)));
  }
  const auto tensorVector = b.CreateVector(tensors);
  const auto inputVector = b.CreateVector(inputs);
  const auto outputVector = b.CreateVector(outputs);
  const auto operatorVector = b.CreateVector(operators);
  auto start = b.StartTable();
  b.AddOffset(field(0), tensorVector);
  b.AddOffset(field(1), inputVector);
  b.AddOffset(field(2), outputVector);
  b.AddOffset(field(3), operatorVector);
  const std::vector<Offset<void>> subgraphs{Offset<void>(b.EndTable(start))};
  const auto subgraphVector = b.CreateVector(subgraphs);
  const auto codeVector = b.CreateVector(codes);
  const auto bufferVector = b.CreateVector(buffers);
  const auto description = b.CreateString("written by the converter's tests");
  start = b.StartTable();
  // The schema version, which goes with the "TFL3" identifier passed to Finish.
  b.AddElement<uint32_t>(field(0), 3, 0);
  b.AddOffset(field(1), codeVector);
  b.AddOffset(field(2), subgraphVector);
  b.AddOffset(field(3), description);
  b.AddOffset(field(4), bufferVector);
  b.Finish(Offset<void>(b.EndTable(start)), "TFL3");
  // Copies the bytes out, because the builder frees its memory on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace nexo::tflite::test
