/*
 * Writes one macroblock in CAVLC syntax. WriteMbCavlc either counts a skip or emits the pending
 * skip run, the header with its prediction data, the coded pattern, the transform flag, the QP
 * difference and the residual, in that fixed order. Neighbouring nonzero counts in the cache
 * choose the residual tables, so the count grid has to be filled before a macroblock is written.
 * The skip run and the bit writer live in the slice record and carry over from one macroblock to
 * the next.
 */
#include "h264/encoder/entropy/cavlc_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "h264/common/standard_tables.h"
#include "h264/encoder/entropy/cavlc_residual.h"
#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/macroblock/intra_modes.h"
#include "h264/encoder/macroblock/partitions.h"

namespace h264 {
namespace {

// mb_type of P slices. The types of I slices follow them.
enum PMbType : uint32_t { kP16x16, kP16x8, kP8x16, kP8x8, kP8x8Ref0, kPMbTypeCount };

// The source tables give the pattern for each code, while writing needs the reverse. Each of the
// 48 patterns, 16 luma by 3 chroma, has to occur once, or its code would stay 0.
constexpr std::array<uint8_t, 48> Inverse(const uint8_t (&pattern_of_code)[48]) {
  std::array<uint8_t, 48> code_of_pattern{};
  for (uint8_t code = 0; code < 48; ++code) code_of_pattern[pattern_of_code[code]] = code;
  return code_of_pattern;
}
constexpr auto kCbpCodeIntra = Inverse(kIntraPatternOfCode);
constexpr auto kCbpCodeInter = Inverse(kInterPatternOfCode);

void WriteIntraHeader(const SSliceCoding& coding, const SMacroblock& mb, SBitWriter& writer) {
  const SMacroblockCache& cache = coding.cache;
  const uint32_t first_type = coding.bIntraSlice ? 0 : uint32_t{kPMbTypeCount};
  if (mb.uiKind == kMbIntra16x16) {
    const int luma_coded = (mb.uiCodedPattern & kPatternLuma) != 0;
    // The type carries mode and pattern together. In a P slice, mode code 2, chroma 1 and coded
    // luma give 5 + 1 + 2 + 4 + 12 = 24.
    AppendUe(writer, first_type + 1 + I16ModeCode(cache.uiBestI16Mode) +
                         4 * (mb.uiCodedPattern >> 4) + 12 * luma_coded);
  } else {
    AppendUe(writer, first_type);
    if (coding.bMayUse8x8) AppendBit(writer, mb.bUse8x8);
    for (int block = 0; block < 16; ++block) {
      if (cache.pPrevIntra4x4PredModeFlag[block]) {
        AppendBit(writer, true);
      } else {
        // The remaining mode is below 8, so the top one of the four bits is the cleared flag
        // itself: mode 5 goes out as 0101.
        AppendBits(writer, 4, cache.pRemIntra4x4PredModeFlag[block]);
      }
    }
  }
  AppendUe(writer, mb.uiChromaMode);
}

void WriteRefIndices(const SSliceCoding& coding, const SMacroblock& mb, SBitWriter& writer) {
  // With a single reference the decoder infers index 0, and writing one would shift the rest of
  // the macroblock.
  if (coding.iRefCount <= 1) return;
  ForEachTile(kWholeMb, ShapeOfKind(mb.uiKind), [&](Partition part) {
    AppendTe(writer, coding.iRefCount - 1, mb.pRefOf8x8[part.Quadrant()]);
  });
}

void WriteP8x8HeaderCavlc(const SSliceCoding& coding, const SMacroblock& mb, SBitWriter& writer) {
  // Four zero bytes compare as one word. The type then implies index 0 for each quadrant and the
  // indices are left out.
  const bool all_first_reference = std::bit_cast<uint32_t>(mb.pRefOf8x8) == 0;
  AppendUe(writer, all_first_reference ? kP8x8Ref0 : kP8x8);
  // The sub-kinds are single bits in the order of sub_mb_type.
  for (const uint8_t sub_kind : mb.uiSubKind) AppendUe(writer, std::countr_zero(sub_kind));
  if (!all_first_reference) WriteRefIndices(coding, mb, writer);
}

void WriteMbHeaderCavlc(const SSliceCoding& coding, const SMacroblock& mb, SBitWriter& writer) {
  if (IsIntra(mb.uiKind)) return WriteIntraHeader(coding, mb, writer);
  if (mb.uiKind == kMbInter8x8) {
    WriteP8x8HeaderCavlc(coding, mb, writer);
  } else {
    AppendUe(writer, mb.uiKind == kMbInter16x16  ? kP16x16
                     : mb.uiKind == kMbInter16x8 ? kP16x8
                                                 : kP8x16);
    WriteRefIndices(coding, mb, writer);
  }
  // The vector differences start only after the last reference index, which is why the two loops
  // cannot be merged.
  ForEachPartition(mb, [&](Partition part) {
    const MotionVector mv = mb.pMotion[part.Raster()];
    const MotionVector predicted = coding.cache.iMvPred[part.Raster()];
    AppendSe(writer, mv.x - predicted.x);
    AppendSe(writer, mv.y - predicted.y);
  });
}

// nC of the block at `grid_index`.
int PredictCount(const SMacroblockCache& cache, int grid_index) {
  const int left = cache.iNzGrid[grid_index - 1];
  const int top = cache.iNzGrid[grid_index - kCountGridWidth];
  // A negative count marks a neighbour that cannot be used, and its sign survives the OR. Counts 3
  // and 4 average up to 4, -1 and 5 give 5, and two negatives give 0.
  return (left | top) >= 0 ? (left + top + 1) >> 1 : std::max({left, top, 0});
}

bool WriteMbResidualCavlc(const SSliceCoding& coding, const SMacroblock& mb, SBitWriter& writer) {
  const SMacroblockCache& cache = coding.cache;
  const auto put = [&](const int16_t* levels, int last_index, bool coded, int predicted_count) {
    return BytesLeft(writer) >= kMaxBytesPerBlock &&
           CavlcPutResidualBlock(coding.kernels, levels, last_index, coded, predicted_count,
                                 writer);
  };
  const auto put_counted = [&](const int16_t* levels, int last_index, int grid_index) {
    return put(levels, last_index, cache.iNzGrid[grid_index] > 0, PredictCount(cache, grid_index));
  };

  const bool separate_dc = mb.uiKind == kMbIntra16x16;
  // The DC list is written whatever the pattern says and predicts its count as block 0 does. The
  // AC lists after it are one level shorter, hence last index 14.
  if (separate_dc && !put(cache.pDct.luma_dc, 15, true, PredictCount(cache, kBlockCountGrid[0]))) {
    return false;
  }
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    if ((mb.uiCodedPattern >> quadrant & 1) == 0) continue;
    for (int block = 4 * quadrant; block < 4 * quadrant + 4; ++block) {
      const int16_t* levels = cache.pDct.luma + 16 * block;
      if (!put_counted(levels, separate_dc ? 14 : 15, kBlockCountGrid[block])) return false;
    }
  }

