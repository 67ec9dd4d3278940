/*
 * Reads a TensorFlow Lite file into a Graph without generated schema code, addressing table fields
 * by number through a reader that verifies them against the file's bounds. readModel goes from the
 * root table to the operator codes, then the tensors with their buffers, then the operators, whose
 * indices are checked against the tensors already read. A failed check is remembered by the
 * reader, so callers can make several reads and test ok() once before they rely on the results.
 * Tensor data and custom options are views into the file's bytes, so those bytes must outlive the
 * Graph. floatValues later turns such a view into floats, unpacking halves and laying sparse
 * values out densely.
 */
#include "inference/tflite/tflite_file.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <limits>

#include "inference/tavro/weights/half_float.h"

namespace nexo::tflite {
namespace {

using flatbuffers::Table;
using flatbuffers::Vector;
using flatbuffers::voffset_t;

constexpr const char* kFileIdentifier = "TFL3";

// Field number i of a table sits at vtable offset 4 + 2 i.
constexpr voffset_t field(int number) { return static_cast<voffset_t>(4 + 2 * number); }

// Field numbers of the tables read here.
namespace model {
constexpr int kOperatorCodes = 1, kSubgraphs = 2, kDescription = 3, kBuffers = 4;
}
namespace subgraph {
constexpr int kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3;
}
namespace tensor {
constexpr int kShape = 0, kType = 1, kBuffer = 2, kName = 3, kQuantization = 4, kSparsity = 6;
}
constexpr int kQuantizationScale = 2;  // QuantizationParameters.scale
namespace sparsity {
constexpr int kTraversalOrder = 0, kBlockMap = 1, kDimensions = 2;
}
namespace dimension {
constexpr int kFormat = 0, kDenseSize = 1, kSegmentsType = 2, kSegments = 3, kIndicesType = 4,
              kIndices = 5;
}
namespace buffer {
constexpr int kData = 0, kOffset = 1, kSize = 2;
}
namespace opcode {
constexpr int kDeprecatedBuiltin = 0, kCustomCode = 1, kBuiltin = 3;
}
namespace op {
// Field 3, the type of the options union, is not read: readOptions picks the layout from the
// operator code instead.
constexpr int kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kOptions = 4, kCustomOptions = 5;
}

// Every access checks with the verifier first; a failed check fails the reader for good.
class TableReader {
 public:
  explicit TableReader(std::span<const uint8_t> file)
      : file_(file), verifier_(file.data(), file.size()) {}

  // A null or fallback result may simply mean an absent field; only ok() tells that apart from a
  // damaged file.
  bool ok() const { return ok_; }
  std::span<const uint8_t> file() const { return file_; }

  const Table* root() {
    // The first four bytes are the offset of the root table and the next four the identifier, so
    // fewer than eight cannot be a model.
    if (file_.size() < 8 || !flatbuffers::BufferHasIdentifier(file_.data(), kFileIdentifier)) {
      return fail();
    }
    const auto offset = verifier_.VerifyOffset(0);
    if (offset == 0) return fail();
    return open(reinterpret_cast<const Table*>(file_.data() + offset));
  }

  // A table that has passed the verifier's vtable checks, or null.
  const Table* open(const Table* table) {
    if (table == nullptr || !table->VerifyTableStart(verifier_)) return fail();
    // Closes the verifier's nesting level at once. Tables are visited one by one here, and levels
    // left open would add up until the verifier's depth limit refused a sound file.
    verifier_.EndTable();
    return table;
  }

  // An absent field passes the check and yields the fallback. A damaged one yields the fallback as
  // well but marks the reader as failed, and a null table gives the fallback without a failure of
  // its own.
  template <typename T>
  T scalar(const Table* table, int number, T fallback) {
    if (!ok_ || table == nullptr) return fallback;
    if (!table->VerifyField<T>(verifier_, field(number), sizeof(T))) {
      fail();
      return fallback;
    }
    return table->GetField<T>(field(number), fallback);
  }

