#include "h264/simd/vector_kernels.h"

namespace h264 {

void InstallVectorKernels(SZuziFuncPtrList&, uint32_t, bool) {}
void InstallVectorKernels(SVpKernels&, uint32_t) {}

}  // namespace h264
