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

// The member that the vector units leave to a four-lane unit: more than three kernel rows.
using Depthwise3x3UnitRest = void (*)(const float* const* rows, const float* weight, float* dst,
                                      int32_t rowCount, int32_t outputWidth, const float* bias,
                                      const float* postParameters);

// The members of depthwise3x3_line_bodies.h at each level from AVX up: the interior of the source
// transform (every pair it is given), the line (L::kPixels output pairs at a time, a last group
// of fewer under a mask) and the unit (the line's way over one to three kernel rows, more rows
// through `rest`). The Avx members (depthwise3x3_kernels_avx.cc) round as the four-lane members
// do and are called only on a processor with AVX; the Avx2Fma line and unit
// (depthwise3x3_kernels_fma.cc) round each product and sum once and are called only on one with
// AVX2 and FMA; the Avx512 members (depthwise3x3_kernels_avx512.cc), on sixteen lanes with fused
// multiply-add, only on a processor and an operating system that run AVX-512.
int32_t depthwise3x3SourceInteriorAvx(const float* source, float* dest, int32_t from, int32_t to,
                                      int32_t padX);
void depthwise3x3LineAvx(const float* const rows[3], const float* weight, float* dst,
                         size_t outputWidth, const float* bias, const float* postParameters);
void depthwise3x3UnitAvx(const float* const* rows, const float* weight, float* dst,
                         int32_t rowCount, int32_t outputWidth, const float* bias,
                         const float* postParameters, Depthwise3x3UnitRest rest);
void depthwise3x3LineAvx2Fma(const float* const rows[3], const float* weight, float* dst,
                             size_t outputWidth, const float* bias, const float* postParameters);
void depthwise3x3UnitAvx2Fma(const float* const* rows, const float* weight, float* dst,
                             int32_t rowCount, int32_t outputWidth, const float* bias,
                             const float* postParameters, Depthwise3x3UnitRest rest);
int32_t depthwise3x3SourceInteriorAvx512(const float* source, float* dest, int32_t from, int32_t to,
                                         int32_t padX);
void depthwise3x3LineAvx512(const float* const rows[3], const float* weight, float* dst,
                            size_t outputWidth, const float* bias, const float* postParameters);
void depthwise3x3UnitAvx512(const float* const* rows, const float* weight, float* dst,
                            int32_t rowCount, int32_t outputWidth, const float* bias,
                            const float* postParameters, Depthwise3x3UnitRest rest);

}  // namespace Tavro
