// The table through which the encoder reaches every pixel and coefficient kernel. InitKernelTable
// (encoder/kernels/kernels.h) fills it once; it is read-only afterwards, and the kernels are pure,
// so slice threads share it. Every member of a slot gives the same result on every processor.
//
// Conventions: strides are in bytes; no pointer needs alignment; a kernel writes exactly its block.
// A 4x4 block holds 16 coefficients in raster order. A quad is the four 4x4 blocks of an 8x8 area,
// top-left, top-right, bottom-left, bottom-right. An 8x8 block is stored transposed, at index
// 8 * horizontal frequency + vertical frequency.
#pragma once

#include <cstdint>

#include "h264/common/mc_kernels.h"

namespace h264 {

// Indices of the cost arrays, width x height.
enum BlockSize : int {
  kBlock16x16 = 0,
  kBlock16x8 = 1,
  kBlock8x16 = 2,
  kBlock8x8 = 3,
  kBlock4x4 = 4,
  kBlock8x4 = 5,
  kBlock4x8 = 6,
  kBlockSizeCount = 7,
};
inline constexpr int kBlockWidth[kBlockSizeCount] = {16, 16, 8, 8, 4, 8, 4};
inline constexpr int kBlockHeight[kBlockSizeCount] = {16, 8, 16, 8, 4, 4, 8};

// Indices of the predictor arrays: the H.264 mode numbers, then the forms for missing neighbours.
enum Intra16x16Mode : int {
  kI16Vertical = 0,
  kI16Horizontal = 1,
  kI16Dc = 2,
  kI16Plane = 3,
  kI16DcLeft = 4,
  kI16DcTop = 5,
  kI16Dc128 = 6,
  kI16ModeCount = 7,
};
enum Intra4x4Mode : int {
  kI4Vertical = 0,
  kI4Horizontal = 1,
  kI4Dc = 2,
  kI4DiagDownLeft = 3,
  kI4DiagDownRight = 4,
  kI4VerticalRight = 5,
  kI4HorizontalDown = 6,
  kI4VerticalLeft = 7,
  kI4HorizontalUp = 8,
  kI4DcLeft = 9,
  kI4DcTop = 10,
  kI4Dc128 = 11,
  kI4DiagDownLeftNoTopRight = 12,
  kI4VerticalLeftNoTopRight = 13,
  kI4ModeCount = 14,
};
enum IntraChromaMode : int {
  kChromaDc = 0,
  kChromaHorizontal = 1,
  kChromaVertical = 2,
  kChromaPlane = 3,
  kChromaDcLeft = 4,
  kChromaDcTop = 5,
  kChromaDc128 = 6,
  kChromaModeCount = 7,
};

// The borders of a reference picture, in samples on every side.
inline constexpr int kLumaBorder = 32;
inline constexpr int kChromaBorder = 16;

// The fixed strides of the packed source macroblock and of the 8x8 transform's work area.
inline constexpr int kPackedSourceStride = 16;
inline constexpr int kTransform8x8Stride = 32;

// One block handed to a trellis kernel; see encoder/kernels/trellis.h.
struct TrellisBlock;

using PadPlaneFunc = void (*)(uint8_t* plane, int stride, int width, int height);
using CopyBlockFunc = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride);
using ZeroFillFunc = void (*)(void* buffer, int bytes);

using BlockMeasureFunc = int32_t (*)(const uint8_t* block, int stride);
using BlockCostFunc = int32_t (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride);
using BlockCostsFunc = void (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                                int32_t* costs);
// `src` has the stride kPackedSourceStride. `sads` has room for four values in both forms.
using SadThreeFunc = void (*)(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                              const uint8_t* ref2, int ref_stride, int32_t* sads);
using SadFourFunc = void (*)(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                             const uint8_t* ref2, const uint8_t* ref3, int ref_stride,
                             int32_t* sads);

