/*
 * Builds tensors, converts their shapes between channel-last and channel-first order, and measures
 * and frees their memory. The factories set extents and type through the constructors, and the
 * shape constructor takes host memory on request once the final extents give a byte count. The
 * description's memory type records whether that memory belongs to the tensor, and the destructor
 * relies on it. Copies to and from host tensors are left to the backend in the description.
 */
#include "inference/tavro/core/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/logging.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Indexed by DimensionType, so the order must follow its values; knownDimensionType guards each
// lookup.
constexpr DataFormat kFormatOfDimensionType[] = {DataFormat_NHWC, DataFormat_NCHW,
                                                 DataFormat_NC4HW4};

bool knownDimensionType(int type) { return type >= 0 && type <= 2; }

// 0 for a channel-last tensor, 1 for a channel-first one.
int layoutClass(DataFormat format) { return format == DataFormat_NHWC ? 0 : 1; }

}  // namespace

Tensor::Tensor(int dimensionCount, DimensionType type)
    : describe(std::make_unique<TensorDescription>()) {
  // The extents live in the description, so buffer.dims is valid only as long as the description
  // is.
  buffer.dims = describe->dimStorage;
  buffer.dimensionCount = std::clamp(dimensionCount, 0, kMaxTensorDimensions);
  if (knownDimensionType(type)) describe->format = kFormatOfDimensionType[type];
}

Tensor::Tensor(const Tensor* shape, DimensionType type, bool allocateMemory)
    : describe(std::make_unique<TensorDescription>()) {
  buffer.dims = describe->dimStorage;
  buffer.dimensionCount = shape->buffer.dimensionCount;
  buffer.type = shape->buffer.type;

  const TensorDescription* source = TensorUtils::getDescription(shape);
  if (source->quantAttr != nullptr) {
    const std::optional<ElementType> quantType =
        TensorUtils::findElementType(source->quantAttr->type);
    // A tensor holding quantised values is mirrored as float, so the new tensor's byte count is
    // that of the real values.
    if (quantType && *quantType == buffer.type) buffer.type = ElementType::of<float>();
  }

  const int count = buffer.dimensionCount;
  for (int i = 0; i < count; ++i) buffer.dims[i].extent = shape->buffer.dims[i].extent;

  if (knownDimensionType(type)) describe->format = kFormatOfDimensionType[type];
  // NCHW and NC4HW4 are of one class, so going between them keeps the axis order, as does any
  // shape of fewer than 4 dimensions.
  if (count >= 4 && layoutClass(describe->format) != layoutClass(source->format)) {
    int order[kMaxTensorDimensions];
    order[0] = 0;
    // order[i] is the source axis that becomes axis i. {1, 224, 224, 3} uses order 0, 3, 1, 2 and
    // becomes {1, 3, 224, 224}; the other branch uses 0, 2, 3, 1 to go back.
    if (source->format == DataFormat_NHWC) {  // to channel-first: 0, n-1, 1, ..., n-2
      order[1] = count - 1;
      for (int i = 2; i < count; ++i) order[i] = i - 1;
    } else {  // to channel-last: 0, 2, ..., n-1, 1
      for (int i = 1; i < count - 1; ++i) order[i] = i + 1;
      order[count - 1] = 1;
    }
    for (int i = 0; i < count; ++i) buffer.dims[i].extent = shape->buffer.dims[order[i]].extent;
  }
  TensorUtils::setLinearLayout(this);
  // Code that reads four extents regardless of the dimension count sees 1 for the unused ones.
  for (int i = count; i < 4; ++i) buffer.dims[i].extent = 1;

  const int bytes = size();
  // A size of 0, or -1 for an unusable shape, takes no memory.
  if (allocateMemory && bytes > 0) {
    describe->memoryType = MemoryHost;
    buffer.host = static_cast<uint8_t*>(memoryAllocAlign(static_cast<size_t>(bytes)));
  }
}

Tensor::~Tensor() {
  // The handles are stored in the host buffer, so they are cleared before that buffer is freed.
  if (buffer.type.code == TypeHandle && buffer.host != nullptr) TensorUtils::clearHandleData(this);
  if (describe->memoryType == MemoryHost && buffer.host != nullptr) memoryFreeAlign(buffer.host);
}

Tensor* Tensor::createWithShape(const std::vector<int>& shape, ElementType type,
                                DimensionType dimensionType) {
  if (shape.size() > kMaxTensorDimensions) return nullptr;
  auto* tensor = new Tensor(static_cast<int>(shape.size()), dimensionType);
  for (size_t i = 0; i < shape.size(); ++i) tensor->buffer.dims[i].extent = shape[i];
  tensor->buffer.type = type;
  TensorUtils::setLinearLayout(tensor);
  return tensor;
}

// With null data the tensor allocates its own memory; otherwise it points at the caller's, which
// must outlive its use. Both constructors get the same dimension type, so the axes are not
// reordered.
Tensor* Tensor::create(const std::vector<int>& shape, ElementType type, void* data,
                       DimensionType dimensionType) {
  if (shape.size() > kMaxTensorDimensions) return nullptr;
  Tensor temporary(static_cast<int>(shape.size()), dimensionType);
  for (size_t i = 0; i < shape.size(); ++i) temporary.buffer.dims[i].extent = shape[i];
  temporary.buffer.type = type;
  auto* tensor = new Tensor(&temporary, dimensionType, data == nullptr);
  if (data != nullptr) tensor->buffer.host = static_cast<uint8_t*>(data);
  return tensor;
}

// False without a backend, and for any code other than kNoError, which is not passed on.
bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
  const Backend* backend = describe->backend;
  if (backend == nullptr) return false;
  return backend->onCopyBuffer(hostTensor, this) == kNoError;
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
  const Backend* backend = describe->backend;
  if (backend == nullptr) return false;
  return backend->onCopyBuffer(this, hostTensor) == kNoError;
}

// NC4HW4 also reports 1, so the result does not tell it from NCHW.
int Tensor::getDimensionType() const { return describe->format == DataFormat_NHWC ? 0 : 1; }

int Tensor::size() const {
  int64_t bytes = buffer.type.bytes();
  const bool packed = describe->format == DataFormat_NC4HW4;
  for (int i = 0; i < buffer.dimensionCount; ++i) {
    int64_t extent = buffer.dims[i].extent;
    if (extent < 0) return -1;
    // Packed channels are stored in fours: a float {1, 3, 2, 2} takes 64 bytes, not 48.
    if (i == 1 && packed) extent = (extent + 3) / 4 * 4;
    bytes *= extent;
    // Tested after each factor, so the 64-bit product cannot overflow. An extent of 0 after the
    // limit is passed therefore still gives -1.
    if (bytes > std::numeric_limits<int32_t>::max()) return -1;
  }
  return static_cast<int>(bytes);
}

// Counts the padding of a packed tensor. When size() is -1 the result is -1 for one-byte types and
// 0 for wider ones, so test size() to detect failure.
int Tensor::elementSize() const {
  const int bytes = buffer.type.bytes();
  return bytes > 0 ? size() / bytes : 0;
}

std::vector<int> Tensor::shape() const {
  std::vector<int> extents(static_cast<size_t>(buffer.dimensionCount));
  for (int i = 0; i < buffer.dimensionCount; ++i) extents[i] = buffer.dims[i].extent;
  return extents;
}

// An unsupported type is logged and leaves the old one in place. Memory is not resized for the new
// type.
void Tensor::setType(int dataType) {
  const std::optional<ElementType> type = TensorUtils::findElementType(dataType);
  if (!type) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Unsupported data type!");
    return;
  }
  buffer.type = *type;
  if (type->code == TypeHandle) describe->extra.handleFree = &std::free;
}

}  // namespace Tavro
