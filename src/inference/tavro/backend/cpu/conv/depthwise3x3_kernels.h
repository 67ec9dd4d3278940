#pragma once

// The kernels of the 3x3 stride-1 depthwise convolution, which computes two neighbouring outputs
// at a time with minimal filtering F(2, 3): an input row is transformed once into four vectors per
// output pair, multiplied lane by lane with transformed weights, and combined into the pair.
// All values are C4 vectors of 4 channel lanes.
//
// Transformed row: pair u holds m0..m3 at 16 u floats. Transformed weights of one channel block:
// kernel row r holds W[r][0..3] at 16 r floats. Output pair u lies at 8 u floats. Stateless and
// reentrant.

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"

namespace Tavro {

// Puts the portable or vector members of `level` into the table's three 3x3 depthwise entries.
void installDepthwise3x3Kernels(CoreFunctions& table, KernelLevel level);

// Transforms the pairs [from, to) of an input row, all wholly inside it, as many as it does at
// once; returns the first pair not done.
using Depthwise3x3Interior = int32_t (*)(const float* source, float* dest, int32_t from, int32_t to,
                                         int32_t padX);
// The AVX interior (depthwise3x3_kernels_avx.cc): every pair it is given. Called only on a
// processor with AVX.
int32_t depthwise3x3SourceInteriorAvx(const float* source, float* dest, int32_t from, int32_t to,
                                      int32_t padX);

// The members that the vector lines and units leave to a four-lane line or unit: the pairs left
// over, and more than three kernel rows.
using Depthwise3x3LineRest = void (*)(const float* const rows[3], const float* weight, float* dst,
                                      size_t outputWidth, const float* bias,
                                      const float* postParameters);
using Depthwise3x3UnitRest = void (*)(const float* const* rows, const float* weight, float* dst,
                                      int32_t rowCount, int32_t outputWidth, const float* bias,
                                      const float* postParameters);

// The AVX line (depthwise3x3_kernels_avx.cc): two output pairs at a time, the pairs left over
// through `rest`, a four-lane line. Called only on a processor with AVX. The Avx2Fma twin
// (depthwise3x3_kernels_fma.cc) rounds each product and sum once; called only on a processor with
// AVX2 and FMA.
void depthwise3x3LineAvx(const float* const rows[3], const float* weight, float* dst,
                         size_t outputWidth, const float* bias, const float* postParameters,
                         Depthwise3x3LineRest rest);
void depthwise3x3LineAvx2Fma(const float* const rows[3], const float* weight, float* dst,
                             size_t outputWidth, const float* bias, const float* postParameters,
                             Depthwise3x3LineRest rest);

// The AVX unit (depthwise3x3_kernels_avx.cc): the line's way over one to three kernel rows, the
// pairs left over and more rows through `rest`, a four-lane unit. Called only on a processor with
// AVX; its Avx2Fma twin as the line's.
void depthwise3x3UnitAvx(const float* const* rows, const float* weight, float* dst,
                         int32_t rowCount, int32_t outputWidth, const float* bias,
                         const float* postParameters, Depthwise3x3UnitRest rest);
void depthwise3x3UnitAvx2Fma(const float* const* rows, const float* weight, float* dst,
                             int32_t rowCount, int32_t outputWidth, const float* bias,
                             const float* postParameters, Depthwise3x3UnitRest rest);

}  // namespace Tavro
