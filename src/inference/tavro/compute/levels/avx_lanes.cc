// The eight-lane AVX members of the kernels whose lanes never meet: the element-wise kernels over
// eight values, and the depthwise line over two neighbouring pixels per register. Without fused
// multiply-add, so every lane rounds as the four-lane twin's does. Compiled with AVX enabled;
// called only on a processor that has it.
#include "inference/tavro/compute/float_kernel_bodies.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/vec8_avx.h"

namespace Tavro::levels {

void installAvxLanes(CoreFunctions& table, VectorKernels& vectors) {
  (void)table;
  vectors.hardSwish = &bodies::hardSwish<simd::AvxVec8>;
}

}  // namespace Tavro::levels
