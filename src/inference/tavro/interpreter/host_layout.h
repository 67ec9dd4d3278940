#pragma once

// Copies a tensor's elements into another of the same element type and extents, converting
// between the NCHW, NHWC and NC4HW4 layouts on the host. Used for host tensor copies and the
// image conversion's staging tensors. Any thread.

#include "inference/tavro/core/error_code.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

// 0, or kInvalidValue for a layout other than the three or tensors that do not match.
ErrorCode convertHostLayout(const Tensor* source, Tensor* destination);

}  // namespace Tavro
