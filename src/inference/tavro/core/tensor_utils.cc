/*
 * Reads and rewrites the shape, stride, type and region bookkeeping of tensors, and touches
 * element memory only to free the pointers of a handle tensor. Strides follow from extents and
 * format, so copyShapeToFormat settles both before it calls setLinearLayout, while setShape
 * computes strides itself without looking at the format. The region helpers describe a virtual
 * tensor's content as boxes with strides counted in elements. DataType codes and element types map
 * both ways, but not one to one, since several codes share one stored type.
 */
#include "inference/tavro/core/tensor_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/logging.h"

namespace Tavro {
namespace {

// Formats of one class keep their dimensions in the same order, so copyShapeToFormat can copy
// extents index for index within a class and must move the channel only between classes.
bool channelFirstClass(DataFormat format) {
  return format == DataFormat_NCHW || format == DataFormat_NC4HW4;
}
bool channelLastClass(DataFormat format) {
  return format == DataFormat_NHWC || format == DataFormat_NHWC4;
}

void printUnsupported() { NEXO_LOGF(LS_ERROR, "Tavro", "Unsupported data type!"); }

}  // namespace

void TensorUtils::makeFullRegion(Region* region, Tensor* origin) {
  const int count = elementCount(origin);
  *region = Region{};
  region->src = {0, {count, count, 1}};
  region->dst = {0, {count, count, 1}};
  region->size[0] = 1;
  region->size[1] = 1;
  region->size[2] = count;
  region->origin = origin;
}

bool TensorUtils::regionIsFull(const Tensor* tensor) {
  const TensorDescription* description = getDescription(tensor);
  if (description->memoryType != MemoryVirtual) return true;
  // Sums region sizes, not positions, so the answer relies on destinations that do not overlap.
  // For shape {3, 4}, two regions of 6 elements give true, one alone gives false.
  int64_t covered = 0;
  for (const Region& region : description->regions) {
    covered += int64_t{region.size[0]} * region.size[1] * region.size[2];
  }
  return covered == elementCount(tensor);
}

bool TensorUtils::reshapeRegion(Region& region, int outer, int inner, int middle) {
  const int64_t count = int64_t{outer} * inner * middle;
  if (region.size[0] == 1 && region.size[1] == 1 && region.size[2] == count) {
    // The flat step is the innermost stride and the outer ones are multiples of it. With outer 2,
    // middle 3, inner 4 and a step of 1, 24 elements become size {2, 3, 4} with strides {12, 4,
    // 1}.
    const int64_t s = region.src.stride[2];
    const int64_t d = region.dst.stride[2];
    const int64_t box = int64_t{inner} * middle;
    const int64_t steps[] = {box * s, inner * s, box * d, inner * d};
    // All four products are checked before the first write, because a refusal must leave the
    // region as it was.
    for (int64_t step : steps) {
      if (step < INT32_MIN || step > INT32_MAX) return false;
    }
    region.size[0] = outer;
    region.size[1] = middle;
    region.size[2] = inner;
    region.src.stride[0] = static_cast<int32_t>(steps[0]);
    region.src.stride[1] = static_cast<int32_t>(steps[1]);
    // The destination keeps its own innermost step too, as the source does.
    region.dst.stride[0] = static_cast<int32_t>(steps[2]);
    region.dst.stride[1] = static_cast<int32_t>(steps[3]);
    return true;
  }
  return region.size[0] == outer && region.size[1] == middle && region.size[2] == inner;
}

void TensorUtils::copyShapeToFormat(const Tensor* src, Tensor* dst, DataFormat format) {
  const DataFormat from = getDescription(src)->format;
  getDescription(dst)->format = format;
  TensorDimension* out = dst->buffer.dims;
  const TensorDimension* in = src->buffer.dims;
  if ((channelFirstClass(format) && channelFirstClass(from)) ||
      (channelLastClass(format) && channelLastClass(from))) {
    dst->buffer.dimensionCount = src->buffer.dimensionCount;
    std::copy(in, in + kMaxTensorDimensions, out);
  } else if (channelLastClass(format) && channelFirstClass(from)) {
    // The channel goes last and the spatial extents move down one place: NCHW {1, 3, 8, 9} becomes
    // NHWC {1, 8, 9, 3}, with strides {216, 27, 3, 1} from setLinearLayout. Below two dimensions
    // there is no channel to move, and dst keeps its extents.
    const int n = dst->buffer.dimensionCount;
    if (n >= 2) {
      out[0].extent = in[0].extent;
      for (int i = 1; i <= n - 2; ++i) out[i].extent = in[i + 1].extent;
      out[n - 1].extent = in[1].extent;
    }
  } else if (channelFirstClass(format) && channelLastClass(from)) {
    // The inverse move: {1, 8, 9, 3} becomes {1, 3, 8, 9}.
    const int n = dst->buffer.dimensionCount;
    if (n >= 2) {
      out[0].extent = in[0].extent;
      out[1].extent = in[n - 1].extent;
      for (int i = 2; i <= n - 1; ++i) out[i].extent = in[i - 1].extent;
    }
  }
  setLinearLayout(dst);
  dst->buffer.type = src->buffer.type;
}

void TensorUtils::copyShape(const Tensor* src, Tensor* dst, bool copyFormat) {
  dst->buffer.dimensionCount = src->buffer.dimensionCount;
  // Copies the records into dst's own storage, not the pointer to them. Strides come along as they
  // stand in src and are not recomputed for dst's format.
  std::copy(src->buffer.dims, src->buffer.dims + kMaxTensorDimensions, dst->buffer.dims);
  if (copyFormat) getDescription(dst)->format = getDescription(src)->format;
}

void TensorUtils::setLinearLayout(Tensor* tensor) {
  const bool packed = getDescription(tensor)->format == DataFormat_NC4HW4;
  int64_t running = 1;
  for (int i = tensor->buffer.dimensionCount - 1; i >= 0; --i) {
    tensor->buffer.dims[i].stride = static_cast<int32_t>(running);
    int64_t extent = tensor->buffer.dims[i].extent;
    // Rounding affects only the strides outside the channel axis: NC4HW4 {2, 3, 5, 7} gets {140,
    // 35, 7, 1}, where plain NCHW has 105 in front.
    if (i == 1 && packed) extent = (extent + 3) / 4 * 4;
    running *= extent;
  }
}

bool TensorUtils::setShape(Tensor* tensor, const std::vector<int>& extents) {
  if (extents.size() > kMaxTensorDimensions) return false;
  tensor->buffer.dimensionCount = static_cast<int32_t>(extents.size());
  int64_t running = 1;
  for (int i = static_cast<int>(extents.size()) - 1; i >= 0; --i) {
    tensor->buffer.dims[i].stride = static_cast<int32_t>(running);
    tensor->buffer.dims[i].extent = extents[i];
    running *= extents[i];
  }
  return true;
}

void TensorUtils::clearHandleData(Tensor* tensor) {
  if (tensor->buffer.type.code != TypeHandle || tensor->buffer.host == nullptr) return;
  void (*release)(void*) = getDescription(tensor)->extra.handleFree;
  // Elements without a free function of their own are taken to come from malloc.
  if (release == nullptr) release = &std::free;
  auto** elements = reinterpret_cast<void**>(tensor->buffer.host);
  // size() is -1 when it cannot be expressed; clamping to 0 then frees nothing.
  const int count = std::max(tensor->size(), 0) / static_cast<int>(sizeof(void*));
  for (int i = 0; i < count; ++i) {
    if (elements[i] != nullptr) {
      release(elements[i]);
      // Cleared so that a second call, or a later reader, does not meet a freed pointer. The array
      // holding the pointers stays allocated.
      elements[i] = nullptr;
    }
  }
}

void TensorUtils::padShapeToFourDims(Tensor* tensor) {
  // Lets code that reads dimensions 2 and 3 directly, as height() and width() do, see 1 on a
  // smaller tensor. Strides are not updated.
  for (int i = tensor->buffer.dimensionCount; i < 4; ++i) tensor->buffer.dims[i].extent = 1;
}

int TensorUtils::elementCount(const Tensor* tensor) {
  int64_t count = 1;
  for (int i = 0; i < tensor->buffer.dimensionCount; ++i) {
    // Extents that a damaged model grew past any count are refused where they were computed;
    // the tensor may still be looked at when its session is let go.
    if (__builtin_mul_overflow(count, int64_t{tensor->buffer.dims[i].extent}, &count)) return -1;
  }
  return static_cast<int>(count);
}

int64_t TensorUtils::storedElementCount(const Tensor* tensor) {
  const int bytes = tensor->getType().bytes();
  // size() includes channel padding, unlike elementCount: float NC4HW4 {1, 3, 2, 2} has 64 bytes,
  // so 16 stored elements against a count of 12.
  return bytes > 0 && tensor->size() > 0 ? tensor->size() / bytes : 0;
}

std::optional<ElementType> TensorUtils::findElementType(int dataType) {
  switch (dataType) {
    case DataType_FLOAT:
    case DataType_DOUBLE:
      // Doubles are held as 32-bit floats, and below 64-bit integers and booleans as 32-bit
      // integers, so dataTypeOf does not give the original code back for them.
      return ElementType{TypeFloat, 32, 1};
    case DataType_INT32:
    case DataType_INT64:
    case DataType_BOOL:
    case DataType_QINT32:
      return ElementType{TypeInt, 32, 1};
    case DataType_UINT8:
    case DataType_QUINT8:
      return ElementType{TypeUInt, 8, 1};
    case DataType_INT16:
    case DataType_QINT16:
      return ElementType{TypeInt, 16, 1};
    case DataType_INT8:
    case DataType_QINT8:
      return ElementType{TypeInt, 8, 1};
    case DataType_HALF:
      return ElementType{TypeFloat, 16, 1};
    case DataType_QUINT16:
    case DataType_UINT16:
      return ElementType{TypeUInt, 16, 1};
    case DataType_STRING:
      return ElementType{TypeHandle, 64, 1};
    default:
      return std::nullopt;
  }
}

ElementType TensorUtils::elementTypeOf(int dataType) {
  const std::optional<ElementType> type = findElementType(dataType);
  if (!type || type->code == TypeHandle) {
    printUnsupported();
    return ElementType::of<float>();
  }
  return *type;
}

int TensorUtils::dataTypeOf(ElementType type) {
  // Types without a code leave the switch and reach the message below, among them handles, 32-bit
  // unsigned integers and anything with more than one lane.
  if (type.lanes == 1) {
    switch (type.code) {
      case TypeFloat:
        if (type.bits == 64) return DataType_DOUBLE;
        if (type.bits == 32) return DataType_FLOAT;
        if (type.bits == 16) return DataType_HALF;
        break;
      case TypeUInt:
        if (type.bits == 16) return DataType_UINT16;
        if (type.bits == 8) return DataType_UINT8;
        break;
      case TypeInt:
        if (type.bits == 8) return DataType_INT8;
        if (type.bits == 16) return DataType_INT16;
        if (type.bits == 32) return DataType_INT32;
        if (type.bits == 64) return DataType_INT64;
        break;
      default:
        break;
    }
  }
  printUnsupported();
  return DataType_INVALID;
}

std::vector<float> TensorUtils::getQuantInfo(const Tensor* tensor) {
  const QuantAttr* quant = getDescription(tensor)->quantAttr.get();
  // The range matches the defaults of QuantAttr, but a scale of 0 is also what a default QuantAttr
  // gives, so the result alone does not prove that quantisation is absent.
  if (quant == nullptr) return {0.0f, 0.0f, -127.0f, 127.0f};
  return {quant->scale, quant->zero, quant->min, quant->max};
}

}  // namespace Tavro