  // Null for an absent child as well as for a damaged one; the second also clears ok().
  const Table* table(const Table* parent, int number) {
    if (!offsetField(parent, number)) return nullptr;
    const Table* child = parent->GetPointer<const Table*>(field(number));
    return child == nullptr ? nullptr : open(child);
  }

  template <typename T>
  const Vector<T>* vector(const Table* parent, int number) {
    if (!offsetField(parent, number)) return nullptr;
    const auto* values = parent->GetPointer<const Vector<T>*>(field(number));
    // The comma expression records the failure and returns null in one statement. VerifyVector
    // checks that the length and all elements lie inside the file.
    if (values != nullptr && !verifier_.VerifyVector(values)) return fail(), nullptr;
    return values;
  }

  // Returns a copy, empty when the field is absent or the text is damaged.
  std::string string(const Table* parent, int number) {
    if (!offsetField(parent, number)) return {};
    const auto* text = parent->GetPointer<const flatbuffers::String*>(field(number));
    if (text == nullptr) return {};
    if (!verifier_.VerifyString(text)) return fail(), std::string();
    return text->str();
  }

  // Table number i of a vector of tables.
  const Table* element(const Vector<flatbuffers::Offset<Table>>* tables, uint32_t i) {
    // The caller must pass a verified vector and an i below its size, as neither is checked here.
    // Slots are four bytes wide and each holds an offset counted from the slot itself, not from
    // the start of the file: element 3 is found through the slot 12 bytes into the data.
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(tables->Data()) + 4 * size_t{i};
    const auto offset = verifier_.VerifyOffset(static_cast<size_t>(slot - file_.data()));
    if (offset == 0) return fail();
    return open(reinterpret_cast<const Table*>(slot + offset));
  }

  // Returns a null pointer so that functions yielding a table can write `return fail();`.
  std::nullptr_t fail() {
    ok_ = false;
    return nullptr;
  }

 private:
  // True also when the field is absent, so callers still test the pointer they get. After a
  // failure it answers false, which keeps later reads away from offsets in a damaged file.
  bool offsetField(const Table* parent, int number) {
    if (!ok_ || parent == nullptr) return false;
    if (!parent->VerifyOffset(verifier_, field(number))) return fail(), false;
    return true;
  }

