// What the encoder needs of its kernels: the filling of the table, and the few kernels that have no
// vector member and are called directly. All are pure; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "h264/common/kernel_table.h"

namespace h264 {

// Installs the portable members, then the best vector members that `cpu_features` allows.
void InitKernelTable(SZuziFuncPtrList& table, uint32_t cpu_features, bool screen_content);

// In place and unscaled, on sixteen values in raster order.
void Hadamard4x4(int16_t* dc);
// Scales the inverse-transformed luma DC values at QP 0 to 11, where the scaling has to round.
void DequantLumaDcLowQp(int16_t* dc, int qp);
// The inverse 2x2 transform of four chroma DC levels, each result times `scale`, halved.
void ChromaDcInverseDequant(int16_t* dc, int32_t scale);
// As the slot pfQuantFlat4x4, and stores the largest magnitude.
void QuantFlat4x4Max(int16_t* coef, const int16_t* ff, const int16_t* mf, int16_t* max);
void ForwardDct8x8(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                   int pred_stride);

// Reconstructs an 8x8-transformed block between buffers of any strides.
void ReconThroughScratch8x8(uint8_t* dst, int dst_stride, const uint8_t* pred, int pred_stride,
                            const int16_t* coef, ReconstructInPlaceFunc inverse8x8,
                            CopyBlockFunc copy8x8);

// Calls an 8x8 reconstruction (the arguments of a ReconstructFunc) for each quarter of a
// macroblock.
template <typename Reconstruct>
void ApplyToFour8x8(uint8_t* dst, int dst_stride, const uint8_t* pred, int pred_stride,
                    const int16_t* coef, Reconstruct reconstruct) {
  for (int quarter = 0; quarter < 4; ++quarter) {
    const int x = 8 * (quarter & 1);
    const int y = 8 * (quarter >> 1);
    reconstruct(dst + y * dst_stride + x, dst_stride, pred + y * pred_stride + x, pred_stride,
                coef + 64 * quarter);
  }
}

// Byte offsets from a macroblock's corner: 16 luma blocks in coding order, then four for each
// chroma plane, whose lower pair lies 8 * `chroma_stride` further on.
using BlockOffsets = std::array<int32_t, 24>;
void InitBlockOffsets(BlockOffsets& offsets, int luma_stride, int chroma_stride);

}  // namespace h264
