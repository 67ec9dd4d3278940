/*
 * Fills the border cells of the cache's grids with the counts, intra modes, vectors, references
 * and costs that the left, upper and diagonal neighbours left behind. Neighbours are found by
 * stepping back from the macroblock in its array, by one entry for the left and by about a row of
 * `mb_cols` for the upper ones. A neighbour outside the slice or without motion is replaced by a
 * constant macroblock, so the same copying serves every case.
 */
#include "h264/encoder/macroblock/neighbours.h"

#include <cstring>

#include "h264/encoder/macroblock/intra_modes.h"

namespace h264 {
namespace {

constexpr int8_t kUnavailable = -1;

// Stands in for a neighbour outside the slice, so that loading needs no second path.
constexpr SMacroblock kMissingMb = [] {
  // As intra 4x4 it passes IntraModesOf with its unavailable modes instead of DC, and it cannot be
  // taken for a skip, so no background flag is read for it.
  SMacroblock mb{};
  mb.uiKind = kMbIntra4x4;
  for (uint8_t& count : mb.pNzCounts) count = static_cast<uint8_t>(kUnavailable);
  for (int8_t& mode : mb.pIntraModes) mode = kUnavailable;
  for (int8_t& ref : mb.pRefOf8x8) ref = kRefUnavailable;
  return mb;
}();

// Stands in for the motion of an intra neighbour.
constexpr SMacroblock kMotionlessMb = [] {
  SMacroblock mb{};
  for (int8_t& ref : mb.pRefOf8x8) ref = kRefIntra;
  return mb;
}();

const SMacroblock& NeighbourOrMissing(const SMacroblock& mb, MbNeighbour side, int distance) {
  return (mb.uiNeighbours & side) != 0 ? *(&mb - distance) : kMissingMb;
}

// A neighbour that is present but not intra 4x4 counts as DC when modes are predicted from it.
const int8_t* IntraModesOf(const SMacroblock& mb) {
  static constexpr int8_t kAllDc[8] = {kI4Dc, kI4Dc, kI4Dc, kI4Dc, kI4Dc, kI4Dc, kI4Dc, kI4Dc};
  return mb.uiKind == kMbIntra4x4 ? mb.pIntraModes : kAllDc;
}

}  // namespace

void LoadIntraNeighbourInfo(SMacroblockCache& cache, const SMacroblock& mb, int mb_cols) {
  const SMacroblock& left = NeighbourOrMissing(mb, kNeighbourLeft, 1);
  const int8_t* left_modes = IntraModesOf(left);
  for (int y = 0; y < 4; ++y) {
    cache.iNzGrid[CountGridIndex(-1, y)] = static_cast<int8_t>(left.pNzCounts[4 * y + 3]);
    // Entries 0 to 3 hold the bottom row of modes and 4 to 6 the upper three of the right column,
    // so y = 0, 1, 2, 3 reads 4, 5, 6, 3.
    cache.iModeGrid[CountGridIndex(-1, y)] = left_modes[y < 3 ? 4 + y : 3];
  }

  const SMacroblock& top = NeighbourOrMissing(mb, kNeighbourTop, mb_cols);
  std::memcpy(cache.iNzGrid + CountGridIndex(0, -1), top.pNzCounts + 12, 4);
  std::memcpy(cache.iModeGrid + CountGridIndex(0, -1), IntraModesOf(top), 4);

  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* grid = kChromaCountGrid[plane];
    const uint8_t* index = kChromaCountIndex[plane];
    cache.iNzGrid[grid[0] - 1] = static_cast<int8_t>(left.pNzCounts[index[1]]);
    cache.iNzGrid[grid[2] - 1] = static_cast<int8_t>(left.pNzCounts[index[3]]);
    std::memcpy(cache.iNzGrid + grid[0] - kCountGridWidth, top.pNzCounts + index[2], 2);
  }

  // Left and top bits are copied as they stand, so they must have the same values in both sets of
  // flags; the diagonal ones are translated.
  cache.uiIntraNeighbours = (mb.uiNeighbours & (kIntraLeft | kIntraTop)) |
                            (mb.uiNeighbours & kNeighbourTopLeft ? kIntraTopLeft : 0) |
                            (mb.uiNeighbours & kNeighbourTopRight ? kIntraTopRight : 0);
}

void LoadMbNeighbourInfo(SMacroblockCache& cache, const SMacroblock& mb, int mb_cols,
                         const int8_t* background) {
  const auto load_costs = [&](MbNeighbour side, NeighbourSlot slot,
                              int distance) -> const SMacroblock& {
    const SMacroblock* source = &kMissingMb;
    if ((mb.uiNeighbours & side) != 0) {
      // An intra neighbour yields kRefIntra and a missing one kRefUnavailable, which keeps the two
      // apart in the reference grid.
      source = IsInter((&mb - distance)->uiKind) ? &mb - distance : &kMotionlessMb;
    }
    const bool skip =
        source->uiKind == kMbSkip && (background == nullptr || background[-distance] == 0);
    cache.iNeighbourMeCost[slot] = source->iCost;
    cache.bNeighbourSkip[slot] = skip;
    cache.iNeighbourSkipCost[slot] = skip ? cache.pSkipCostEntry[-distance] : 0;
    return *source;
  };
  const auto load_motion = [&](int x4, int y4, const SMacroblock& source) {
    // Wraps into the neighbour's own blocks: (-1, 2) becomes (3, 2), which is vector 11 and 8x8
    // block 3.
    const int x = x4 & 3;
    const int y = y4 & 3;
    cache.iMvGrid[MotionGridIndex(x4, y4)] = source.pMotion[4 * y + x];
    cache.iRefGrid[MotionGridIndex(x4, y4)] = source.pRefOf8x8[(y & 2) + (x >> 1)];
  };

  const SMacroblock& left = load_costs(kNeighbourLeft, kSlotLeft, 1);
  const SMacroblock& top = load_costs(kNeighbourTop, kSlotTop, mb_cols);
  for (int i = 0; i < 4; ++i) {
    load_motion(-1, i, left);
    load_motion(i, -1, top);
  }
  load_motion(-1, -1, load_costs(kNeighbourTopLeft, kSlotTopLeft, mb_cols + 1));
  load_motion(4, -1, load_costs(kNeighbourTopRight, kSlotTopRight, mb_cols - 1));
  // These cells belong to the macroblock on the right, which is coded later; stale entries would
  // pass for a top right neighbour.
  for (int y = 0; y < 3; ++y) cache.iRefGrid[MotionGridIndex(4, y)] = kRefUnavailable;
}

void SaveNonZeroCounts(const SMacroblock& mb, SMacroblockCache& cache) {
  for (int y = 0; y < 4; ++y) {
    std::memcpy(cache.iNzGrid + CountGridIndex(0, y), mb.pNzCounts + 4 * y, 4);
  }
  for (int plane = 0; plane < 2; ++plane) {
    // Blocks 0 and 2 begin the two rows of a plane's 2x2 blocks.
    for (const int block : {0, 2}) {
      std::memcpy(cache.iNzGrid + kChromaCountGrid[plane][block],
                  mb.pNzCounts + kChromaCountIndex[plane][block], 2);
    }
  }
}

}  // namespace h264