  std::span<const uint8_t> file_;
  flatbuffers::Verifier verifier_;
  bool ok_ = true;
};

using TableVector = Vector<flatbuffers::Offset<Table>>;

// An absent vector becomes an empty list.
std::vector<int32_t> ints(const Vector<int32_t>* values) {
  if (values == nullptr) return {};
  return {values->begin(), values->end()};
}

// Byte sizes of the option fields by field number, per operator; 0 ends the list.
struct OptionLayout {
  BuiltinOp code;
  // The position in the array is the field number, and entries not listed are zero, which ends the
  // list.
  std::array<uint8_t, 8> sizes;
  std::array<int32_t, 8> defaults;
};
// FlatBuffers leaves out fields that hold their default, so defaults other than 0 must be repeated
// here: the last two fields of both convolutions read as 1 when absent.
constexpr OptionLayout kOptionLayouts[] = {
    {BuiltinOp::kConv2d, {1, 4, 4, 1, 4, 4}, {0, 0, 0, 0, 1, 1}},
    {BuiltinOp::kDepthwiseConv2d, {1, 4, 4, 4, 1, 4, 4}, {0, 0, 0, 0, 0, 1, 1}},
    {BuiltinOp::kAveragePool2d, {1, 4, 4, 4, 4, 1}, {}},
    {BuiltinOp::kAdd, {1}, {}},
    {BuiltinOp::kMul, {1}, {}},
    {BuiltinOp::kResizeBilinear, {4, 4, 1, 1}, {}},
    {BuiltinOp::kMean, {1}, {}},
    {BuiltinOp::kMaxPool2d, {1, 4, 4, 4, 4, 1}, {}},
    {BuiltinOp::kConcatenation, {4, 1}, {}},
    {BuiltinOp::kDepthToSpace, {4}, {}},
    {BuiltinOp::kFullyConnected, {1, 1, 1}, {}},
};

// One array of a sparse dimension: a union of Int32Vector (1), Uint16Vector (2) and Uint8Vector
// (3), each a table whose field 0 holds the values. False when it is damaged or of another kind.
bool readIndexArray(TableReader& reader, const Table* parent, int typeField, int valueField,
                    std::vector<int32_t>* values) {
  const uint8_t type = reader.scalar<uint8_t>(parent, typeField, 0);
  const Table* table = reader.table(parent, valueField);
  // Tested before the switch, so that an array missing altogether is refused and not taken for an
  // empty one.
  if (!reader.ok() || table == nullptr) return false;
  switch (type) {
    case 1:
      if (const auto* v = reader.vector<int32_t>(table, 0)) values->assign(v->begin(), v->end());
      break;
    case 2:
      // The narrower kinds are widened, so the densifier deals with int32 alone.
      if (const auto* v = reader.vector<uint16_t>(table, 0)) values->assign(v->begin(), v->end());
      break;
    case 3:
      if (const auto* v = reader.vector<uint8_t>(table, 0)) values->assign(v->begin(), v->end());
      break;
    default:
      return false;
  }
  return reader.ok();
}

// The sparsity parameters of a tensor, or nullopt when they are damaged.
std::optional<Sparsity> readSparsity(TableReader& reader, const Table* table) {
  Sparsity result;
  result.traversalOrder = ints(reader.vector<int32_t>(table, sparsity::kTraversalOrder));
  result.blockMap = ints(reader.vector<int32_t>(table, sparsity::kBlockMap));
  const auto* dims = reader.vector<flatbuffers::Offset<Table>>(table, sparsity::kDimensions);
  if (!reader.ok() || dims == nullptr) return std::nullopt;
  for (uint32_t i = 0; i < dims->size(); ++i) {
    const Table* entry = reader.element(dims, i);
    Sparsity::Dimension dim;
    const int8_t format = reader.scalar<int8_t>(entry, dimension::kFormat, 0);
    dim.denseSize = reader.scalar<int32_t>(entry, dimension::kDenseSize, 0);
    // Checked before the cast, so that Format holds one of its two known values: 0 for dense, 1
    // for compressed.
    if (!reader.ok() || (format != 0 && format != 1)) return std::nullopt;
    dim.format = static_cast<Sparsity::Format>(format);
    // Only a compressed dimension carries segments and indices; a dense one is described by its
    // size alone.
    if (dim.format == Sparsity::Format::kSparseCsr &&
        (!readIndexArray(reader, entry, dimension::kSegmentsType, dimension::kSegments,
                         &dim.segments) ||
         !readIndexArray(reader, entry, dimension::kIndicesType, dimension::kIndices,
                         &dim.indices))) {
      return std::nullopt;
    }
    result.dimensions.push_back(std::move(dim));
  }
  return result;
}

// The result is indexed by field number. A missing options table gives the defaults, since
// scalar() falls back on a null table, and an operator without a layout gets all zeros.
std::array<int32_t, 8> readOptions(TableReader& reader, int32_t code, const Table* options) {
  for (const OptionLayout& layout : kOptionLayouts) {
    if (static_cast<int32_t>(layout.code) != code) continue;
    std::array<int32_t, 8> values = layout.defaults;
    for (int i = 0; i < 8 && layout.sizes[i] != 0; ++i) {
      // One-byte fields are read as signed bytes and widened to int32.
      values[i] = layout.sizes[i] == 1
                      ? reader.scalar<int8_t>(options, i, static_cast<int8_t>(layout.defaults[i]))
                      : reader.scalar<int32_t>(options, i, layout.defaults[i]);
    }
    return values;
  }
  return {};
}

// The constant data of buffer `index`: inside the FlatBuffer, or placed after it by offset and
// size.
std::optional<std::span<const uint8_t>> bufferData(TableReader& reader, const TableVector* buffers,
                                                   uint32_t index) {
  // Buffer 0 stands for "no data" by the format's convention. An empty span therefore means a
  // tensor without constants, while nullopt means a damaged file.
  if (index == 0) return std::span<const uint8_t>();
  if (buffers == nullptr || index >= buffers->size()) return std::nullopt;
  const Table* entry = reader.element(buffers, index);
  const auto* data = reader.vector<uint8_t>(entry, buffer::kData);
  const uint64_t offset = reader.scalar<uint64_t>(entry, buffer::kOffset, 0);
  const uint64_t size = reader.scalar<uint64_t>(entry, buffer::kSize, 0);
  if (!reader.ok()) return std::nullopt;
  // Data inside the FlatBuffer takes precedence; offset and size count only when there is none.
  if (data != nullptr && data->size() > 0)
    return std::span<const uint8_t>(data->data(), data->size());
  if (offset == 0 && size == 0) return std::span<const uint8_t>();
  const auto file = reader.file();
  // Compared by subtraction because offset + size could wrap around in 64 bits. In a file of 1000
  // bytes, offset 900 with size 200 fails since 200 > 100.
  if (offset > file.size() || size > file.size() - offset) return std::nullopt;
  return file.subspan(offset, size);
}

// With `optional` set, -1 is accepted as an operator input left out; any other index must name a
// tensor.
bool validIndices(std::span<const int32_t> indices, size_t tensorCount, bool optional) {
  for (const int32_t index : indices) {
    if (optional && index == -1) continue;
    if (index < 0 || static_cast<size_t>(index) >= tensorCount) return false;
  }
  return true;
}

// Sparse values laid out densely (the format's DENSIFY), or nullopt when the sparsity does not
// describe the tensor's shape and values.
class Densifier {
 public:
  // Keeps references only, so the arguments must outlive the object.
  Densifier(const Sparsity& sparsity, const std::vector<int32_t>& shape,
            const std::vector<float>& values)
      : s_(sparsity), shape_(shape), values_(values) {}

