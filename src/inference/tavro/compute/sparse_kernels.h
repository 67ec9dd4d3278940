// Sparse variants of the packed product: the weights are stored once as their non-zero column
// blocks (blockChannels 1 or 4 output channels), and the product walks the packed A panel by
// precomputed pointer steps. Reentrant; packed weights are read-only and shared by all threads.
//
// Format: blockCounts holds per block the number of stored reduction indices; values the block's
// weights of each stored index (channel order, zeros included); offsetSteps one step per stored
// index (in A elements, eP per reduction row) plus a closing step back to the panel start, so all
// steps sum to 0. A weight is stored unless it compares equal to 0 (NaN is stored).
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"

namespace Tavro {

void getSparseMatMulPackMode(int* eP, int* lP, int* hP);

// weight: h rows of l values. Only the layout with alternativeLayout false is built; with true
// nothing is written.
void packSparseMatMulB(float* values, int32_t* blockCounts, int32_t* offsetSteps,
                       int32_t blockChannels, const float* weight, size_t h, size_t l, int32_t eP,
                       bool alternativeLayout);

// C = clamp(A times the transposed weights + bias) for eSize columns; parameter as for
// packedMatMul ([0] A row length in bytes, [1] l, [2] h, [3] C plane stride in bytes).
void packedSparseMatMulBlock1(float* C, const float* A, const float* values, size_t eSize,
                              const size_t* parameter, const float* postParameters,
                              const float* bias, const int32_t* blockCounts,
                              const int32_t* offsetSteps);
void packedSparseMatMulBlock4(float* C, const float* A, const float* values, size_t eSize,
                              const size_t* parameter, const float* postParameters,
                              const float* bias, const int32_t* blockCounts,
                              const int32_t* offsetSteps);

// The int8 walk with int32 sums. parameter: [0] eSize, [1] panel width, [2] bytes from one A
// panel to the next, [4] h, [5] C plane stride in bytes.
void packedSparseInt8MatMulBlock1(int8_t* C, const int8_t* A, const int8_t* values,
                                  const size_t* parameter, const QuantizedPostParameters* post,
                                  const int32_t* blockCounts, const int32_t* offsetSteps);
void packedSparseInt8MatMulBlock4(int8_t* C, const int8_t* A, const int8_t* values,
                                  const size_t* parameter, const QuantizedPostParameters* post,
                                  const int32_t* blockCounts, const int32_t* offsetSteps);

}  // namespace Tavro
