/*
 * Instantiates the shared kernel bodies as the AVX2 table, which Select() adds after a processor
 * check.
 */
#include "inference/aai/toolkit/kernel_bodies.h"
#include "inference/aai/toolkit/levels/levels.h"

namespace aai::levels {

AAI_DEFINE_TOOLKIT_KERNELS(kAvx2Kernels, "avx2");

}  // namespace aai::levels