  // Checks the whole description first, then walks it. Meant for one call per object: next_ is not
  // reset and the result is moved out.
  std::optional<std::vector<float>> run() {
    const size_t rank = shape_.size();
    const size_t levels = s_.traversalOrder.size();
    // There is one level per tensor dimension plus one per blocked dimension, numbered after the
    // tensor's own, so the levels lie between rank and twice the rank.
    if (rank == 0 || levels < rank || levels > 2 * rank || s_.dimensions.size() != levels ||
        s_.blockMap.size() != levels - rank) {
      return std::nullopt;
    }
    // The extent of every traversal dimension: a blocked tensor dimension counts blocks.
    extents_.assign(levels, 0);
    std::vector<int64_t> blocks(rank, 1);
    for (size_t j = 0; j < s_.blockMap.size(); ++j) {
      const int32_t d = s_.blockMap[j];
      const int32_t size = denseSizeOf(static_cast<int32_t>(rank + j));
      if (d < 0 || static_cast<size_t>(d) >= rank || size <= 0) return std::nullopt;
      // For shape 8 x 4 with blocks of 4 rows, blockMap is {0} and dimension 2 has size 4. Then
      // blocks[0] is 4 and the extents become 2 (blocks of rows), 4 (columns) and 4 (rows within a
      // block).
      blocks[d] *= size;
      extents_[rank + j] = size;
    }
    for (size_t d = 0; d < rank; ++d) {
      if (shape_[d] <= 0 || shape_[d] % blocks[d] != 0) return std::nullopt;
      extents_[d] = static_cast<int32_t>(shape_[d] / blocks[d]);
    }
    // The traversal order must be a permutation. A dimension visited twice would leave another
    // one's index at 0 and put values in the wrong place.
    std::vector<bool> seen(levels, false);
    for (size_t l = 0; l < levels; ++l) {
      const int32_t d = s_.traversalOrder[l];
      if (d < 0 || static_cast<size_t>(d) >= levels || seen[d]) return std::nullopt;
      seen[d] = true;
      const auto& dim = s_.dimensions[l];
      // A dense level loops over its own stated size, so that size must equal the extent or
      // place() could compute an offset outside the result.
      if (dim.format == Sparsity::Format::kDense && dim.denseSize != extents_[d]) {
        return std::nullopt;
      }
    }
    const int64_t count = elementCount(shape_);
    // Limits the allocation before it is made, since a small sparse file can state a huge shape. A
    // shape whose count fails gives -1 and is refused here as well.
    if (count <= 0 || count > kMaxDenseBytes / static_cast<int64_t>(sizeof(float))) {
      return std::nullopt;
    }
    dense_.assign(static_cast<size_t>(count), 0.0f);
    index_.assign(levels, 0);
    // Values left over mean that the sparsity and the data disagree, just as running out of values
    // does in place().
    if (!walk(0, 0) || next_ != values_.size()) return std::nullopt;
    return std::move(dense_);
  }

