#pragma once

// The n-dimensional array of the engine: every tensor of a session, every temporary of shape
// inference, geometry and executions, and every host tensor a caller makes to stage an input or
// read an output. A tensor is a fixed buffer record plus an owned TensorDescription with the
// engine's bookkeeping. Tensors are not copied; they are passed by pointer or shared pointer.
//
// A session tensor stays valid while its session lives. A tensor is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "inference/tavro/core/region.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

class Backend;

inline constexpr int kMaxTensorDimensions = 6;

enum ElementTypeCode : uint32_t {
  TypeInt = 0,   // signed integer
  TypeUInt = 1,  // unsigned integer
  TypeFloat = 2,
  TypeHandle = 3,  // one 64-bit pointer per element
};

// The element type of a tensor, compared field by field.
struct ElementType {
  uint32_t code = TypeFloat;
  uint8_t bits = 32;
  uint16_t lanes = 1;

  constexpr int bytes() const { return (bits + 7) / 8; }
  constexpr bool operator==(const ElementType&) const = default;

  template <typename T>
  static constexpr ElementType of();
};

template <typename T>
constexpr ElementType ElementType::of() {
  if constexpr (std::is_floating_point_v<T>) {
    return {TypeFloat, static_cast<uint8_t>(8 * sizeof(T)), 1};
  } else if constexpr (std::is_pointer_v<T>) {
    return {TypeHandle, 64, 1};
  } else if constexpr (std::is_signed_v<T>) {
    return {TypeInt, static_cast<uint8_t>(8 * sizeof(T)), 1};
  } else {
    return {TypeUInt, static_cast<uint8_t>(8 * sizeof(T)), 1};
  }
}

struct TensorDimension {
  int32_t min = 0;  // never read
  int32_t extent = 0;
  int32_t stride = 0;  // in elements
  uint32_t flags = 0;  // never read
};

// The first member of every tensor.
struct TensorBuffer {
  uint64_t deviceHandle = 0;        // 0 for CPU tensors
  void* deviceInterface = nullptr;  // never used by the engine
  uint8_t* host = nullptr;          // element data in host memory, or null
  uint64_t bufferFlags = 0;         // never read
  ElementType type;
  int32_t dimensionCount = 0;       // 0 to 6
  TensorDimension* dims = nullptr;  // into the description's inline storage
  void* reserved = nullptr;
};

enum TensorMemoryType : int32_t {
  MemoryBackend = 0,  // memory of the description's backend, or none yet
  MemoryHost = 1,     // host memory allocated and owned by the tensor
  MemoryVirtual = 2,  // no memory of its own; the content is the description's regions
};

enum TensorUsage : int32_t {
  UsageNormal = 0,
  UsageInput = 1,
  UsageOutput = 2,
  UsageConstant = 3,
  UsageTrainable = 4,
};

// Quantisation of a tensor's values.
struct QuantAttr {
  float scale = 0.0f;
  float zero = 0.0f;
  float min = -127.0f;
  float max = 127.0f;
  int32_t type = DataType_INT8;  // DataType of the quantised values
};

// Belongs to the tensor-array operators, which alone make and read it.
struct TensorArrayAttr;

// The engine's bookkeeping of one tensor, made by every constructor.
struct TensorDescription {
  DataFormat format = DataFormat_NC4HW4;
  struct Extra {
    int32_t offset = 0;                   // of the data inside its allocator chunk
    void (*handleFree)(void*) = nullptr;  // frees one element of a handle tensor
  } extra;
  TensorMemoryType memoryType = MemoryBackend;
  Backend* backend = nullptr;  // owner of the memory; not owned
  int32_t useCount = 0;        // readers not yet planned in this pass
  TensorUsage usage = UsageNormal;
  std::vector<Region> regions;  // the content of a virtual tensor
  TensorDimension dimStorage[kMaxTensorDimensions];
  std::shared_ptr<TensorArrayAttr> tensorArrayAttr;
  std::shared_ptr<QuantAttr> quantAttr;  // null when unquantised
};

class Tensor {
 public:
  // The layout the constructors give: channel-last (NHWC), channel-first (NCHW) or channel-first
  // in blocks of four channels (NC4HW4).
  enum DimensionType { kChannelLast = 0, kChannelFirst = 1, kChannelPacked4 = 2 };

  // An empty tensor of that many dimensions (at most 6): extents and strides 0, float32, no
  // memory. A DimensionType outside 0 to 2 keeps the NC4HW4 format.
  explicit Tensor(int dimensionCount = 4, DimensionType type = kChannelFirst);
  // A tensor with the shape and element type of `shape`, in the given layout, with host memory of
  // its own when asked (left null when the heap refuses). Shaped after a quantised tensor, it
  // holds dequantised floats.
  Tensor(const Tensor* shape, DimensionType type, bool allocateMemory = true);
  ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // New tensors owned by the caller, or null for more than 6 dimensions. createWithShape gives
  // no memory; create allocates and owns memory when data is null, else reads and writes data,
  // which it neither owns nor frees.
  static Tensor* createWithShape(const std::vector<int>& shape, ElementType type,
                                 DimensionType dimensionType = kChannelFirst);
  static Tensor* create(const std::vector<int>& shape, ElementType type, void* data = nullptr,
                        DimensionType dimensionType = kChannelFirst);
  template <typename T>
  static Tensor* create(const std::vector<int>& shape, void* data = nullptr,
                        DimensionType dimensionType = kChannelFirst) {
    return create(shape, ElementType::of<T>(), data, dimensionType);
  }

  // Copies through the backend that owns this tensor's memory, across layouts and element types.
  // False when there is no backend or the copy failed.
  bool copyFromHostTensor(const Tensor* hostTensor);
  bool copyToHostTensor(Tensor* hostTensor) const;

  // 0 for NHWC, 1 for every other format.
  int getDimensionType() const;
  // Bytes of the data: bytes per element times every extent, the channel extent rounded up to 4
  // in NC4HW4. One element for 0 dimensions. -1 when that does not fit 32 bits, or for a negative
  // extent, so that no backend allocates it.
  int size() const;
  // size() / bytes per element.
  int elementSize() const;
  std::vector<int> shape() const;
  // Sets the element type from a DataType code; unknown codes print and change nothing.
  void setType(int dataType);
  ElementType getType() const { return buffer.type; }

  int dimensions() const { return buffer.dimensionCount; }
  int length(int index) const { return buffer.dims[index].extent; }
  int stride(int index) const { return buffer.dims[index].stride; }
  void setLength(int index, int extent) { buffer.dims[index].extent = extent; }
  void setStride(int index, int stride) { buffer.dims[index].stride = stride; }

  // Layout-dependent extents: channel-first tensors keep channel, height, width in dimensions
  // 1, 2, 3; NHWC tensors in 3, 1, 2.
  int batch() const { return buffer.dims[0].extent; }
  int channel() const { return buffer.dims[getDimensionType() == 1 ? 1 : 3].extent; }
  int height() const { return buffer.dims[getDimensionType() == 1 ? 2 : 1].extent; }
  int width() const { return buffer.dims[getDimensionType() == 1 ? 3 : 2].extent; }

  template <typename T>
  T* host() const {
    return reinterpret_cast<T*>(buffer.host);
  }

  TensorBuffer buffer;
  std::unique_ptr<TensorDescription> describe;
};

}  // namespace Tavro