// `pred` is packed: its stride is the block's width. `recon` is the block's place in the picture.
using IntraPredFunc = void (*)(uint8_t* pred, const uint8_t* recon, int stride);

// The trios cost the vertical, horizontal and DC predictions of a block that has its top and left
// neighbours, store the cheapest mode and return its cost with the mode's own cost added.
// Ties go to DC, then horizontal. The winning prediction is written to `pred`.
using IntraTrio4x4Func = int32_t (*)(const uint8_t* recon, int recon_stride, const uint8_t* src,
                                     int src_stride, uint8_t* pred, int32_t* mode, int32_t dc_cost,
                                     int32_t horizontal_cost, int32_t vertical_cost);
// Horizontal and DC cost 2 * lambda more than vertical. Ties go to vertical, then horizontal. The
// winning prediction is written to `pred`.
using IntraTrio16x16Func = int32_t (*)(const uint8_t* recon, int recon_stride, const uint8_t* src,
                                       int src_stride, int32_t* mode, int32_t lambda,
                                       uint8_t* pred);
// Both planes together. Vertical and horizontal cost 2 * lambda more than DC. Ties go to vertical,
// then horizontal. No prediction is written.
using IntraTrioChromaFunc = int32_t (*)(const uint8_t* cb_recon, int recon_stride,
                                        const uint8_t* cb_src, int src_stride, int32_t* mode,
                                        int32_t lambda, const uint8_t* cr_recon,
                                        const uint8_t* cr_src);

// The lowest of SAD + costs[i] for the square block at ref + i, i = 0 to 7; `index` receives the
// first i that reaches it. Reads 8 bytes more of each reference row than the block is wide.
using LineSadFunc = int32_t (*)(const uint8_t* src, int src_stride, const uint8_t* ref,
                                int ref_stride, const uint16_t* costs, int32_t* index);
// Transposes `count` square blocks that lie below each other in `src` to lie side by side in `dst`.
using TransposeStripFunc = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src,
                                    int src_stride, int count);
// features[y * width + x] = the sum of the block at (x, y), and ++counts[that sum].
using FeatureSumFrameFunc = void (*)(const uint8_t* plane, int width, int height, int stride,
                                     uint16_t* features, uint32_t* counts);
// Cuts `pool` into one list per feature value, with room for counts[value] pairs.
using FeatureHashInitFunc = void (*)(const uint32_t* counts, uint16_t* pool, int value_count,
                                     uint16_t** heads, uint16_t** cursors);
// Appends the pair (4x, 4y) of every position, in raster order, to the list of its feature.
using FeatureLocationFillFunc = void (*)(const uint16_t* features, int width, int height,
                                         uint16_t** cursors);

using ForwardTransformFunc = void (*)(int16_t* coef, const uint8_t* src, int src_stride,
                                      const uint8_t* pred, int pred_stride);
// `recon` and `pred` may be the same block.
using ReconstructFunc = void (*)(uint8_t* recon, int recon_stride, const uint8_t* pred,
                                 int pred_stride, const int16_t* coef);
// Adds the residual in place; `pixels` has the stride kTransform8x8Stride.
using ReconstructInPlaceFunc = void (*)(uint8_t* pixels, const int16_t* coef);
// `out` and `in` do not overlap.
using ScanFunc = void (*)(int16_t* out, const int16_t* in);
using LevelMeasureFunc = int32_t (*)(const int16_t* levels);
// In place: sign(c) * ((|c| + ff) * mf >> 16), with rows of common/quant_tables.h.
using QuantFunc = void (*)(int16_t* coef, const int16_t* ff, const int16_t* mf);
using DequantFunc = void (*)(int16_t* coef, const uint16_t* scale);
// Returns 1 when a level is left, else 0.
using TrellisFunc = int32_t (*)(const TrellisBlock& block);