 private:
  // Sizes are stored by level, not by dimension, so the level that visits the dimension is
  // searched for. A dimension that is never visited gives 0, which run() refuses.
  int32_t denseSizeOf(int32_t dimension) const {
    for (size_t l = 0; l < s_.traversalOrder.size(); ++l) {
      if (s_.traversalOrder[l] == dimension) return s_.dimensions[l].denseSize;
    }
    return 0;
  }

  // Recurses one level per dimension; `position` numbers the entry reached on the level above and
  // selects the segment of a compressed one. Take shape 2 x 3 with dense rows, segments {0, 1, 3}
  // and indices {2, 0, 1}. Row 0 covers entry 0 and puts the first value in column 2; row 1 covers
  // entries 1 and 2 and fills columns 0 and 1. The result is 0, 0, a, b, c, 0.
  bool walk(size_t level, int64_t position) {
    if (level == s_.traversalOrder.size()) return place();
    const int32_t d = s_.traversalOrder[level];
    const auto& dim = s_.dimensions[level];
    if (dim.format == Sparsity::Format::kDense) {
      for (int32_t i = 0; i < dim.denseSize; ++i) {
        index_[d] = i;
        if (!walk(level + 1, position * dim.denseSize + i)) return false;
      }
      return true;
    }
    if (position < 0 || static_cast<size_t>(position) + 1 >= dim.segments.size()) return false;
    const int32_t first = dim.segments[position], last = dim.segments[position + 1];
    // Segment bounds come from the file, so they must be ordered and stay within the indices
    // before the loop reads them.
    if (first < 0 || last < first || static_cast<size_t>(last) > dim.indices.size()) return false;
    for (int32_t k = first; k < last; ++k) {
      const int32_t i = dim.indices[k];
      // Together with the size check on dense levels, this keeps the offset in place() inside the
      // result.
      if (i < 0 || i >= extents_[d]) return false;
      index_[d] = i;
      // The level below is addressed by the entry's number k, not by the coordinate i.
      if (!walk(level + 1, k)) return false;
    }
    return true;
  }

  // Stores the next value at the current index; values are consumed strictly in traversal order.
  bool place() {
    if (next_ >= values_.size()) return false;
    const size_t rank = shape_.size();
    std::vector<int64_t> coordinate(index_.begin(), index_.begin() + static_cast<long>(rank));
    for (size_t j = 0; j < s_.blockMap.size(); ++j) {
      const int32_t d = s_.blockMap[j];
      // Turns a block number and a position within the block into a plain coordinate: block 1, row
      // 2 of blocks of 4 gives row 1 * 4 + 2 = 6.
      coordinate[d] = coordinate[d] * extents_[rank + j] + index_[rank + j];
    }
    int64_t offset = 0;
    // The row-major offset: row 6, column 3 of an 8 x 4 tensor is 6 * 4 + 3 = 27.
    for (size_t d = 0; d < rank; ++d) offset = offset * shape_[d] + coordinate[d];
    dense_[static_cast<size_t>(offset)] = values_[next_++];
    return true;
  }

