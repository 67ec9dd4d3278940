/*
 * Installs six kernel families built for SSSE3 in one table and a single kernel in the
 * preprocessing table.
 */
#include "h264/simd/families/deblock.h"
#include "h264/simd/families/hadamard.h"
#include "h264/simd/families/interpolation.h"
#include "h264/simd/families/intra.h"
#include "h264/simd/families/preprocess.h"
#include "h264/simd/families/quant.h"
#include "h264/simd/families/scan.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallSsse3(SZuziFuncPtrList& table) {
  InstallHadamard(table);
  InstallIntra(table);
  InstallInterpolation(table);
  InstallQuant(table);
  InstallScans(table);
  InstallDeblocking(table);
}

// Only the halving entry changes; the other preprocessing kernels stay as they were.
void InstallSsse3(SVpKernels& table) { table.half = BoxDown<2>; }

}  // namespace h264::simd
