#pragma once

// The helpers through which the engine reaches a tensor's description and changes shapes,
// layouts and regions. All static; no state. Any thread, for tensors that thread owns.

#include <optional>
#include <vector>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

class TensorUtils {
 public:
  static TensorDescription* getDescription(const Tensor* tensor) { return tensor->describe.get(); }

  // One region copying all of `origin` linearly: size {1, 1, N}, strides {N, N, 1} on both sides.
  static void makeFullRegion(Region* region, Tensor* origin);
  // True for a tensor that is not virtual; for a virtual one, whether its regions together copy
  // as many elements as it holds (the raster clears the destination first when not).
  static bool regionIsFull(const Tensor* tensor);
  // Views a flat region of outer*middle*inner elements as the box {outer, middle, inner}. False,
  // with the region unchanged, when it is neither flat of that count nor that box already.
  static bool reshapeRegion(Region& region, int outer, int inner, int middle);

  // Sets dst's format and copies src's extents into it, moving the channel extent when one side
  // is channel-first and the other channel-last; then linear strides and src's element type.
  // A reordering copy keeps dst's dimension count, which the caller prepares.
  static void copyShapeToFormat(const Tensor* src, Tensor* dst, DataFormat format);
  // Copies the dimension count and records, and the format when asked; not the element type.
  static void copyShape(const Tensor* src, Tensor* dst, bool copyFormat = false);
  // Strides from the last dimension up; in NC4HW4 dimension 1 counts its extent rounded up to 4.
  static void setLinearLayout(Tensor* tensor);
  // Extents and plain row-major strides; false, with nothing changed, for more than 6 extents.
  static bool setShape(Tensor* tensor, const std::vector<int>& extents);
  // Frees every element of a handle tensor through its free function and clears it.
  static void clearHandleData(Tensor* tensor);
  // Extents past the dimension count up to the fourth become 1; the count stays.
  static void padShapeToFourDims(Tensor* tensor);
  // The product of the extents, without channel padding; 1 for no dimensions, -1 when the
  // product overflows.
  static int elementCount(const Tensor* tensor);
  // The elements the tensor's buffer holds, channel padding included: what a write may fill. 0
  // when the size is unknown or the element type has no width.
  static int64_t storedElementCount(const Tensor* tensor);

  // The element type of a DataType code, or nothing for the codes no tensor holds (0, 8, 18 and
  // above). Code 7 is a handle.
  static std::optional<ElementType> findElementType(int dataType);
  // The element type of a DataType code; prints "Unsupported data type!" and gives float32 for a
  // code without one, handles included.
  static ElementType elementTypeOf(int dataType);
  // The DataType code of an element type; 0, after the same message, for one without a code.
  static int dataTypeOf(ElementType type);
  // {scale, zero, min, max} of the tensor's quantisation, or {0, 0, -127, 127} without one.
  static std::vector<float> getQuantInfo(const Tensor* tensor);

  // Rewrites `consumer`, which reads the virtual tensor that `producer` alone defines, to read the
  // producer's origin directly with the same result. False, with consumer unchanged, when that
  // cannot be expressed as one region: among others when the consumer reads an element the
  // producer does not write, or when stepping through the consumer would carry across an axis of
  // the producer.
  static bool fuseRegion(const Region& producer, Region& consumer);
};

}  // namespace Tavro
