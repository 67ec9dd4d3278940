// What the encoder keeps about each macroblock of a layer picture: the decision, and what later
// macroblocks and the deblocking filter read of it. A record belongs to the thread that codes its
// slice.
#pragma once

#include <bit>
#include <cstdint>

namespace h264 {

// In quarter samples unless said otherwise.
struct alignas(4) MotionVector {
  int16_t x;
  int16_t y;

  friend constexpr bool operator==(MotionVector a, MotionVector b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  }
  constexpr bool IsZero() const { return *this == MotionVector{}; }
};

constexpr MotionVector MakeMv(int x, int y) {
  return {static_cast<int16_t>(x), static_cast<int16_t>(y)};
}

// Bits of `SMacroblock::uiKind` and of a picture's `uiRefMbType`.
enum MbKind : uint32_t {
  kMbIntra4x4 = 0x1,
  kMbIntra16x16 = 0x2,
  kMbInter16x16 = 0x8,
  kMbInter16x8 = 0x10,
  kMbInter8x16 = 0x20,
  kMbInter8x8 = 0x40,
  kMbSkip = 0x100,
  // A skip chosen by background detection. The picture remembers it as such; the macroblock
  // record becomes `kMbSkip` before it is written.
  kMbBackgroundSkip = 0x10000,
};

constexpr bool IsIntra(uint32_t kind) { return (kind & 0x207) != 0; }
// Skip included.
constexpr bool IsInter(uint32_t kind) { return (kind & 0x1F8) != 0; }

enum SubMbKind : uint8_t { kSub8x8 = 1, kSub8x4 = 2, kSub4x8 = 4, kSub4x4 = 8 };

// Bits of `SMacroblock::uiNeighbours`: the neighbours that lie in the same slice.
enum MbNeighbour : uint8_t {
  kNeighbourLeft = 0x1,
  kNeighbourTop = 0x2,
  kNeighbourTopRight = 0x4,
  kNeighbourTopLeft = 0x8,
};

// Bits of `SMacroblock::uiCodedPattern`. The two chroma values exclude each other.
inline constexpr uint8_t kPatternLuma = 0x0F;
inline constexpr uint8_t kPatternChromaDc = 0x10;
inline constexpr uint8_t kPatternChromaAc = 0x20;

// Magnitudes of a written vector difference, saturated; CABAC contexts need no more.
struct alignas(2) MvdMagnitude {
  uint8_t x;
  uint8_t y;
};

struct alignas(16) SMacroblock {
  MotionVector pMotion[16];  // per 4x4 block, raster order
  // Luma 4x4 blocks in raster order, then Cb0, Cb1, Cr0, Cr1, Cb2, Cb3, Cr2, Cr3.
  uint8_t pNzCounts[24];
  // Intra 4x4 modes of the bottom row, then of the upper three blocks of the right column.
  int8_t pIntraModes[8];
  int8_t pRefOf8x8[4];
  uint32_t uiKind;
  uint8_t uiSubKind[4];
  MotionVector uiMotion16x16;  // result of the 16x16 search, a start vector for the neighbours
  int32_t iCost;               // inter cost, which predicts the neighbours'; 0 when intra
  int32_t iIndex;
  int16_t iColumn;
  int16_t iRow;
  uint16_t iSliceNumber;
  uint8_t uiNeighbours;
  uint8_t uiCodedPattern;
  uint8_t uiQpY;
  uint8_t uiQpC;
  uint8_t uiChromaMode;  // as written
  bool bUse8x8;
  bool bAllow8x8;  // no partition is smaller than 8x8
  bool bIbcOn;
  bool bSccOn;

  // Owned by the CABAC writer.
  int8_t iQpDelta;
  uint8_t uiCodedDcFlags;  // bit 0 luma, 1 Cb, 2 Cr
  MvdMagnitude sMvd[16];   // per 4x4 block, raster order

  uint16_t uiCodedBlocks;  // owned by the deblocking filter

  bool bBypass[16];  // per 4x4 block in coding order: coded without transform

  // Whether mb_qp_delta and residual blocks are written.
  bool HasResidual() const { return uiCodedPattern != 0 || uiKind == kMbIntra16x16; }
  // Whether transform_size_8x8_flag follows the pattern, when the 8x8 transform is enabled.
  bool HasInterTransformFlag() const {
    return IsInter(uiKind) && bAllow8x8 && (uiCodedPattern & kPatternLuma) != 0;
  }
};

// Puts the macroblock into a slice. Slices are runs in raster order, so a neighbour belongs to the
// same one exactly when it does not come before `first_mb_of_slice`.
inline void UpdateNeighbours(SMacroblock& mb, int slice_id, int first_mb_of_slice, int mb_cols) {
  const int top = mb.iIndex - mb_cols;
  const bool has_left_column = mb.iColumn > 0;
  uint8_t found = 0;
  if (has_left_column && mb.iIndex > first_mb_of_slice) found |= kNeighbourLeft;
  if (top >= first_mb_of_slice) found |= kNeighbourTop;
  if (has_left_column && top > first_mb_of_slice) found |= kNeighbourTopLeft;
  if (mb.iColumn + 1 < mb_cols && top + 1 >= first_mb_of_slice) found |= kNeighbourTopRight;
  mb.uiNeighbours = found;
  mb.iSliceNumber = static_cast<uint16_t>(slice_id);
}

}  // namespace h264
