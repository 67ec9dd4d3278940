// The micro-kernels of the blocked matrix multiply. mat_mul_micro_kernel_8x8 and
// mat_mul_micro_kernel_1x16 are what callers pass; each runs the widest body that the processor
// has, chosen once. Every body adds the same rounded products in the same order, so all give the
// same bits; the tests hold each to its portable twin.
#pragma once

#include "nexo/effects/aai_kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

void mat_mul_micro_kernel_8x8(int depth, const float* a_panel, const float* b_panel, float* tile,
                              int tile_stride, int depth_again, float alpha, float beta);
void mat_mul_micro_kernel_1x16(int depth, const float* a_panel, const float* b_panel, float* tile,
                               int tile_stride, int depth_again, float alpha, float beta);

#ifdef __cplusplus
}  // extern "C"
#endif

namespace aai_cpu {

// One set of micro-kernel bodies.
struct MicroKernelSet {
  const char* level;
  mat_mul_micro_kernel kernel_8x8;
  mat_mul_micro_kernel kernel_1x16;
};

// The portable bodies (four lanes: SSE2 on x86-64).
const MicroKernelSet& PortableMicroKernels();
// The AVX2 bodies, or null when the processor or the build lacks them.
const MicroKernelSet* Avx2MicroKernels();

}  // namespace aai_cpu
