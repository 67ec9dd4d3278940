/*
 * Fills the encoder's table of kernel pointers, portable members first and vector members over
 * them, and computes where each block of a macroblock starts.
 */
#include "h264/encoder/kernels/kernels.h"

#include "h264/common/block_copy.h"
#include "h264/common/deblock_filters.h"
#include "h264/common/distortion.h"
#include "h264/common/expand_picture.h"
#include "h264/encoder/kernels/portable_kernels.h"
#include "h264/encoder/kernels/trellis.h"
#include "h264/simd/vector_kernels.h"

namespace h264 {

void InitKernelTable(SZuziFuncPtrList& table, uint32_t cpu_features, bool screen_content) {
  // Clears what an earlier call may have left, so that a slot which no step below fills holds no
  // stale pointer.
  table = {};
  InitCopyKernels(table);
  InitExpandKernels(table);
  InitIntraKernels(table);
  InitDistortionKernels(table);
  InitCostKernels(table);
  InitMcKernels(table);
  InitTransformKernels(table);
  InitQuantKernels(table);
  InitScanKernels(table);
  InitTrellisKernels(table);
  InitDeblockKernels(table);
  if (screen_content) InitScreenContentKernels(table);
  // Has to stay last, or the portable steps would overwrite the vector members.
  InstallVectorKernels(table, cpu_features, screen_content);
}

void InitBlockOffsets(BlockOffsets& offsets, int luma_stride, int chroma_stride) {
  for (int block = 0; block < 16; ++block) {
    // Bits 0 and 2 of the number give x, bits 1 and 3 give y: block 6 (binary 0110) lies at x = 8,
    // y = 4.
    const int x = 4 * (block & 1) + 8 * (block >> 2 & 1);
    const int y = 4 * (block >> 1 & 1) + 8 * (block >> 3);
    offsets[block] = y * luma_stride + x;
  }
  for (int block = 0; block < 4; ++block) {
    offsets[16 + block] = offsets[20 + block] = 4 * (block & 1) + 8 * (block >> 1) * chroma_stride;
  }
}

}  // namespace h264
