// The AVX-512 members of the 3x3 depthwise kernels: the source transform of the pairs inside the
// row, one pair a register, and the line and the unit of depthwise3x3_line_bodies.h on
// sixteen-lane registers, four pairs at a time, with fused multiply-add. Compiled with AVX-512 F,
// BW, DQ and VL enabled; installed only on a processor and an operating system that run them.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"
#include "inference/tavro/backend/cpu/conv/depthwise3x3_line_bodies.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro {
namespace {

struct Fused {
  static __m512 madd(__m512 acc, __m512 a, __m512 b) { return _mm512_fmadd_ps(a, b, acc); }
};

struct LanesTag {};
using Lanes = levels::Lanes16<LanesTag>;

}  // namespace

int32_t depthwise3x3SourceInteriorAvx512(const float* source, float* dest, int32_t from, int32_t to,
                                         int32_t padX) {
  return depthwise3x3::sourceInterior<Lanes>(source, dest, from, to, padX);
}

void depthwise3x3LineAvx512(const float* const rows[3], const float* weight, float* dst,
                            size_t outputWidth, const float* bias, const float* postParameters) {
  depthwise3x3::depthwise3x3Line<Fused, Lanes>(rows, weight, dst, outputWidth, bias,
                                               postParameters);
}

void depthwise3x3UnitAvx512(const float* const* rows, const float* weight, float* dst,
                            int32_t rowCount, int32_t outputWidth, const float* bias,
                            const float* postParameters, Depthwise3x3UnitRest rest) {
  depthwise3x3::depthwise3x3Unit<Fused, Lanes>(rows, weight, dst, rowCount, outputWidth, bias,
                                               postParameters, rest);
}

}  // namespace Tavro