// `q0` is the first sample after the edge. Each of the four `tc` covers a quarter of the edge:
// luma takes tC0, negative to leave the quarter alone; chroma takes tC0 + 1, 0 or less to do so.
using DeblockLumaNormalFunc = void (*)(uint8_t* q0, int stride, int alpha, int beta,
                                       const int8_t* tc);
using DeblockLumaStrongFunc = void (*)(uint8_t* q0, int stride, int alpha, int beta);
using DeblockChromaNormalFunc = void (*)(uint8_t* cb_q0, uint8_t* cr_q0, int stride, int alpha,
                                         int beta, const int8_t* tc);
using DeblockChromaStrongFunc = void (*)(uint8_t* cb_q0, uint8_t* cr_q0, int stride, int alpha,
                                         int beta);

struct SZuziFuncPtrList : SZuziMcKernels {
  // Borders; ExpandReferencePicture (common/expand_picture.h) pads a whole picture.
  PadPlaneFunc pfPadLumaPlane = nullptr;
  PadPlaneFunc pfPadChromaPlaneUnaligned = nullptr;
  PadPlaneFunc pfPadChromaPlaneAligned = nullptr;  // Widths that are multiples of 16.

  // The spread of the sixteen 4x4 means of a macroblock.
  BlockMeasureFunc pfIntraVariance16x16 = nullptr;
  // Bits 3 to 0 tell which of four 8x8 SADs exceed their mean; 15 when they are nearly equal.
  uint8_t (*pfSadPatternOf4)(const int32_t* sads) = nullptr;
  // Fills the sixteen 4-byte vectors of a macroblock.
  void (*pfBroadcastMbMv)(void* vectors, uint32_t packed_vector) = nullptr;

  // Squared differences; the split forms give one per 4x4 block, quad by quad.
  BlockCostFunc pfSsd4x4 = nullptr;
  BlockCostsFunc pfSsd16x16By4x4 = nullptr;
  BlockCostsFunc pfSsd8x8By4x4 = nullptr;
  BlockCostsFunc pfSsd8x4By4x4 = nullptr;
  BlockCostsFunc pfSsd4x8By4x4 = nullptr;

  BlockCostFunc pfBlockSad[kBlockSizeCount] = {};
  BlockCostFunc pfBlockSatd[kBlockSizeCount] = {};
  BlockCostFunc pfBlockSa8d16x16 = nullptr;
  // Against `b` moved one sample up, down, left and right, in that order.
  BlockCostsFunc pfBlockSadCross[kBlockSizeCount] = {};
  SadThreeFunc pfBlockSadThree[kBlockSizeCount] = {};
  SadFourFunc pfBlockSadFour[kBlockSizeCount] = {};
  BlockCostsFunc pfSad16x16By8x8 = nullptr;

  // Null where the processor has no vector member: the caller then costs the modes one by one.
  IntraTrio4x4Func pfIntraSatdTrio4x4 = nullptr;
  IntraTrio16x16Func pfIntraSatdTrio16x16 = nullptr;
  IntraTrio16x16Func pfIntraSadTrio16x16 = nullptr;
  IntraTrioChromaFunc pfIntraSatdTrioChroma = nullptr;
  IntraTrioChromaFunc pfIntraSadTrioChroma = nullptr;  // Always null.

  IntraPredFunc pfPredI16[kI16ModeCount] = {};
  IntraPredFunc pfPredI4[kI4ModeCount] = {};
  IntraPredFunc pfPredChroma[kChromaModeCount] = {};  // One 8x8 plane.

  // Screen content only. The four line-search slots are also null below SSE4.1.
  LineSadFunc pfLineSad8Wide = nullptr;
  LineSadFunc pfLineSad16Wide = nullptr;
  TransposeStripFunc pfTransposeStrip8 = nullptr;
  TransposeStripFunc pfTransposeStrip16 = nullptr;
  FeatureHashInitFunc pfFeatureHashInit = nullptr;
  FeatureLocationFillFunc pfFeatureLocationFill = nullptr;
  FeatureSumFrameFunc pfFeatureSum8x8Frame = nullptr;
  FeatureSumFrameFunc pfFeatureSum16x16Frame = nullptr;
  BlockMeasureFunc pfFeatureSum8x8Block = nullptr;
  BlockMeasureFunc pfFeatureSum16x16Block = nullptr;

