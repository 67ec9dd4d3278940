/*
 * Offers small block kernels as plain functions, most of which forward to the kernels of the
 * processor's level, looked up at every call. Those come from the level's own tables, not from the
 * one initCoreFunctions() publishes, so the calls do not wait for publication; the first of them
 * fixes the kernel level if nothing has done so before. The element-wise pair adds a scalar loop
 * for row ends. Sparse packing does not depend on the level, and transposeWeightMatrices() takes
 * its core from the caller.
 */
#include "inference/tavro/compute/block_kernels.h"

#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {
namespace {

// Splits each row into whole four-float blocks, which one kernel call handles for all rows, and up
// to three trailing floats, which op computes singly. With width 10, whole is 2: blocks covers
// floats 0 to 7 and op floats 8 and 9. op must be the scalar form of what blocks computes, or row
// ends would hold a different operation.
template <typename Op>
void elementWise(float* c, const float* a, const float* b, size_t width, size_t cStride,
                 size_t aStride, size_t bStride, size_t height, BlockArithmetic blocks, Op op) {
  const size_t whole = width >= 4 ? width / 4 : 0;
  if (whole > 0) blocks(c, a, b, whole, cStride, aStride, bStride, height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t k = whole * 4; k < width; ++k) {
      c[y * cStride + k] = op(a[y * aStride + k], b[y * bStride + k]);
    }
  }
}

}  // namespace

void blockAddC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                size_t aStride, size_t bStride, size_t height) {
  levelCoreFunctions().matrixAdd(c, a, b, widthBlocks, cStride, aStride, bStride, height);
}

void blockSubtractC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                     size_t aStride, size_t bStride, size_t height) {
  levelCoreFunctions().matrixSub(c, a, b, widthBlocks, cStride, aStride, bStride, height);
}

void blockProductC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                    size_t aStride, size_t bStride, size_t height) {
  levelVectorKernels().blockProductC4(c, a, b, widthBlocks, cStride, aStride, bStride, height);
}

void elementAdd(float* c, const float* a, const float* b, size_t width, size_t cStride,
                size_t aStride, size_t bStride, size_t height) {
  elementWise(c, a, b, width, cStride, aStride, bStride, height, levelCoreFunctions().matrixAdd,
              [](float x, float y) { return x + y; });
}

void elementProduct(float* c, const float* a, const float* b, size_t width, size_t cStride,
                    size_t aStride, size_t bStride, size_t height) {
  // The block product comes from the vector kernels because CoreFunctions has matrixAdd and
  // matrixSub but no product entry.
  elementWise(c, a, b, width, cStride, aStride, bStride, height,
              levelVectorKernels().blockProductC4, [](float x, float y) { return x * y; });
}

void convDepthwiseMiddle(float* dst, const float* src, const float* weight, size_t width,
                         size_t srcWStep, size_t kernelW, size_t kernelH, size_t dilateXStep,
                         size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  levelCoreFunctions().convDepthwiseLine(dst, src, weight, width, srcWStep, kernelW, kernelH,
                                         dilateXStep, dilateYStep, height, srcHStep, dstHStep);
}

// A clipped window reads only part of each weight row, so weightYStep says separately how far the
// next row lies.
void convDepthwiseUnit(float* dst, const float* src, const float* weight, size_t kernelW,
                       size_t kernelH, size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
  levelCoreFunctions().convDepthwiseUnit(dst, src, weight, kernelW, kernelH, weightYStep,
                                         dilateXStep, dilateYStep);
}

void deconvDepthwiseUnit(const float* pixel, float* dst, const float* weight, size_t kernelW,
                         size_t kernelH, size_t weightYStep, size_t dilateXStep,
                         size_t dilateYStep) {
  levelCoreFunctions().deconvDepthwiseUnit(pixel, dst, weight, kernelW, kernelH, weightYStep,
                                           dilateXStep, dilateYStep);
}

void deconvDepthwiseRow(const float* src, float* dst, const float* weight, size_t width,
                        size_t dstStep, size_t kernelW, size_t kernelH, size_t dilateXStep,
                        size_t dilateYStep) {
  levelCoreFunctions().deconvDepthwiseLine(src, dst, weight, width, dstStep, kernelW, kernelH,
                                           dilateXStep, dilateYStep);
}

