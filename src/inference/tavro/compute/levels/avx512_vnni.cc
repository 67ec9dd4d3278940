// The int8 tile product with the AVX-512 int16 dot products (VNNI) on four-lane registers: each
// pair of products and its sum one instruction, the bits those of the other levels. Compiled with
// AVX-512 VNNI and VL enabled; installed only on a processor that has them.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "inference/tavro/compute/levels/int8_gemm.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro::levels {
namespace {

struct Dpwssd {
  static __m128i dot(__m128i acc, __m128i a, __m128i b) { return _mm_dpwssd_epi32(acc, a, b); }
};

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx512Vnni(CoreInt8Functions& table) {
  table.int8GemmKernel = &int8::gemm<Dpwssd>;
  table.int8GemmKernelFast = &int8::gemm<Dpwssd>;
}

}  // namespace Tavro::levels
