// The kernel tables of the instruction-set levels above the portable one. Each lies in a file
// compiled with its level's flag and may be used only on a processor that has that level.
#pragma once

#include "inference/aai/toolkit/kernels.h"

namespace aai::levels {

#if defined(__x86_64__)
extern const ToolkitKernels kAvx2Kernels;
#endif

}  // namespace aai::levels