void combineFourC4(const float* p, float* q, float* r, float* s, const float* x, size_t stride,
                   size_t widthBlocks, size_t height) {
  levelCoreFunctions().strassenMerge(p, q, r, s, x, stride, widthBlocks, height);
}

void sparsePackMode(int* eUnit, int* lUnit, int* hUnit) {
  *eUnit = 16;
  *lUnit = 1;
  *hUnit = 4;
}

// A position is dropped only when it is zero in all rows of its block; otherwise one byte per row
// is stored, zeros included. With 10 rows and blockRows 4 there are two blocks of four and two
// single rows, so blockCounts takes 4 entries. skips takes one entry per stored position plus the
// closing one.
void packSparseBlocks(uint8_t* packed, int* blockCounts, int* skips, int blockRows,
                      const uint8_t* source, size_t rows, size_t cols, size_t depth, int stepUnit) {
  // Also guards the division below; nothing is written in this case, not even the closing skip.
  if (blockRows <= 0) return;
  const size_t rowBytes = cols * depth;
  const size_t fullBlocks = rows / blockRows;
  const size_t blocks = fullBlocks + rows % blockRows;
  // Carries over from block to block, so a block's first skip can be negative: after a last visit
  // of 3, a block that starts at visit 0 gets -3 times stepUnit.
  int64_t previous = 0;
  size_t row = 0;
  for (size_t block = 0; block < blocks; ++block) {
    const size_t height = block < fullBlocks ? static_cast<size_t>(blockRows) : 1;
    int count = 0;
    for (size_t i = 0; i < cols; ++i) {
      for (size_t j = 0; j < depth; ++j) {
        const size_t at = i + j * cols;
        bool stored = false;
        for (size_t r = 0; r < height; ++r) stored |= source[(row + r) * rowBytes + at] != 0;
        if (!stored) continue;
        for (size_t r = 0; r < height; ++r) *packed++ = source[(row + r) * rowBytes + at];
        // Visits run with depth fastest, while the bytes lie with cols fastest: for cols 4 and
        // depth 2, i 1 and j 1 give visit 3 but byte 5 of the row.
        const int64_t visit = static_cast<int64_t>(i * depth + j);
        *skips++ = static_cast<int>((visit - previous) * stepUnit);
        previous = visit;
        ++count;
      }
    }
    blockCounts[block] = count;
    row += height;
  }
  *skips = static_cast<int>(-previous * stepUnit);
}

void transposeWeightMatrices(const float* src, float* dst, int32_t a, int32_t count, int32_t b,
                             const CoreFunctions* core) {
  if (count <= 0) return;
  const int32_t dims[4] = {a, b, b, a};
  const size_t matrix = static_cast<size_t>(a) * b;
  for (int32_t m = 0; m < count; ++m) {
    transpose32Bit(reinterpret_cast<int32_t*>(dst + m * matrix),
                   reinterpret_cast<const int32_t*>(src + m * matrix), dims);
  }
  // Comes after the loop because one call converts the floats of all matrices, with dst as both
  // source and target. A core with 4-byte floats, or without a converter, leaves them as
  // transposed.
  if (core->bytes < 4 && core->convertFloatToStorage) {
    core->convertFloatToStorage(dst, dst, matrix * count);
  }
}

WinogradTransform chooseWinogradSourceTransform(int32_t alpha, int32_t alpha2) {
  return levelCoreFunctions().chooseWinogradSourceTransform(alpha, alpha2);
}

WinogradTransform chooseWinogradDestTransform(int32_t alpha, int32_t unit) {
  return levelCoreFunctions().chooseWinogradDestTransform(alpha, unit);
}

WinogradTransformPack chooseWinogradSourceTransformPack(int32_t alpha, int32_t alpha2,
                                                        int32_t ePack, int32_t lPack,
                                                        int32_t packCUnit) {
  return levelCoreFunctions().chooseWinogradSourceTransformPack(alpha, alpha2, ePack, lPack,
                                                                packCUnit);
}

}  // namespace Tavro
