// The processor levels' members of the vector kernels. Each level fills the table entries it
// gains on and the few vector kernels that are called directly rather than through the tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

// Two lines of Winograd tiles in one call: the one-line transform (source or destination) from
// source0 into destination0 and from source1 into destination1, with the same strides.
using WinogradPairTransform = void (*)(const float* source0, const float* source1,
                                       float* destination0, float* destination1,
                                       size_t sourceStride, size_t destStride);

// Vector kernels outside the tables.
struct VectorKernels {
  BlockArithmetic blockProductC4 = nullptr;
  void (*expWithOffsetBlocks8)(float* dst, const float* src, const float offset[2],
                               const float constants[8], size_t blockCount) = nullptr;
  void (*hardSwish)(float* dst, const float* src, size_t count) = nullptr;
  // A fused residual sum (core/fused_sum.h) over `count` floats, a multiple of four; a null
  // addend adds zeros.
  void (*fusedSum)(float* c, const float* addend, size_t count, const FusedSum& sum) = nullptr;
  // The lane-wise float kernels of the binary operators: add, subtract, multiply, minimum,
  // maximum and squared difference; null for the other codes.
  BinaryKernelSelector chooseBinaryLanes = nullptr;
  // For the alphas and units the tables' choosers serve; null for the others.
  WinogradPairTransform (*chooseWinogradSourcePair)(int32_t alpha) = nullptr;
  WinogradPairTransform (*chooseWinogradDestPair)(int32_t alpha, int32_t unit) = nullptr;
};

// The members of one level (portable members where the level has none).
const VectorKernels& vectorKernels(KernelLevel level);

// The members of this processor's level, for callers that do not go through a backend.
const VectorKernels& levelVectorKernels();
const CoreFunctions& levelCoreFunctions();

namespace levels {

void installPortable(CoreFunctions& table, VectorKernels& vectors);
void installPortable(CoreInt8Functions& table);
#if defined(__x86_64__)
void installSse2(CoreFunctions& table, VectorKernels& vectors);
void installSse2(CoreInt8Functions& table);
void installAvx(CoreFunctions& table);
// The eight-lane members of the kernels whose lanes never meet.
void installAvxLanes(CoreFunctions& table, VectorKernels& vectors);
#endif

}  // namespace levels
}  // namespace Tavro
