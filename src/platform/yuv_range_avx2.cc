// Compiled with AVX2.
#include "platform/yuv_range_levels.h"
#include "platform/yuv_range_rows.h"

namespace platform::range_levels {

const Kernels& Avx2() { return kKernels; }

}  // namespace platform::range_levels