  if (mb.uiCodedPattern < kPatternChromaDc) return true;
  // The DC lists of both planes precede the first AC list.
  for (const auto& levels : cache.pDct.chroma_dc) {
    if (!put(levels, 3, true, kChromaDcPrediction)) return false;
  }
  if (mb.uiCodedPattern < kPatternChromaAc) return true;
  for (int plane = 0; plane < 2; ++plane) {
    for (int block = 0; block < 4; ++block) {
      const int16_t* levels = cache.pDct.chroma_ac[plane][block];
      if (!put_counted(levels, 14, kChromaCountGrid[plane][block])) return false;
    }
  }
  return true;
}

}  // namespace

// On failure part of the macroblock may already be in the writer and the skip run already cleared,
// so a caller that wants to retry has to put back a state stashed beforehand.
bool WriteMbCavlc(SSliceCoding& coding, SMacroblock& mb) {
  SSliceRecord& slice = coding.slice;
  if (mb.uiKind == kMbSkip) {
    coding.TakeRunningQp(mb);
    ++slice.iMbSkipRun;
    return true;
  }

  SBitWriter& writer = *slice.pActiveBsWriter;
  if (!coding.bIntraSlice) {
    AppendUe(writer, slice.iMbSkipRun);
    slice.iMbSkipRun = 0;
  }
  WriteMbHeaderCavlc(coding, mb, writer);
  // Intra 16x16 has already sent its pattern inside mb_type.
  if (mb.uiKind != kMbIntra16x16) {
    const auto& codes = mb.uiKind == kMbIntra4x4 ? kCbpCodeIntra : kCbpCodeInter;
    AppendUe(writer, codes[mb.uiCodedPattern]);
  }
  if (coding.bMayUse8x8 && mb.HasInterTransformFlag()) AppendBit(writer, mb.bUse8x8);

  if (mb.HasResidual()) {
    AppendSe(writer, coding.AdvanceRunningQp(mb));
    if (!WriteMbResidualCavlc(coding, mb, writer)) return false;
  } else {
    coding.TakeRunningQp(mb);
  }
  return BytesLeft(writer) > kMinBytesAfterMb;
}

// Levels are dealt out in turn, so list 1 of a quadrant gets scan positions 1, 5, 9 up to 61.
// Quadrants without coded luma keep their lists and counts untouched.
void SplitLevelLists8x8(const SSliceCoding& coding, SMacroblock& mb) {
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    if ((mb.uiCodedPattern >> quadrant & 1) == 0) continue;
    int16_t* lists = coding.cache.pDct.luma + 64 * quadrant;
    // The four lists overwrite the 64 levels they are read from, so the scan is copied first.
    int16_t scan[64];
    std::memcpy(scan, lists, sizeof scan);
    for (int block = 0; block < 4; ++block) {
      int16_t* list = lists + 16 * block;
      for (int i = 0; i < 16; ++i) list[i] = scan[4 * i + block];
      mb.pNzCounts[kBlockRaster[4 * quadrant + block]] = coding.kernels.pfCountNonZero16(list);
    }
  }
}

}  // namespace h264