  const Sparsity& s_;
  const std::vector<int32_t>& shape_;
  const std::vector<float>& values_;
  std::vector<int32_t> extents_;
  std::vector<int32_t> index_;
  std::vector<float> dense_;
  size_t next_ = 0;
};

}  // namespace

// Returns -1 for a negative extent or a product beyond the int32 range, 1 for an empty shape and 0
// when an extent is 0.
int64_t elementCount(std::span<const int32_t> shape) {
  int64_t count = 1;
  for (const int32_t extent : shape) {
    // Divides so that the product is never formed when too large: for 65536 x 65536 the second
    // step compares 65536 with 2147483647 / 65536 = 32767 and gives up.
    if (extent < 0 || (extent != 0 && count > std::numeric_limits<int32_t>::max() / extent)) {
      return -1;
    }
    count *= extent;
  }
  return count;
}

size_t elementSize(TensorType type) {
  switch (type) {
    case TensorType::kFloat32:
    case TensorType::kInt32:
      return 4;
    case TensorType::kFloat16:
      return 2;
    case TensorType::kInt64:
      return 8;
    case TensorType::kUint8:
    case TensorType::kInt8:
      return 1;
  }
  // Reached for a type value outside the cases above, which can happen because readTensor casts
  // the file's number unchecked. Callers treat 0 as unsupported.
  return 0;
}

// True when height x width is 1 or there is one channel: moving the channel axis then leaves the
// elements in the same sequence. The product is taken in 64 bits because two int32 extents could
// overflow.
bool sameOrderChannelFirst(const std::vector<int32_t>& shape) {
  return shape.size() == 4 && (static_cast<int64_t>(shape[1]) * shape[2] == 1 || shape[3] == 1);
}

// Expects as many values as the shape has elements. Other ranks, and shapes whose order would not
// change, come back as they are.
std::vector<float> toChannelFirst(const std::vector<float>& values,
                                  const std::vector<int32_t>& shape) {
  if (shape.size() != 4 || sameOrderChannelFirst(shape)) return values;
  const int n = shape[0], h = shape[1], w = shape[2], c = shape[3];
  std::vector<float> out(values.size());
  for (int b = 0; b < n; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int ch = 0; ch < c; ++ch) {
          // For 1 x 2 x 2 x 3, the value at y = 1, x = 0, channel 2 moves from (1 * 2 + 0) * 3 + 2
          // = 8 to (2 * 2 + 1) * 2 + 0 = 10.
          out[((static_cast<size_t>(b) * c + ch) * h + y) * w + x] =
              values[((static_cast<size_t>(b) * h + y) * w + x) * c + ch];
        }
      }
    }
  }
  return out;
}

// Nullopt covers a tensor without constant data, a quantized one, a type other than the two float
// types, and sparsity that does not fit. The result keeps the file's element order.
std::optional<std::vector<float>> floatValues(const Tensor& tensor) {
  const size_t size = elementSize(tensor.type);
  if (tensor.data.empty() || tensor.quantized ||
      (tensor.type != TensorType::kFloat32 && tensor.type != TensorType::kFloat16)) {
    return std::nullopt;
  }
  std::vector<float> values(tensor.data.size() / size);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t* b = tensor.data.data() + size * i;
    if (tensor.type == TensorType::kFloat32) {
      // Copied bytewise, because the data need not be aligned for a float within the file.
      std::memcpy(&values[i], b, 4);
    } else {
      // Halves are stored low byte first: 0x00, 0x3C makes 0x3C00, which is 1.0.
      values[i] = Tavro::halfToFloat(static_cast<uint16_t>(b[0] | b[1] << 8));
    }
  }
  if (!tensor.sparsity) return values;
  return Densifier(*tensor.sparsity, tensor.shape, values).run();
}

