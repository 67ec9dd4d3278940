/*
 * Puts the screen-content kernels, built for SSE4.1, into the table.
 */
#include "h264/simd/families/screen.h"
#include "h264/simd/levels/levels.h"

namespace h264::simd {

void InstallSse41ScreenContent(SZuziFuncPtrList& table) { InstallScreenContent(table); }

}  // namespace h264::simd
