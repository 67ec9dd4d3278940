#pragma once

// The bookkeeping of a tensor array. An array is a plain one-dimensional flow tensor holding
// its elements end to end; this record, attached to the flow tensor's description, says how
// many elements there are and what shape each has. Made by the tensor-array shape rules at
// every resize and read by their decompositions; decomposition's thread.

#include <cstdint>
#include <utility>
#include <vector>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

struct TensorArrayAttr {
  bool dynamicSize = false;             // writes at or past the end grow the array
  bool identicalElementShapes = false;  // every element has the first recorded shape
  int32_t arraySize = 0;
  std::vector<std::vector<int32_t>> elementShapes;  // in the order recorded

  // The attribute of a flow tensor, or null when the tensor is not one.
  static TensorArrayAttr* of(const Tensor* flow);
  // A fresh copy of src's attribute on dst (replacing dst's) with src's data format; null when
  // src has none.
  static TensorArrayAttr* copyTo(const Tensor* src, Tensor* dst);
  // One dimension of arraySize times the elements of every recorded shape. False when that
  // does not fit an element count.
  static bool setFlowShape(Tensor* flow);
  // (offset, size) in elements of element `index` of the flow tensor's array.
  static std::pair<int64_t, int64_t> elementRange(const Tensor* flow, int32_t index);
};

}  // namespace Tavro
