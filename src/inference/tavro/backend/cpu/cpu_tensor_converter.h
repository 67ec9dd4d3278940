#pragma once

// Layout conversion between NCHW, NHWC and NC4HW4 for elements of 1, 2 or 4 bytes, and the
// quantising element-type cast between float32 and int8. Used by the backend's tensor copies,
// the raster execution and the cast wrapper. Stateless; a conversion split over callers writes
// disjoint ranges.

#include <cstdint>
#include <tuple>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/error_code.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class CPUBackend;

class CPUTensorConverter {
 public:
  // (batch, area, channel) of a tensor read in `format`.
  static std::tuple<int, int, int> splitShape(const Tensor* tensor, int format);
  // Converts input's memory into output's layout; caller threadIndex of threadCount does its
  // share, so every index below threadCount must be called (the transpositions between NHWC and
  // NCHW are the first share's alone). A null core means the process-wide table.
  static ErrorCode convert(const Tensor* input, const Tensor* output, const CoreFunctions* core,
                           int threadIndex = 0, int threadCount = 1);
  static ErrorCode convertLayout(const uint8_t* src, uint8_t* dst, int srcFormat, int dstFormat,
                                 int batch, int area, int channel, int bytes,
                                 const CoreFunctions* core, int threadIndex, int threadCount);
};

class CPUCast {
 public:
  // Quantises float32 into int8, or dequantises int8 into float32, through src's quantisation;
  // equal types are copied. 5 without a quantisation, 2 for another pair of types.
  static ErrorCode cast(const Tensor* src, const Tensor* dst, const CPUBackend* backend);
};

// Registers the Cast creator (OpType 57).
void registerCastCreator();

}  // namespace Tavro
