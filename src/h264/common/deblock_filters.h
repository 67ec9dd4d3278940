// The sample filters of the in-loop deblocking filter (ITU-T H.264 clause 8.7.2).
#pragma once

#include "h264/common/kernel_table.h"

namespace h264 {

// Installs the portable members of the eight edge slots and of pfNonZeroToFlags.
void InitDeblockKernels(SZuziFuncPtrList& table);

}  // namespace h264
