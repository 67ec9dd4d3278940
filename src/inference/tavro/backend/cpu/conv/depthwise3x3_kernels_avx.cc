// The AVX members of the 3x3 depthwise kernels: the source transform of the pairs inside the row,
// the line, and the unit (the rows at a plane's top and bottom, over fewer kernel rows) of
// depthwise3x3_line_bodies.h on eight-lane registers, without fused multiply-add and with the
// four-lane members' order of sums, so each lane rounds as theirs do. Compiled with AVX enabled;
// installed only on a processor that has it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"
#include "inference/tavro/backend/cpu/conv/depthwise3x3_line_bodies.h"
#include "inference/tavro/compute/levels/wide_lanes.h"

namespace Tavro {
namespace {

// A multiply and then an add, each rounded, as the four-lane members do.
struct Unfused {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
};

// The eight-lane type of these kernels, this file's own.
struct LanesTag {};
using Lanes = levels::Lanes8<LanesTag>;

}  // namespace

int32_t depthwise3x3SourceInteriorAvx(const float* source, float* dest, int32_t from, int32_t to,
                                      int32_t padX) {
  return depthwise3x3::sourceInterior<Lanes>(source, dest, from, to, padX);
}

void depthwise3x3LineAvx(const float* const rows[3], const float* weight, float* dst,
                         size_t outputWidth, const float* bias, const float* postParameters) {
  depthwise3x3::depthwise3x3Line<Unfused, Lanes>(rows, weight, dst, outputWidth, bias,
                                                 postParameters);
}

void depthwise3x3UnitAvx(const float* const* rows, const float* weight, float* dst,
                         int32_t rowCount, int32_t outputWidth, const float* bias,
                         const float* postParameters, Depthwise3x3UnitRest rest) {
  depthwise3x3::depthwise3x3Unit<Unfused, Lanes>(rows, weight, dst, rowCount, outputWidth, bias,
                                                 postParameters, rest);
}

}  // namespace Tavro
