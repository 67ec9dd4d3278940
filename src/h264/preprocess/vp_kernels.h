// Chooses the pre-processing's kernels.
#pragma once

#include <cstdint>

#include "h264/common/preprocess_kernels.h"

namespace h264 {

// The portable members, replaced by the best vector members that `cpu_features` allows.
SVpKernels MakeVpKernels(uint32_t cpu_features);

}  // namespace h264
