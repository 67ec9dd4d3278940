#pragma once

// The one ONNX writer of the comparison with ONNX Runtime: the few protobuf encodings an ONNX
// model needs (varints, length-delimited fields and fixed32) and ONNX's own messages over them,
// with the field numbers of its published onnx.proto.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nexo::bench {

// The few protobuf encodings an ONNX model needs: varints, length-delimited fields and fixed32.
class Proto {
 public:
  Proto& varint(int field, uint64_t value) {
    key(field, 0);
    raw(value);
    return *this;
  }
  Proto& bytes(int field, std::string_view value) {
    key(field, 2);
    raw(value.size());
    out_.append(value);
    return *this;
  }
  Proto& message(int field, const Proto& value) { return bytes(field, value.out_); }
  Proto& fixed32(int field, float value) {
    key(field, 5);
    char four[4];
    std::memcpy(four, &value, 4);
    out_.append(four, 4);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wireType) { raw(static_cast<uint64_t>(field) << 3 | wireType); }
  void raw(uint64_t value) {
    do {
      const uint8_t low = value & 0x7f;
      value >>= 7;
      out_.push_back(static_cast<char>(value != 0 ? low | 0x80 : low));
    } while (value != 0);
  }
  std::string out_;
};

// ONNX's field numbers and codes, from its published onnx.proto.
namespace onnx {
constexpr int kFloat = 1, kInt64 = 7;  // TensorProto.DataType
constexpr int kAttributeFloat = 1, kAttributeInt = 2, kAttributeString = 3, kAttributeInts = 7;
}  // namespace onnx

inline Proto onnxTensor(const std::string& name, const std::vector<int64_t>& dims,
                        const std::vector<float>& values) {
  Proto tensor;
  for (int64_t d : dims) tensor.varint(1, static_cast<uint64_t>(d));
  tensor.varint(2, onnx::kFloat);
  tensor.bytes(8, name);
  tensor.bytes(9, std::string_view(reinterpret_cast<const char*>(values.data()),
                                   values.size() * sizeof(float)));
  return tensor;
}

inline Proto onnxValueInfo(const std::string& name, const std::vector<int>& dims) {
  Proto shape;
  for (int d : dims) shape.message(1, Proto().varint(1, static_cast<uint64_t>(d)));
  Proto tensorType;
  tensorType.varint(1, onnx::kFloat).message(2, shape);
  return Proto().bytes(1, name).message(2, Proto().message(1, tensorType));
}

inline Proto intsAttribute(const std::string& name, const std::vector<int>& values) {
  Proto attribute;
  attribute.bytes(1, name);
  for (int v : values) attribute.varint(8, static_cast<uint64_t>(v));
  return attribute.varint(20, onnx::kAttributeInts);
}

inline Proto intAttribute(const std::string& name, int value) {
  return Proto()
      .bytes(1, name)
      .varint(3, static_cast<uint64_t>(value))
      .varint(20, onnx::kAttributeInt);
}

inline Proto onnxIntTensor(const std::string& name, const std::vector<int64_t>& dims,
                           const std::vector<int64_t>& values) {
  Proto tensor;
  for (int64_t d : dims) tensor.varint(1, static_cast<uint64_t>(d));
  tensor.varint(2, onnx::kInt64);
  tensor.bytes(8, name);
  tensor.bytes(9, std::string_view(reinterpret_cast<const char*>(values.data()),
                                   values.size() * sizeof(int64_t)));
  return tensor;
}

inline Proto stringAttribute(const std::string& name, const std::string& value) {
  return Proto().bytes(1, name).bytes(4, value).varint(20, onnx::kAttributeString);
}

// A model of `graph` (nodes, initializers, inputs and outputs) at IR version 8, opset 14.
inline std::string onnxModel(Proto graph, const std::string& graphName) {
  graph.bytes(2, graphName);
  Proto model;
  model.varint(1, 8);
  model.bytes(2, "nexo bench");
  model.message(8, Proto().bytes(1, "").varint(2, 14));
  model.message(7, graph);
  return model.str();
}

}  // namespace nexo::bench
