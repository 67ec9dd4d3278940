// Small float block kernels on 4-float C4 blocks (strides in floats), the element-wise add and
// product with remainders, the depthwise convolution steps, the Strassen merge, and the sparse
// int8 weight packing. Stateless; callers that accumulate (the deconvolution steps) must give
// concurrent calls disjoint destinations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"

namespace Tavro {

void blockAddC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                size_t aStride, size_t bStride, size_t height);
void blockSubtractC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                     size_t aStride, size_t bStride, size_t height);
void blockProductC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                    size_t aStride, size_t bStride, size_t height);

// c = a + b (a x b) over `width` floats of `height` rows: whole blocks first, then the rest.
void elementAdd(float* c, const float* a, const float* b, size_t width, size_t cStride,
                size_t aStride, size_t bStride, size_t height);
void elementProduct(float* c, const float* a, const float* b, size_t width, size_t cStride,
                    size_t aStride, size_t bStride, size_t height);

void convDepthwiseMiddle(float* dst, const float* src, const float* weight, size_t width,
                         size_t srcWStep, size_t kernelW, size_t kernelH, size_t dilateXStep,
                         size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep);
void convDepthwiseUnit(float* dst, const float* src, const float* weight, size_t kernelW,
                       size_t kernelH, size_t weightYStep, size_t dilateXStep, size_t dilateYStep);
void deconvDepthwiseUnit(const float* pixel, float* dst, const float* weight, size_t kernelW,
                         size_t kernelH, size_t weightYStep, size_t dilateXStep,
                         size_t dilateYStep);
void deconvDepthwiseRow(const float* src, float* dst, const float* weight, size_t width,
                        size_t dstStep, size_t kernelW, size_t kernelH, size_t dilateXStep,
                        size_t dilateYStep);

// One Strassen merge per block: t = q + x; r += t; q = p + (t + s); s += the new r. The rows of x
// follow one another without a gap; p and x are only read.
void combineFourC4(const float* p, float* q, float* r, float* s, const float* x, size_t stride,
                   size_t widthBlocks, size_t height);

void sparsePackMode(int* eUnit, int* lUnit, int* hUnit);

// Packs int8 weights of `rows` rows (element (i, j) of a row at i + j cols, visited i outer) into
// the sparse block format: blocks of blockRows rows, then single rows; each stored position's
// skip is its visit distance from the previously stored one times stepUnit, and a closing entry
// leads back to the start.
void packSparseBlocks(uint8_t* packed, int* blockCounts, int* skips, int blockRows,
                      const uint8_t* source, size_t rows, size_t cols, size_t depth, int stepUnit);

// For each of `count` matrices of a x b floats: (input channel, kernel position) order becomes
// (kernel position, input channel); then, for a core narrower than 4 bytes, its storage format.
void transposeWeightMatrices(const float* src, float* dst, int32_t a, int32_t count, int32_t b,
                             const CoreFunctions* core);

// The Winograd transforms of this processor's level (see CoreFunctions).
WinogradTransform chooseWinogradSourceTransform(int32_t alpha, int32_t alpha2);
WinogradTransform chooseWinogradDestTransform(int32_t alpha, int32_t unit);
WinogradTransformPack chooseWinogradSourceTransformPack(int32_t alpha, int32_t alpha2,
                                                        int32_t ePack, int32_t lPack,
                                                        int32_t packCUnit);

}  // namespace Tavro