namespace {

// An operator code: its builtin operator (the larger of the deprecated and the current field)
// and its custom name.
struct Code {
  int32_t builtin;
  std::string custom;
};

// A missing list gives no codes; an operator that refers to one is then refused in readOperator.
std::vector<Code> readCodes(TableReader& reader, const TableVector* codes) {
  std::vector<Code> opcodes;
  for (uint32_t i = 0; codes != nullptr && i < codes->size(); ++i) {
    const Table* code = reader.element(codes, i);
    const int32_t deprecated = reader.scalar<int8_t>(code, opcode::kDeprecatedBuiltin, 0);
    const int32_t builtin = reader.scalar<int32_t>(code, opcode::kBuiltin, 0);
    // An absent field reads as 0, so the maximum picks the one that is set: 3 in the deprecated
    // field alone gives max(3, 0) = 3.
    opcodes.push_back({std::max(deprecated, builtin), reader.string(code, opcode::kCustomCode)});
  }
  return opcodes;
}

// Whether the data of a tensor fits it: a sparse one's stored values its type, a dense
// constant's its shape and type.
bool dataFits(const Tensor& value) {
  if (value.sparsity) {
    // Only the stored values; densifying checks them against the shape.
    return elementSize(value.type) != 0 && value.data.size() % elementSize(value.type) == 0;
  }
  // No data is normal for a tensor computed while the network runs.
  if (value.data.empty()) return true;
  const int64_t count = elementCount(value.shape);
  const size_t size = elementSize(value.type);
  // The count is tested for -1 before it is cast to unsigned. A float tensor of 1 x 2 x 2 x 3
  // needs exactly 12 * 4 = 48 bytes.
  return count >= 0 && size != 0 && value.data.size() == static_cast<uint64_t>(count) * size;
}

// Tensor `i` of the subgraph into `value`; the reason when it cannot be read, else empty.
std::string readTensor(TableReader& reader, const Table* entry, uint32_t i,
                       const TableVector* buffers, Tensor* out) {
  Tensor& value = *out;
  value.shape = ints(reader.vector<int32_t>(entry, tensor::kShape));
  if (value.shape.size() > kMaxRank) {
    return "tensor " + std::to_string(i) + " has rank " + std::to_string(value.shape.size()) +
           "; at most " + std::to_string(kMaxRank) + " are converted";
  }
  value.type = static_cast<TensorType>(reader.scalar<int8_t>(entry, tensor::kType, 0));
  // An absent buffer field reads as 0, which bufferData takes as no data.
  const uint32_t bufferIndex = reader.scalar<uint32_t>(entry, tensor::kBuffer, 0);
  value.name = reader.string(entry, tensor::kName);
  // Float tensors may carry an empty quantization table; only scales make a tensor quantized.
  if (const Table* quantization = reader.table(entry, tensor::kQuantization)) {
    const auto* scales = reader.vector<float>(quantization, kQuantizationScale);
    value.quantized = scales != nullptr && scales->size() > 0;
  }
  if (const Table* sparse = reader.table(entry, tensor::kSparsity)) {
    value.sparsity = readSparsity(reader, sparse);
    if (!value.sparsity) return "the sparsity of tensor " + std::to_string(i) + " is damaged";
  }
  // One test covers the reads above, including a null entry that element() could not open.
  if (!reader.ok()) return "tensor " + std::to_string(i) + " is damaged";
  const auto data = bufferData(reader, buffers, bufferIndex);
  if (!data) return "tensor " + std::to_string(i) + " names a missing or damaged buffer";
  value.data = *data;
  if (!dataFits(value)) {
    return (value.sparsity
                ? "the data of sparse tensor " + value.name + " does not fit its type"
                : "the data of tensor " + value.name + " does not fit its shape and type");
  }
  return {};
}

// Operator `i` of the subgraph into `value`, its tensors among `tensorCount`; the reason when it
// cannot be read, else empty.
std::string readOperator(TableReader& reader, const Table* entry, uint32_t i,
                         const std::vector<Code>& opcodes, size_t tensorCount, Operator* out) {
  Operator& value = *out;
  const uint32_t codeIndex = reader.scalar<uint32_t>(entry, op::kOpcodeIndex, 0);
  value.inputs = ints(reader.vector<int32_t>(entry, op::kInputs));
  value.outputs = ints(reader.vector<int32_t>(entry, op::kOutputs));
  const Table* options = reader.table(entry, op::kOptions);
  const auto* custom = reader.vector<uint8_t>(entry, op::kCustomOptions);
  // Tested before codeIndex is used: after a failed read the index could be the fallback 0 and
  // pick the wrong operator.
  if (!reader.ok()) return "operator " + std::to_string(i) + " is damaged";
  if (codeIndex >= opcodes.size()) {
    return "operator " + std::to_string(i) + " names a missing operator code";
  }
  value.code = opcodes[codeIndex].builtin;
  value.customCode = opcodes[codeIndex].custom;
  // Needs the code resolved above, since the code selects the layout. These reads can fail too,
  // hence the second test of ok().
  value.options = readOptions(reader, value.code, options);
  if (custom != nullptr) value.customOptions = {custom->data(), custom->size()};
  if (!reader.ok()) return "the options of operator " + std::to_string(i) + " are damaged";
  // An input may be left out with -1, an output may not.
  if (!validIndices(value.inputs, tensorCount, true) ||
      !validIndices(value.outputs, tensorCount, false)) {
    return "operator " + std::to_string(i) + " names a tensor that does not exist";
  }
  return {};
}

}  // namespace

