// Conversion of float32 constant tensors to 16-bit fixed point. A value q with shift s stands
// for q x 2^-s; the graph converts every weight tensor once, when it prepares a fixed-point
// node, by choosing a shift with aai_tensor_find_fixed_shift and converting with
// aai_tensor_quantize. Stateless; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// destination[i] = source[i] x 2^shift rounded to nearest (ties to even), keeping the low 16
// bits (no saturation), for i in first .. first + count - 1. The source is float32 (type 6), the
// destination int16 (type 3), shift 0..15 and the range inside both tensors; otherwise 1 and
// nothing written. A count of 0 or less writes nothing and returns 0.
int aai_tensor_quantize(aai_tensor* destination, const aai_tensor* source, int32_t first,
                        int32_t count, int32_t shift);

// Stores through `shift` the largest shift 15..0 under which both the smallest and the largest
// value of the range fit the int16 range, and returns 0. The range is cut to the tensor; NaN
// values are skipped. 1, leaving *shift as it was, for a null argument, a negative first index,
// a tensor that is not float32, an empty range, or values that fit no shift.
int aai_tensor_find_fixed_shift(int32_t* shift, const aai_tensor* tensor, int32_t first,
                                int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif
