/*
 * Writes a macroblock's quantised levels as CABAC bins into the slice's engine, luma first and
 * then chroma, as far as the coded pattern asks for them. A block starts with a coded flag whose
 * context depends on the blocks to its left and above; then come a significance map and the levels
 * in reverse order, or the extension's own syntax for a block without transform. The count grid
 * must be filled beforehand, while the DC flags are set here for later macroblocks to read.
 * CabacMeasureLumaBlock sends a block down the same path and then puts the engine back.
 */
#include "h264/encoder/entropy/cabac_residual.h"

#include <algorithm>
#include <cstdlib>

#include "h264/common/standard_tables.h"
#include "h264/encoder/entropy/writer_state.h"

namespace h264 {
namespace {

// ctxBlockCat.
enum Category { kCatLumaDc, kCatLumaAc, kCatLuma4x4, kCatChromaDc, kCatChromaAc, kCatLuma8x8 };
// An AC list has 15 entries because the DC level travels in a block of its own.
constexpr int kListLength[6] = {16, 15, 16, 4, 15, 64};

// Contexts of the transform-skip extension.
constexpr int kCtxTransformSkip = 460;
constexpr int kCtxSkipSign = 461;
// Three contexts, for none, one or two significant neighbours.
constexpr int kCtxSkipSignificant = 462;
// Fourteen contexts, 465 to 478, one for each bin of the prefix.
constexpr int kCtxSkipLevel = 465;

// Magnitudes from here on end in an Exp-Golomb suffix.
constexpr int kEscapeMagnitude = 15;

// The two earlier scan positions that predict each position's significance without transform.
constexpr uint8_t kSkipNeighbours[16][2] = {{0, 0}, {0, 0},   {0, 1},   {1, 2},  {2, 3}, {1, 3},
                                            {3, 5}, {5, 6},   {3, 4},   {4, 8},  {8, 9}, {6, 8},
                                            {6, 7}, {11, 12}, {10, 11}, {13, 14}};

void PutSign(SCabacEngine& engine, int level, bool with_context) {
  if (with_context) [[unlikely]] {
    CabacPutDecision(engine, kCtxSkipSign, level < 0);
  } else {
    CabacPutBypass(engine, level < 0);
  }
}

// Writes the significance map of a list with `count` non-zero levels and gathers those.
template <Category kCategory>
void PutSignificanceMap(SCabacEngine& engine, const int16_t* levels, int count, int16_t* found) {
  // The final position gets no flags. Whoever reaches it still lacks one level, so that level must
  // be there. This holds only if `count` is exact and above zero.
  constexpr int kFinal = kListLength[kCategory] - 1;
  int seen = 0;
  for (int i = 0; i < kFinal; ++i) {
    const int significant_inc = kCategory == kCatLuma8x8 ? kCabacSignificantMap8x8[0][i] : i;
    const int context = kCabacSignificantBase[kCategory] + significant_inc;
    if (levels[i] == 0) {
      CabacPutDecision(engine, context, false);
      continue;
    }
    CabacPutDecision(engine, context, true);
    found[seen++] = levels[i];
    const int last_inc = kCategory == kCatLuma8x8 ? kCabacLastMap8x8[i] : i;
    // Each significant position is followed by a flag that tells whether it was the last. The list
    // 3, 0, -1 with nothing but zeros after it gives 1 0, 0, 1 1.
    CabacPutDecision(engine, kCabacLastBase[kCategory] + last_inc, seen == count);
    if (seen == count) return;
  }
  found[seen] = levels[kFinal];
}

// Goes from the highest frequency down, where levels of 1 are common, and picks contexts by what
// has been seen so far. For 5, 1, 1 the first bins use offsets 1, 2 and 3; after the 5, any
// further level would use offset 0.
void PutLevels(SCabacEngine& engine, Category category, const int16_t* found, int count,
               bool sign_with_context) {
  const int base = kCabacLevelBase[category];
  const int max_larger = category == kCatChromaDc ? 3 : 4;
  int ones = 0;
  int larger = 0;
  for (int i = count - 1; i >= 0; --i) {
    const int magnitude = std::abs(found[i]);
    CabacPutDecision(engine, base + (larger > 0 ? 0 : std::min(ones + 1, 4)), magnitude > 1);
    if (magnitude > 1) {
      const int context = base + 5 + std::min(larger++, max_larger);
      // Together with the bin above, a magnitude of 5 gives four ones and a zero. From 15 on there
      // are fourteen ones and no zero, and the suffix carries the magnitude less 15.
      for (int n = std::min(magnitude, kEscapeMagnitude); n > 2; --n) {
        CabacPutDecision(engine, context, true);
      }
      if (magnitude < kEscapeMagnitude) {
        CabacPutDecision(engine, context, false);
      } else {
        CabacPutExpGolombBypass(engine, 0, magnitude - kEscapeMagnitude);
      }
    } else {
      ++ones;
    }
    PutSign(engine, found[i], sign_with_context);
  }
}

// Everything after the coded_block_flag of a block with `count` > 0 levels.
template <Category kCategory>
void CabacPutResidualBlock(SCabacEngine& engine, const int16_t* levels, int count,
                           bool sign_with_context) {
  // Filled up to `count` entries; PutLevels reads no further.
  int16_t found[kListLength[kCategory]];
  PutSignificanceMap<kCategory>(engine, levels, count, found);
  PutLevels(engine, kCategory, found, count, sign_with_context);
}

void CabacPutTsResidual4x4(SCabacEngine& engine, const int16_t* levels, int count) {
  // A block's only level needs no flag in the final position.
  const int flags = count == 1 && levels[15] != 0 ? 15 : 16;
  for (int i = 0; i < flags; ++i) {
    const auto [a, b] = kSkipNeighbours[i];
    // Position 0 has nothing before it and takes the middle context. Position 1 names position 0
    // twice, so it uses the first or the third.
    const int neighbours = i == 0 ? 1 : (levels[a] != 0) + (levels[b] != 0);
    CabacPutDecision(engine, kCtxSkipSignificant + neighbours, levels[i] != 0);
  }
  for (int i = 15; i >= 0; --i) {
    const int magnitude = std::abs(levels[i]);
    if (magnitude == 0) continue;
    // A magnitude of 3 gives 1, 1, 0, and 14 gives thirteen ones and a zero. From 15 on all
    // fourteen bins are ones and a second-order suffix follows.
    for (int n = 1; n <= std::min(magnitude, kEscapeMagnitude - 1); ++n) {
      CabacPutDecision(engine, kCtxSkipLevel + n - 1, n < magnitude);
    }
    if (magnitude >= kEscapeMagnitude) {
      CabacPutExpGolombBypass(engine, 2, magnitude - kEscapeMagnitude);
    }
    PutSign(engine, levels[i], true);
  }
}

// Writes the flag of the block at `grid_index` and returns its count. A missing neighbour counts
// as coded for an intra macroblock.
int PutCodedBlockFlag(const SSliceCoding& coding, const SMacroblock& mb, Category category,
                      int grid_index) {
  // The grid has a border, so the entries to the left and above can be read for blocks at the
  // macroblock's edge as well. A negative count marks a missing neighbour.
  const int8_t* count = coding.cache.iNzGrid + grid_index;
  const auto coded = [intra = IsIntra(mb.uiKind)](int n) { return n > 0 || (intra && n < 0); };
  const int inc = coded(count[-1]) + 2 * coded(count[-kCountGridWidth]);
  CabacPutDecision(coding.slice.sCabac, kCabacCodedBlockBase[category] + inc, *count > 0);
  return *count;
}

// `plane` is 0 for luma, 1 for Cb and 2 for Cr.
template <Category kCategory>
void PutDcBlock(const SSliceCoding& coding, SMacroblock& mb, int plane, const int16_t* levels) {
  const auto coded = [&](MbNeighbour side, int distance) -> int {
    if ((mb.uiNeighbours & side) == 0) return IsIntra(mb.uiKind);
    // Macroblocks lie in raster order in one array, so the one above is a whole row of macroblocks
    // back.
    return (&mb - distance)->uiCodedDcFlags >> plane & 1;
  };
  const int inc = coded(kNeighbourLeft, 1) + 2 * coded(kNeighbourTop, coding.iMbCols);
  const int count = kListLength[kCategory] - std::count(levels, levels + kListLength[kCategory], 0);
  SCabacEngine& engine = coding.slice.sCabac;
  CabacPutDecision(engine, kCabacCodedBlockBase[kCategory] + inc, count > 0);
  if (count == 0) return;
  // Bits are set here but not cleared, so the flags must be zero before the macroblock's first DC
  // block. MbWriter::Write sees to that.
  mb.uiCodedDcFlags |= 1 << plane;
  CabacPutResidualBlock<kCategory>(engine, levels, count, mb.bBypass[0]);
}

void PutLumaBlock(const SSliceCoding& coding, const SMacroblock& mb, int block) {
  SCabacEngine& engine = coding.slice.sCabac;
  const int16_t* levels = coding.cache.pDct.luma + 16 * block;
  const int count = PutCodedBlockFlag(coding, mb, kCatLuma4x4, kBlockCountGrid[block]);
  if (count == 0) return;
  // The extension's flag follows the coded flag, so an empty block does not spend a bin on it.
  if (mb.bIbcOn) CabacPutDecision(engine, kCtxTransformSkip, mb.bBypass[block]);
  if (mb.bBypass[block]) {
    CabacPutTsResidual4x4(engine, levels, count);
  } else {
    CabacPutResidualBlock<kCatLuma4x4>(engine, levels, count, false);
  }
}

template <Category kCategory>
void PutAcBlock(const SSliceCoding& coding, const SMacroblock& mb, const int16_t* levels,
                int grid_index, bool sign_with_context) {
  const int count = PutCodedBlockFlag(coding, mb, kCategory, grid_index);
  if (count == 0) return;
  CabacPutResidualBlock<kCategory>(coding.slice.sCabac, levels, count, sign_with_context);
}

void PutLumaQuadrant(const SSliceCoding& coding, const SMacroblock& mb, int quadrant) {
  const SMacroblockCache& cache = coding.cache;
  const int first = 4 * quadrant;
  if (mb.bUse8x8) {
    // An 8x8 block has no coded flag of its own: its bit in the coded pattern says it all. The
    // count at the quadrant's first block must therefore cover all 64 levels and be above zero.
    return CabacPutResidualBlock<kCatLuma8x8>(coding.slice.sCabac, cache.pDct.luma + 16 * first,
                                              cache.iNzGrid[kBlockCountGrid[first]], false);
  }
  for (int block = first; block < first + 4; ++block) {
    if (mb.uiKind == kMbIntra16x16) {
      PutAcBlock<kCatLumaAc>(coding, mb, cache.pDct.luma + 16 * block, kBlockCountGrid[block],
                             false);
    } else {
      PutLumaBlock(coding, mb, block);
    }
  }
}

}  // namespace

// The engine does not check its buffer, so room is checked before each luma quadrant and each
// chroma plane's AC blocks. On failure the bins written so far stay in the engine.
bool CabacPutMbResidual(const SSliceCoding& coding, SMacroblock& mb) {
  const SCabacEngine& engine = coding.slice.sCabac;
  const LevelLists& lists = coding.cache.pDct;
  const auto has_room = [&] { return engine.pOutEnd - engine.pOutCur >= kMaxBytesPerBlock; };

  // The luma DC block is written whatever the pattern says, as its flag can report an empty one.
  if (mb.uiKind == kMbIntra16x16) PutDcBlock<kCatLumaDc>(coding, mb, 0, lists.luma_dc);
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    if ((mb.uiCodedPattern >> quadrant & 1) == 0) continue;
    if (!has_room()) return false;
    PutLumaQuadrant(coding, mb, quadrant);
  }

