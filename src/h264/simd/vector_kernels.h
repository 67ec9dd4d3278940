// Replaces portable kernels by the vector members of the highest instruction set that the feature
// word allows. Slots without a vector member keep what they hold.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"
#include "h264/common/preprocess_kernels.h"

namespace h264 {

void InstallVectorKernels(SZuziFuncPtrList& table, uint32_t cpu_features, bool screen_content);
void InstallVectorKernels(SVpKernels& table, uint32_t cpu_features);

}  // namespace h264
