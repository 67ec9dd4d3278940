#pragma once

// Writes small TensorFlow Lite files through the FlatBuffers builder's plain table calls, so that
// the converter's tests have networks of every operator it knows without any download.

#include <cstdint>
#include <string>
#include <vector>

#include "inference/tflite/tflite_file.h"

namespace nexo::tflite::test {

// One scalar field of an option table: field number, byte size (1 or 4) and value.
struct OptionField {
  int number;
  int size;
  int32_t value;
};

class TfliteWriter {
 public:
  // A tensor computed at run time.
  int tensor(std::vector<int32_t> shape);
  int floatConstant(std::vector<int32_t> shape, const std::vector<float>& values);
  // Stored as half floats, read through a DEQUANTIZE that this adds.
  int halfConstant(std::vector<int32_t> shape, const std::vector<float>& values);
  int intConstant(std::vector<int32_t> shape, const std::vector<int32_t>& values);
  // One dimension of a sparse constant's layout, walked in order: dense (every index up to its
  // size) or compressed (for each position of the dimensions before it, the indices from
  // segments[p] to segments[p + 1]).
  struct SparseDimension {
    bool compressed = false;
    int32_t denseSize = 0;
    std::vector<int32_t> segments, indices;
  };
  // A rows x columns constant stored sparse (its rows dense, its columns compressed: only the
  // non-zero values kept), read through a DENSIFY that this adds.
  int sparseConstant(int32_t rows, int32_t columns, const std::vector<float>& values);
  // The same from its parts, the dimensions walked in the order of the shape's; nothing is
  // checked, so a test can write a damaged one.
  int sparseConstant(std::vector<int32_t> shape, std::vector<SparseDimension> dimensions,
                     const std::vector<float>& kept);

  void op(BuiltinOp code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
          std::vector<OptionField> options = {});
  void custom(const std::string& code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
              std::vector<uint8_t> options);

  std::vector<uint8_t> finish(std::vector<int32_t> inputs, std::vector<int32_t> outputs) const;

 private:
  struct TensorRecord {
    std::vector<int32_t> shape;
    TensorType type;
    uint32_t buffer;
    std::vector<SparseDimension> sparse;  // empty for a dense tensor
  };
  struct OpRecord {
    int code;
    std::string customCode;
    std::vector<int32_t> inputs, outputs;
    std::vector<OptionField> options;
    std::vector<uint8_t> customOptions;
  };
  int add(std::vector<int32_t> shape, TensorType type, std::vector<uint8_t> data);

  std::vector<TensorRecord> tensors_;
  std::vector<std::vector<uint8_t>> buffers_{{}};  // buffer 0 is the empty one
  std::vector<OpRecord> ops_;
};

}  // namespace nexo::tflite::test
