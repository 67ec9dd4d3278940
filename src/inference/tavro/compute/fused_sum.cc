#include "inference/tavro/compute/fused_sum.h"

#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {

void applyFusedSum(const FusedSum& sum, float* c, const float* addend, size_t width, size_t stride,
                   size_t lines) {
  const auto kernel = levelVectorKernels().fusedSum;
  for (size_t y = 0; y < lines; ++y) {
    kernel(c + y * stride, addend ? addend + y * stride : nullptr, 4 * width, sum);
  }
}

}  // namespace Tavro
