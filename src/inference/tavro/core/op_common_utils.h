#pragma once

// Small helpers shared by shape inference, geometry decomposition and the operators: reductions
// as (outside, axis, inside) steps, row-major index arithmetic, which inputs an operator reads by
// content, and the quantisation an operator's inputs carry. All static; no state.

#include <cstdint>
#include <utility>
#include <vector>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

// Data viewed as outside x axis x inside elements, reduced over the middle extent.
struct ReduceStep {
  int32_t outside = 1;
  int32_t axis = 1;
  int32_t inside = 1;
  bool operator==(const ReduceStep&) const = default;
};

class OpCommonUtils {
 public:
  // The steps that reduce input 0 over the op's axes (from its ReductionParam with one input, from
  // the int32 values of input 1 otherwise), each step counting the extents earlier steps removed.
  // Axes outside the input's dimensions are left out. Empty when input 1 has no int32 values to
  // read or input 0 is too large to count.
  static std::vector<ReduceStep> computeReduceDims(const std::vector<Tensor*>& inputs,
                                                   const Op* op);
  // coordinates[i] = index / strides[i], index = index % strides[i], for i < count.
  static void unravelIndex(int* coordinates, const int* strides, int count, int index);
  // Row-major strides of shape; returns the element count, 1 for count 0 or less.
  static int computeStride(int* strides, const int* shape, int count);
  // False for an input whose values the operator does not read (only its shape, or nothing).
  static bool opNeedContent(int opType, int inputIndex);
  // (true, DataType of the quantised values) from the first input with a quantisation; a virtual
  // input is judged by the origin of its first region. (false, float) when none has one.
  static std::pair<bool, int> getQuantInfo(const std::vector<Tensor*>& inputs);
};

}  // namespace Tavro