  // The chroma part sits above the four luma bits, so comparing the whole pattern is enough to
  // tell its level.
  if (mb.uiCodedPattern < kPatternChromaDc) return true;
  for (int plane = 0; plane < 2; ++plane) {
    PutDcBlock<kCatChromaDc>(coding, mb, plane + 1, lists.chroma_dc[plane]);
  }
  if (mb.uiCodedPattern < kPatternChromaAc) return true;
  for (int plane = 0; plane < 2; ++plane) {
    if (!has_room()) return false;
    for (int block = 0; block < 4; ++block) {
      // In the extension, chroma signs follow the transform-skip flags of the first luma blocks.
      PutAcBlock<kCatChromaAc>(coding, mb, lists.chroma_ac[plane][block],
                               kChromaCountGrid[plane][block], mb.bBypass[plane == 0 ? block : 0]);
    }
  }
  return true;
}

int32_t CabacMeasureLumaBlock(const SSliceCoding& coding, const SMacroblock& mb, int block) {
  SCabacEngine& engine = coding.slice.sCabac;
  const int32_t before = CabacBitPosition(engine);
  CabacSnapshot(engine);
  // Bytes may still be written past the current position, where later output replaces them. A
  // carry into earlier bytes could not be undone by the rollback, so it is held back.
  engine.bTrialCoding = true;
  PutLumaBlock(coding, mb, block);
  const int32_t after = CabacBitPosition(engine);
  // The snapshot does not include this flag, so the rollback would leave it set.
  engine.bTrialCoding = false;
  CabacRollback(engine);
  return after - before;
}

}  // namespace h264
