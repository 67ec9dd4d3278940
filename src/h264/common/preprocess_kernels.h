// The table of the pre-processing library's kernels. As in the encoder's table, no pointer needs
// alignment, and every member of a slot gives the same result, with the one exception noted.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"

namespace h264 {

// Where the statistics kernels put their results; see preprocess/vaa_info.h for the arrays. A
// kernel touches only the arrays of its variant.
struct VaaOutputs {
  int32_t* sad8x8;
  int32_t* sum16x16;
  int32_t* sum_of_square16x16;
  int32_t* ssd16x16;
  int32_t* sum_of_diff8x8;
  uint8_t* mad8x8;
};

// What a statistics kernel computes besides the SADs. Each includes the one before.
enum VaaMoments : int { kVaaNoMoments, kVaaVariance, kVaaVarianceAndSsd, kVaaMomentsCount };

// Returns the SAD of the picture.
using VaaFunc = int32_t (*)(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride,
                            int mb_columns, int mb_rows, const VaaOutputs& out);

// The luma filter ignores neighbours that differ from a sample by this much or more.
inline constexpr int kBilateralRange = 32;
// The chroma filter's window, in 1/64.
inline constexpr uint8_t kChromaDenoiseWeights[5][5] = {
    {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};

// Filters eight samples in place, all from the values that they had before.
using Denoise8Func = void (*)(uint8_t* samples, int stride);

// Each output is the mean of the top-left 2x2 samples of a square of 2, 3 or 4.
using BoxDownFunc = void (*)(uint8_t* dst, int dst_stride, int dst_width, int dst_height,
                             const uint8_t* src, int src_stride);

// Bilinear positions are fixed-point numbers with this many bits of fraction.
inline constexpr int kBilinearLumaXBits = 16;
inline constexpr int kBilinearBits = 15;

// One output row from the source rows `upper` and `lower`, which has the weight `y_fraction`.
// Output i lies at `x_step` * i plus half a sample.
using BilinearRowFunc = void (*)(uint8_t* dst, int count, const uint8_t* upper,
                                 const uint8_t* lower, uint32_t x_step, uint32_t y_fraction);

// The SADs of `count` 8x8 blocks that lie side by side.
using SadRowFunc = void (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                            int count, int32_t* sads);

struct SVpKernels {
  BlockCostFunc sad16x16 = nullptr;
  BlockCostFunc sad8x8 = nullptr;
  SadRowFunc sad8x8_row = nullptr;
  IntraPredFunc vertical16x16 = nullptr;
  IntraPredFunc horizontal16x16 = nullptr;
  IntraPredFunc plane16x16 = nullptr;
  IntraPredFunc vertical8x8 = nullptr;
  IntraPredFunc plane8x8 = nullptr;

  // By VaaMoments, and by whether the background statistics are wanted.
  VaaFunc statistics[kVaaMomentsCount][2] = {};

  Denoise8Func bilateral_luma8 = nullptr;
  Denoise8Func weighted_chroma8 = nullptr;

  // From SSSE3 on, this one averages down the columns first, which can differ by 1.
  BoxDownFunc half = nullptr;
  BoxDownFunc third = nullptr;
  BoxDownFunc quarter = nullptr;
  BilinearRowFunc bilinear_luma = nullptr;
  BilinearRowFunc bilinear_chroma = nullptr;
};

}  // namespace h264
