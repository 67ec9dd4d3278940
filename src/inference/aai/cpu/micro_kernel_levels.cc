// Which micro-kernel bodies this processor can run.
#include "inference/aai/cpu/mat_mul_micro_kernels.h"

namespace aai_cpu {

#if defined(__x86_64__)
extern const MicroKernelSet kAvx2MicroKernels;

const MicroKernelSet* Avx2MicroKernels() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &kAvx2MicroKernels : nullptr;
}
#else
const MicroKernelSet* Avx2MicroKernels() { return nullptr; }
#endif

}  // namespace aai_cpu
