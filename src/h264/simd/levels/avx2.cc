/*
 * Installs the kernels of all families built for AVX2, with preprocessing in its own table.
 */
#include "h264/simd/families/all.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallAvx2(SZuziFuncPtrList& table, bool screen_content) {
  InstallAllFamilies(table, screen_content);
}

void InstallAvx2(SVpKernels& table) { InstallPreprocessing(table); }

}  // namespace h264::simd
