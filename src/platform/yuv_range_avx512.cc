// Compiled with AVX-512 (its byte and word instructions).
#include "platform/yuv_range_levels.h"
#include "platform/yuv_range_rows.h"

namespace platform::range_levels {

const Kernels& Avx512() { return kKernels; }

}  // namespace platform::range_levels
