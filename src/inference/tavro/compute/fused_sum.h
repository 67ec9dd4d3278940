#pragma once

// The arithmetic of a fused residual sum (core/fused_sum.h) on C4 rows, by this processor's level
// of the vector kernels, which rounds exactly as the separate sum and activation steps do: the sum
// lane by lane, then the ReLU's select or the ReLU6's clamp. Reentrant; callers split the rows
// among threads.

#include <cstddef>

#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

// c = activation(c + addend) over `lines` rows of `width` channel blocks; strides in floats, the
// addend laid out as c. A null addend adds zeros; a sum without an addend (withAddend false) only
// applies its hard-swish, as the hard-swish step does.
void applyFusedSum(const FusedSum& sum, float* c, const float* addend, size_t width, size_t stride,
                   size_t lines);

}  // namespace Tavro
