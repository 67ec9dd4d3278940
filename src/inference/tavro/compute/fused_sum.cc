#include "inference/tavro/compute/fused_sum.h"

#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {

void applyFusedSum(const FusedSum& sum, float* c, const float* addend, size_t width, size_t stride,
                   size_t lines) {
  if (!sum.withAddend) {
    // A hard-swish step taken over alone: its own kernel on the step's result, nothing added.
    const auto activation = levelVectorKernels().hardSwish;
    for (size_t y = 0; y < lines; ++y) activation(c + y * stride, c + y * stride, 4 * width);
    return;
  }
  const auto kernel = levelVectorKernels().fusedSum;
  for (size_t y = 0; y < lines; ++y) {
    kernel(c + y * stride, addend ? addend + y * stride : nullptr, 4 * width, sum);
  }
}

}  // namespace Tavro