// On failure `*error` holds the first reason found and no partial graph is returned.
std::optional<Graph> readModel(std::span<const uint8_t> file, std::string* error) {
  auto failed = [&](const std::string& why) -> std::optional<Graph> {
    *error = why;
    return std::nullopt;
  };
  TableReader reader(file);
  const Table* root = reader.root();
  if (root == nullptr) return failed("not a TensorFlow Lite model (no TFL3 root table)");

  Graph graph;
  graph.description = reader.string(root, model::kDescription);
  const auto* codes = reader.vector<flatbuffers::Offset<Table>>(root, model::kOperatorCodes);
  const auto* subgraphs = reader.vector<flatbuffers::Offset<Table>>(root, model::kSubgraphs);
  const auto* buffers = reader.vector<flatbuffers::Offset<Table>>(root, model::kBuffers);
  if (!reader.ok()) return failed("the model table is damaged");
  if (subgraphs == nullptr || subgraphs->size() == 0) return failed("the model has no subgraph");
  if (subgraphs->size() > 1) return failed("models of several subgraphs are not converted");
  // Resolved ahead of the operators, which refer to codes by position in this list.
  const std::vector<Code> opcodes = readCodes(reader, codes);
  if (!reader.ok()) return failed("an operator code is damaged");

  const Table* sub = reader.element(subgraphs, 0);
  const auto* tensors = reader.vector<flatbuffers::Offset<Table>>(sub, subgraph::kTensors);
  graph.inputs = ints(reader.vector<int32_t>(sub, subgraph::kInputs));
  graph.outputs = ints(reader.vector<int32_t>(sub, subgraph::kOutputs));
  const auto* operators = reader.vector<flatbuffers::Offset<Table>>(sub, subgraph::kOperators);
  if (!reader.ok() || tensors == nullptr) return failed("the subgraph is damaged");
  for (uint32_t i = 0; i < tensors->size(); ++i) {
    Tensor value;
    const std::string why = readTensor(reader, reader.element(tensors, i), i, buffers, &value);
    if (!why.empty()) return failed(why);
    graph.tensors.push_back(std::move(value));
  }
  const size_t tensorCount = graph.tensors.size();
  // Possible only now that all tensors are read. Later code can then use these indices without
  // checking their range.
  if (!validIndices(graph.inputs, tensorCount, false) ||
      !validIndices(graph.outputs, tensorCount, false)) {
    return failed("a graph input or output names no tensor");
  }
  // A subgraph without an operator list is accepted and gives a graph with no operators, whereas
  // one without a tensor list was refused above.
  for (uint32_t i = 0; operators != nullptr && i < operators->size(); ++i) {
    Operator value;
    const std::string why =
        readOperator(reader, reader.element(operators, i), i, opcodes, tensorCount, &value);
    if (!why.empty()) return failed(why);
    graph.operators.push_back(std::move(value));
  }
  return graph;
}

}  // namespace nexo::tflite
