#include "h264/simd/vector_kernels.h"

#include "h264/common/cpu_features.h"
#include "h264/simd/levels/levels.h"

namespace h264 {

#if defined(__x86_64__)

// The MMX, SSE3 and cache-line bits choose nothing: SSE2 does all that MMX can, and unaligned loads
// need no special care on the processors that run this code.
void InstallVectorKernels(SZuziFuncPtrList& table, uint32_t cpu_features, bool screen_content) {
  if (cpu_features & kCpuSse2) simd::InstallSse2(table, screen_content);
  if (cpu_features & kCpuSsse3) simd::InstallSsse3(table);
  if ((cpu_features & kCpuSse41) && screen_content) simd::InstallSse41ScreenContent(table);
  if (cpu_features & kCpuSse42) simd::InstallSse42(table);
  if (cpu_features & kCpuAvx) simd::InstallAvx(table);
  if (cpu_features & kCpuAvx2) simd::InstallAvx2(table, screen_content);
  if (cpu_features & kCpuAvx512) simd::InstallAvx512(table);
}

void InstallVectorKernels(SVpKernels& table, uint32_t cpu_features) {
  if (cpu_features & kCpuSse2) simd::InstallSse2(table);
  if (cpu_features & kCpuSsse3) simd::InstallSsse3(table);
  if (cpu_features & kCpuAvx2) simd::InstallAvx2(table);
}

#else

void InstallVectorKernels(SZuziFuncPtrList&, uint32_t, bool) {}
void InstallVectorKernels(SVpKernels&, uint32_t) {}

#endif

}  // namespace h264
