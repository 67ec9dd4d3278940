/*
 * Puts the scan kernels, built for SSE4.2, into the table.
 */
#include "h264/simd/families/scan.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallSse42(SZuziFuncPtrList& table) { InstallScans(table); }

}  // namespace h264::simd
