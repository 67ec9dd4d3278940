// Fixed-size copies and fills. With their sizes known, the compiler makes each row one vector move,
// so these members serve every processor.
#pragma once

#include "h264/common/kernel_table.h"

namespace h264 {

// Installs the block copies, the zero fills and the motion-vector broadcast.
void InitCopyKernels(SZuziFuncPtrList& table);

}  // namespace h264