  CopyBlockFunc pfCopyBlock16x16Aligned = nullptr;
  CopyBlockFunc pfCopyBlock16x16 = nullptr;
  CopyBlockFunc pfCopyBlock8x8 = nullptr;
  CopyBlockFunc pfCopyBlock16x8 = nullptr;
  CopyBlockFunc pfCopyBlock8x16 = nullptr;
  CopyBlockFunc pfCopyBlock4x4 = nullptr;
  CopyBlockFunc pfCopyBlock8x4 = nullptr;
  CopyBlockFunc pfCopyBlock4x8 = nullptr;

  // Four times the residual of a 4x4 block, stored in reverse raster order.
  ForwardTransformFunc pfResidualNoTransform = nullptr;
  ForwardTransformFunc pfForwardDct4x4 = nullptr;
  ForwardTransformFunc pfForwardDct4x4Quad = nullptr;
  // The four 8x8 blocks of a macroblock; strides kPackedSourceStride and kTransform8x8Stride.
  void (*pfForwardDct8x8Quad)(int16_t* coef, const uint8_t* src, const uint8_t* pred) = nullptr;
  // The halved Hadamard transform of the DC coefficients of four quads, in picture order.
  void (*pfLumaDcTransform)(int16_t* dc, const int16_t* coef) = nullptr;

  // What a scanned block is worth, by the runs of zeros before its levels. The 8x8 form gives 9 as
  // soon as a magnitude exceeds 1; the 4x4 form does not look at magnitudes.
  LevelMeasureFunc pfCoefficientCost4x4 = nullptr;
  LevelMeasureFunc pfCoefficientCost8x8 = nullptr;
  LevelMeasureFunc pfCountNonZero16 = nullptr;
  // The index of the last level that is not zero, or -1.
  LevelMeasureFunc pfLastIndex16 = nullptr;
  LevelMeasureFunc pfLastIndex15 = nullptr;
  LevelMeasureFunc pfLastIndex16Fast = nullptr;
  LevelMeasureFunc pfLastIndex4 = nullptr;
  LevelMeasureFunc pfLastIndex15Fast = nullptr;
  LevelMeasureFunc pfLastIndex64 = nullptr;

  ScanFunc pfScanZigzag4x4 = nullptr;
  ScanFunc pfScanZigzag4x4Plain = nullptr;
  ScanFunc pfScanLossless4x4 = nullptr;
  ScanFunc pfScanZigzag4x4Ac = nullptr;  // Leaves out the DC; out[15] = 0.
  ScanFunc pfScanZigzag8x8 = nullptr;

  TrellisFunc pfTrellis4x4 = nullptr;
  TrellisFunc pfTrellis8x8 = nullptr;
  TrellisFunc pfTrellis4x4Alt = nullptr;  // With the psychovisual term.
  TrellisFunc pfTrellis8x8Alt = nullptr;
  TrellisFunc pfTrellisDc = nullptr;
  TrellisFunc pfTrellisDcAlt = nullptr;  // A DC block of eight.

