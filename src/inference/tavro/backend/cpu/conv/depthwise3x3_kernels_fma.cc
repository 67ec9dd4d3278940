// The AVX2 members of the 3x3 depthwise line and unit with fused multiply-add: the bodies of
// depthwise3x3_line_bodies.h on eight-lane registers, each product and sum of the kernel rows
// rounded once. Compiled with AVX2 and FMA enabled; installed only on a processor that has both.
#include <immintrin.h>

#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"
#include "inference/tavro/backend/cpu/conv/depthwise3x3_line_bodies.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro {
namespace {

struct Fused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
};

struct LanesTag {};
using Lanes = levels::Lanes8<LanesTag>;

}  // namespace

void depthwise3x3LineAvx2Fma(const float* const rows[3], const float* weight, float* dst,
                             size_t outputWidth, const float* bias, const float* postParameters) {
  depthwise3x3::depthwise3x3Line<Fused, Lanes>(rows, weight, dst, outputWidth, bias,
                                               postParameters);
}

void depthwise3x3UnitAvx2Fma(const float* const* rows, const float* weight, float* dst,
                             int32_t rowCount, int32_t outputWidth, const float* bias,
                             const float* postParameters, Depthwise3x3UnitRest rest) {
  depthwise3x3::depthwise3x3Unit<Fused, Lanes>(rows, weight, dst, rowCount, outputWidth, bias,
                                               postParameters, rest);
}

}  // namespace Tavro
