/*
 * Asks the running CPU which SSE levels it has and turns denormals off for a scope; built without
 * SSE2, it reports no feature and the scope does nothing.
 */
#include "audio/processing/dsp/processor.h"

#if defined(__SSE2__)
#include <pmmintrin.h>
#endif

namespace corvyn_apm {

#if defined(__SSE2__)

bool CpuSupports(CpuFeature feature) {
  switch (feature) {
    case CpuFeature::kSse2:
      return __builtin_cpu_supports("sse2");
    case CpuFeature::kSse3:
      return __builtin_cpu_supports("sse3");
  }
  return false;
}

ScopedFlushDenormals::ScopedFlushDenormals() : saved_control_(_mm_getcsr()) {
  _mm_setcsr(saved_control_ | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON);
}

// The register belongs to a thread, so construct and destroy on the same one.
ScopedFlushDenormals::~ScopedFlushDenormals() { _mm_setcsr(saved_control_); }

#else

bool CpuSupports(CpuFeature) { return false; }
ScopedFlushDenormals::ScopedFlushDenormals() = default;
ScopedFlushDenormals::~ScopedFlushDenormals() = default;

#endif

}  // namespace corvyn_apm