  QuantFunc pfQuantFlat4x4 = nullptr;  // ff[0] and mf[0] for all coefficients.
  QuantFunc pfQuant4x4 = nullptr;
  QuantFunc pfQuant4x4Quad = nullptr;
  void (*pfQuantDc4x4)(int16_t* coef, int32_t ff, int32_t mf) = nullptr;
  // Also gives the largest magnitude in each of the four blocks.
  void (*pfQuant4x4QuadMax)(int16_t* coef, const int16_t* ff, const int16_t* mf,
                            int16_t* max) = nullptr;
  // Takes the multipliers first. Returns 1 when a level is not zero, else 0.
  int32_t (*pfQuant8x8)(int16_t* coef, const int16_t* mf, const int16_t* ff) = nullptr;
  // Takes the four DC coefficients out of a chroma quad (leaving zeros), transforms and quantises
  // them into both outputs, and returns how many are not zero.
  int32_t (*pfChromaDcTransformQuant)(int16_t* quad, int32_t ff, int32_t mf, int16_t* levels,
                                      int16_t* levels_copy) = nullptr;
  // 1 when that would leave a level, else 0.
  int32_t (*pfChromaDcSkipTest)(const int16_t* quad, int32_t ff, int32_t mf) = nullptr;

  DequantFunc pfDequantFlat4x4 = nullptr;  // scale[0] for all levels.
  DequantFunc pfDequant4x4 = nullptr;
  DequantFunc pfDequant4x4Quad = nullptr;
  // With flat scaling matrices: kDequantScale8x8.
  void (*pfDequant8x8)(int16_t* coef, int qp) = nullptr;
  void (*pfLumaDcInverseTransform)(int16_t* dc, int32_t scale) = nullptr;

  ReconstructFunc pfIdctFourResAddPred = nullptr;
  ReconstructFunc pfIdctResAddPred = nullptr;
  ReconstructFunc pfReconNoTransform = nullptr;
  ReconstructFunc pfReconDcOnly16x16 = nullptr;  // Sixteen DC values in picture order.
  ReconstructInPlaceFunc pfIdct8x8ResAddPred = nullptr;
  ReconstructInPlaceFunc pfIdct8x8QuadResAddPred = nullptr;

  // A horizontal edge lies between two rows. Normal is a boundary strength below 4.
  DeblockLumaNormalFunc pfDeblockLumaNormalHorEdge = nullptr;
  DeblockLumaStrongFunc pfDeblockLumaStrongHorEdge = nullptr;
  DeblockLumaNormalFunc pfDeblockLumaNormalVerEdge = nullptr;
  DeblockLumaStrongFunc pfDeblockLumaStrongVerEdge = nullptr;
  DeblockChromaNormalFunc pfDeblockChromaNormalHorEdge = nullptr;
  DeblockChromaStrongFunc pfDeblockChromaStrongHorEdge = nullptr;
  DeblockChromaNormalFunc pfDeblockChromaNormalVerEdge = nullptr;
  DeblockChromaStrongFunc pfDeblockChromaStrongVerEdge = nullptr;
  // Turns the 24 coefficient counts of a macroblock into 0 and 1.
  void (*pfNonZeroToFlags)(uint8_t* counts) = nullptr;

  ZeroFillFunc pfZeroFill8 = nullptr;
  ZeroFillFunc pfZeroFill64Aligned = nullptr;
  ZeroFillFunc pfZeroFill64 = nullptr;

  // Collects the levels of a scanned block from the last to the first, each with the run of zeros
  // before it, stores their count and returns the total of the runs. `last_index` is 3, 14 or 15;
  // with 14 the block still has sixteen entries, of which the last is zero.
  int32_t (*pfCavlcParamCal)(const int16_t* coef, uint8_t* runs, int16_t* levels, int32_t* count,
                             int last_index) = nullptr;
};

// Calls `install.template operator()<width, height>(size)` for every block size.
template <typename Install>
void ForEachBlockSize(Install install) {
  install.template operator()<16, 16>(kBlock16x16);
  install.template operator()<16, 8>(kBlock16x8);
  install.template operator()<8, 16>(kBlock8x16);
  install.template operator()<8, 8>(kBlock8x8);
  install.template operator()<4, 4>(kBlock4x4);
  install.template operator()<8, 4>(kBlock8x4);
  install.template operator()<4, 8>(kBlock4x8);
}

}  // namespace h264
