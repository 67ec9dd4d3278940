// The working state of the macroblock being coded: its neighbourhood, its predictions and its
// coefficients. One per slice, reused for every macroblock, touched only by the slice's thread.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/macroblock.h"

namespace h264 {

// The motion grids are 6 wide: row 0 holds the neighbours above, column 0 those to the left.
inline constexpr int kMotionGridWidth = 6;
constexpr int MotionGridIndex(int x4, int y4) { return 7 + x4 + kMotionGridWidth * y4; }
inline constexpr int8_t kRefUnavailable = -2;
inline constexpr int8_t kRefIntra = -1;

// The count and intra-mode grids are 8 wide, with -1 for a neighbour that is not available.
inline constexpr int kCountGridWidth = 8;
constexpr int CountGridIndex(int x4, int y4) { return 9 + x4 + kCountGridWidth * y4; }

// Position of each 4x4 luma block, by its place in coding order.
inline constexpr uint8_t kBlockX4[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
inline constexpr uint8_t kBlockY4[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
inline constexpr uint8_t kBlockRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
inline constexpr uint8_t kBlockCountGrid[16] = {9,  10, 17, 18, 11, 12, 19, 20,
                                                25, 26, 33, 34, 27, 28, 35, 36};
// The 4x4 blocks of Cb and Cr in `SMacroblock::pNzCounts` and in the count grid.
inline constexpr uint8_t kChromaCountIndex[2][4] = {{16, 17, 20, 21}, {18, 19, 22, 23}};
inline constexpr uint8_t kChromaCountGrid[2][4] = {{14, 15, 22, 23}, {38, 39, 46, 47}};

// Order of the per-neighbour arrays of the cache.
enum NeighbourSlot { kSlotTopLeft = 0, kSlotTop = 1, kSlotTopRight = 2, kSlotLeft = 3 };

// Bits of `SMacroblockCache::uiIntraNeighbours`.
enum IntraNeighbour : uint8_t {
  kIntraLeft = 0x1,
  kIntraTop = 0x2,
  kIntraTopLeft = 0x4,
  kIntraTopRight = 0x8,
};

// Limits of a motion vector, in whole samples.
struct MotionWindow {
  int16_t iMvMinX;
  int16_t iMvMinY;
  int16_t iMvMaxX;
  int16_t iMvMaxY;
};

// The quantised levels in scan order, as the entropy writers take them. A list is meaningful only
// when its block's non-zero count says so.
struct LevelLists {
  alignas(32) int16_t luma[256];  // 16 lists of 16, or 4 of 64 with the 8x8 transform
  alignas(32) int16_t luma_dc[16];
  alignas(32) int16_t chroma_ac[2][4][16];
  alignas(16) int16_t chroma_dc[2][4];
};

struct SMacroblockCache {
  static constexpr int kMaxCandidates = 20;
  static constexpr int kRefineAreaSize = 640;

  // Transform coefficients, then levels, then dequantised values: luma, Cb, Cr.
  alignas(32) int16_t pCoeffLevel[384];
  LevelLists pDct;
  alignas(32) uint8_t pSkipMb[384];  // skip prediction: luma (stride 16), Cb, Cr (stride 8)
  alignas(32) uint8_t pMemPredMb[512];
  alignas(32) uint8_t pMemPredBlk4[32];
  alignas(32) uint8_t uiSrcCopy[256];  // the luma source with stride 16, for the hexagon search
  alignas(32) uint8_t pBufferInterPredMe[4][kRefineAreaSize];

  alignas(16) MotionVector iMvGrid[30];
  int8_t iRefGrid[30];
  alignas(16) int8_t iNzGrid[48];
  int8_t iModeGrid[40];
  MotionVector iMvPred[16];  // of each partition, at the raster index of its first 4x4 block
  bool pPrevIntra4x4PredModeFlag[16];
  int8_t pRemIntra4x4PredModeFlag[16];

  int32_t iNeighbourMeCost[4];
  int32_t iNeighbourSkipCost[4];
  bool bNeighbourSkip[4];
  int32_t* pSkipCostEntry;  // this macroblock's entry of the current picture's `pMbSkipSad`

  // Into `pMemPredMb` and `pMemPredBlk4`.
  uint8_t* pPredLuma;
  uint8_t* pPredChroma;
  uint8_t* pBestIntraChroma;
  uint8_t* pBestBlk4;
  uint8_t uiIntraNeighbours;
  uint8_t uiBestI16Mode;
  uint8_t uiBestChromaMode;
  bool bZeroMotion;
  uint32_t uiRefKind;  // of the co-located macroblock in the reference picture

  // The macroblock's position in each picture: Y, Cb, Cr. The reference is the reconstruction
  // itself under intra block copy.
  const uint8_t* pSource[3];
  uint8_t* pRecon[3];
  const uint8_t* pReference[3];
  const uint8_t* pReferenceSub[4];  // whole, horizontal, vertical, centre; null without planes

  MotionWindow sMotionLimits;
  MotionWindow iSliceLimits;  // the limits when the reference is the current picture
  MotionVector iCandidates[kMaxCandidates];
  uint8_t uiCandidateCount;

  // Cost removed by the screen-content search stages: by the feature stage over the slice, and by
  // the cross stage for this macroblock, per [reference is the current picture][block type].
  int32_t iFeatureGain;
  int32_t iCrossGain[2][7];

  bool ReferenceIsCurrent() const { return pReference[0] == pRecon[0]; }
  void AddCandidate(MotionVector mv) {
    if (uiCandidateCount < kMaxCandidates) iCandidates[uiCandidateCount++] = mv;
  }
};

}  // namespace h264
