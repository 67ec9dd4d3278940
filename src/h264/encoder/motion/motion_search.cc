/*
 * Searches for a block's best vector in stages that share one `SMotionSearch`, whose `sBestMv` and
 * `uiSearchCost` hold the best position so far. `SearchBlockMotion` resets both, picks a start
 * among the predicted and candidate vectors, may offer the scroll vector, and then runs the
 * refiner registered for the block size. During a search, only a strictly lower cost replaces the
 * best. At the end `sBestMv` changes from whole to quarter samples, so `RefAt` and `MvCost` must
 * no longer be given it directly.
 */
#include "h264/encoder/motion/motion_search.h"

#include <algorithm>
#include <array>
#include <span>

#include "h264/encoder/motion/subpel_refine.h"

namespace h264 {
namespace {

constexpr int kMaxDiamondSteps = 16;
constexpr int kMaxHexagonSteps = 15;
// Steps that the hexagon carries on in its direction without finding anything better.
constexpr int kHexagonPersistence = 5;
constexpr size_t kFastCandidateLimit = 4;
// From this refinement level on, start vectors are compared at quarter-sample precision.
constexpr int kQuarterPelStartLevel = 3;

struct Offset {
  int x;
  int y;
};
// `TryPoints` pairs costs[i] with points[i], so this order must be the one in which
// `pfBlockSadCross` writes its SADs.
constexpr std::array<Offset, 4> kCross = {{{0, -1}, {0, 1}, {-1, 0}, {1, 0}}};
constexpr std::array<Offset, 4> kDiagonals = {{{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}};
// Listed around the ring: neighbours in the array are neighbours on the hexagon, and entries three
// apart are opposites. `TryHexagonArc` relies on this.
constexpr Offset kHexagon[6] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};

// Tries the points around (x, y) and returns the index of the one that became the best, or -1.
// `measure` takes all their SADs at once; it is of no use under intra block copy, where some of
// the points may not even be read.
template <size_t kCount, typename Measure>
int TryPoints(const SZuziFuncPtrList& kernels, SMotionSearch& search, int x, int y,
              const std::array<Offset, kCount>& points, Measure measure) {
  int32_t costs[4];
  if (search.bRefIsCurrent) [[unlikely]] {
    for (size_t i = 0; i < kCount; ++i) {
      // `Cost` yields `kNoCost` for a point outside the coded area. That can never win, because
      // `uiSearchCost` is at most `kNoCost`.
      costs[i] = search.Cost(kernels, x + points[i].x, y + points[i].y);
    }
  } else {
    measure(costs);
    for (size_t i = 0; i < kCount; ++i) costs[i] += search.MvCost(x + points[i].x, y + points[i].y);
  }

  // The current best wins ties because its index bits are zero, and among equal points the lower
  // index wins. With a best of 100, costs of 100 and 98 at indices 0 and 1 pack to 1601 and 1570
  // against 1600, so index 1 is chosen.
  CheapestOf cheapest(search.uiSearchCost);
  for (size_t i = 0; i < kCount; ++i) cheapest.Offer(i, costs[i]);
  const int index = cheapest.index();
  if (index < 0) return index;
  search.uiSearchCost = cheapest.cost();
  search.sBestMv = MakeMv(x + points[index].x, y + points[index].y);
  return index;
}

// Tries the hexagon points in `direction` and to either side of it, and returns the direction of
// the one that became the best, or -1.
int TryHexagonArc(const SZuziFuncPtrList& kernels, SMotionSearch& search, int x, int y,
                  int direction) {
  // Adding 5 modulo 6 steps back by one without going negative: direction 0 gives 5, 0, 1.
  const int directions[3] = {(direction + 5) % 6, direction, (direction + 1) % 6};
  const std::array arc = {kHexagon[directions[0]], kHexagon[direction], kHexagon[directions[2]]};
  const auto at = [&](int i) { return search.RefAt(x + arc[i].x, y + arc[i].y); };
  const int index = TryPoints(kernels, search, x, y, arc, [&](int32_t* sads) {
    kernels.pfBlockSadThree[search.uiBlockType](search.pSrcCopy, at(0), at(1), at(2),
                                                search.iRefStride, sads);
  });
  return index < 0 ? -1 : directions[index];
}

// Walks a hexagon's centre (x, y) across the window. The centre moves on even when a step gains
// nothing, while `sBestMv` stays at the best point seen, so the two can differ when this returns.
void DescendHexagon(const SZuziFuncPtrList& kernels, SMotionSearch& search) {
  int x = search.sBestMv.x;
  int y = search.sBestMv.y;
  const int first_half = TryHexagonArc(kernels, search, x, y, 1);
  const int second_half = TryHexagonArc(kernels, search, x, y, 4);
  // The second arc had to beat the cost left by the first, so its result is the better one
  // whenever it has one.
  int direction = second_half >= 0 ? second_half : first_half;
  if (direction < 0) return;

  int fruitless = 0;
  for (int step = 0; step < kMaxHexagonSteps; ++step) {
    x += kHexagon[direction].x;
    y += kHexagon[direction].y;
    // Further out, interpolation would read past the picture's border.
    if (!search.InWindow(x, y)) return;
    // Three points suffice, as the rest were covered around the previous centre. After a move in
    // direction 1, directions 3 and 5 land on the old points 2 and 0, and direction 4 on the old
    // centre.
    if (const int better = TryHexagonArc(kernels, search, x, y, direction); better >= 0) {
      direction = better;
      fruitless = 0;
    } else if (fruitless++ == kHexagonPersistence) {
      // Five fruitless steps in a row are tolerated; the sixth ends the walk.
      return;
    }
  }
}

std::span<const MotionVector> Candidates(const SSliceCoding& coding) {
  const size_t count = coding.cache.uiCandidateCount;
  return {coding.cache.iCandidates,
          coding.param.bMdSwitchA ? std::min(count, kFastCandidateLimit) : count};
}

// Rounds quarter samples to the nearest whole one, halves upwards, before clamping: 5 gives 1, 6
// gives 2 and -6 gives -1.
MotionVector NearestWholeInWindow(const MotionWindow& window, MotionVector mv) {
  return MakeMv(std::clamp<int>((mv.x + 2) >> 2, window.iMvMinX, window.iMvMaxX),
                std::clamp<int>((mv.y + 2) >> 2, window.iMvMinY, window.iMvMaxY));
}

void StartAtWholePel(const SSliceCoding& coding, SMotionSearch& search) {
  const MotionVector start = NearestWholeInWindow(search.sWindow, search.sPredMv);
  MotionVector best = start;
  int32_t best_cost = search.Cost(coding.kernels, start.x, start.y);
  for (const MotionVector candidate : Candidates(coding)) {
    const MotionVector mv = NearestWholeInWindow(search.sWindow, candidate);
    if (mv == start) continue;
    const int32_t cost = search.Cost(coding.kernels, mv.x, mv.y);
    best = cost < best_cost ? mv : best;
    best_cost = std::min(cost, best_cost);
  }
  // If every start was unusable, `best_cost` is `kNoCost` and this changes nothing. The refiners
  // recognise that state and return at once.
  search.Consider(best.x, best.y, best_cost);
}

struct CostedVector {
  MotionVector mv = {};
  int32_t cost = kNoCost;
};

// Returns the best quarter-sample candidate, and starts the search at the whole sample next to it.
CostedVector StartAtQuarterPel(const SSliceCoding& coding, SMotionSearch& search) {
  const SZuziFuncPtrList& kernels = coding.kernels;
  const auto costed = [&](MotionVector mv) {
    return CostedVector{mv, QpelCost(kernels, kernels.pfBlockSad, search, mv)};
  };
  const CostedVector predicted = costed(ClampQpel(search.sWindow, search.sPredMv));
  CostedVector best = predicted;
  for (const MotionVector candidate : Candidates(coding)) {
    // Zero is left out here because it is offered below, either as `whole` itself or separately.
    if (candidate == predicted.mv || candidate.IsZero()) continue;
    const CostedVector tried = costed(ClampQpel(search.sWindow, candidate));
    if (tried.cost < best.cost) best = tried;
  }

  const MotionVector whole = NearestWholeInWindow(search.sWindow, best.mv);
  // The low two bits of either component mark a fractional position: (8, 5) is fractional, (8, -4)
  // is not. Without a fraction, the cost already measured also holds for the whole-sample vector.
  const bool fractional = ((best.mv.x | best.mv.y) & 3) != 0;
  search.Consider(whole.x, whole.y,
                  fractional ? search.Cost(kernels, whole.x, whole.y) : best.cost);
  if (!whole.IsZero()) {
    search.Consider(0, 0, predicted.mv.IsZero() ? predicted.cost : search.Cost(kernels, 0, 0));
  }
  return best;
}

// Offers the picture's scroll vector to the partitions of a macroblock.
void ScreenPrepare(const SZuziFuncPtrList& kernels, SMotionSearch& search) {
  const auto [x, y] = search.sScrollMv;
  if (search.sScrollMv.IsZero() || search.uiBlockType == kBlock16x16) return;
  if (search.InWindow(x, y)) search.Consider(x, y, search.Cost(kernels, x, y));
}

// Turns the whole-sample result into the final one.
void ComputeFinalBlockCost(const SSliceCoding& coding, SMotionSearch& search) {
  const auto [x, y] = search.sBestMv;
  search.sBestMv = MakeMv(4 * x, 4 * y);
  search.uiBlockCost = search.uiSearchCost;
  // Without a usable vector `uiBlockCost` stays at `kNoCost`, and neither the reference is read
  // nor `iDistortion` written.
  if (coding.bSadCost || search.uiSearchCost == kNoCost) return;
  search.iDistortion = coding.kernels.pfBlockSatd[search.uiBlockType](
      search.pSrc, search.iSrcStride, search.RefAt(x, y), search.iRefStride);
  search.uiBlockCost = search.iDistortion + search.MvCost(x, y);
}

void EvaluateVector(const SSliceCoding& coding, SMotionSearch& search, MotionVector whole) {
  search.sBestMv = whole;
  search.uiSearchCost = search.Cost(coding.kernels, whole.x, whole.y);
  ComputeFinalBlockCost(coding, search);
}

}  // namespace

void SearchBlockMotion(const SSliceCoding& coding, SMotionSearch& search) {
  const int level = coding.param.iSubPelRefine;
  search.sBestMv = {};
  search.uiSearchCost = kNoCost;
  CostedVector quarter_pel;
  if (level >= kQuarterPelStartLevel && search.pRefPlanes[0] != nullptr) {
    quarter_pel = StartAtQuarterPel(coding, search);
  } else {
    StartAtWholePel(coding, search);
  }
  if (!search.bRefineAroundBest) ScreenPrepare(coding.kernels, search);
  // A start below `iStopCost` is kept as it is, unless `bMdSwitchA` is set, which refines
  // regardless.
  if (coding.param.bMdSwitchA || search.uiSearchCost >= search.iStopCost) {
    coding.functions.pfRefineSearch[search.uiBlockType](coding, search);
  }
  if (!search.bSubPelWanted) return ComputeFinalBlockCost(coding, search);

  // The scaling must come first, since `quarter_pel` is in quarter samples. After a whole-sample
  // start its cost is still `kNoCost`, so the offer has no effect.
  search.sBestMv = MakeMv(4 * search.sBestMv.x, 4 * search.sBestMv.y);
  search.Consider(quarter_pel.mv.x, quarter_pel.mv.y, quarter_pel.cost);
  RefineIterative(coding, search, kSubPelLevels[level].in_search);
}

void EvaluateZeroMotion(const SSliceCoding& coding, SMotionSearch& search) {
  EvaluateVector(coding, search, {});
}

void EvaluateScrollMotion(const SSliceCoding& coding, SMotionSearch& search) {
  const int x = search.iBlockX + search.sScrollMv.x;
  const int y = search.iBlockY + search.sScrollMv.y;
  // Tests only where the block's top left corner lands: with `iBlockX` 16, a scroll of -16 is
  // inside and -17 is not. Outside, the block gets an ordinary search.
  const bool inside =
      x >= 0 && x < coding.iMbCols * kMbSize && y >= 0 && y < coding.layer.iLayerMbRows * kMbSize;
  if (!inside) return SearchBlockMotion(coding, search);
  EvaluateVector(coding, search, search.sScrollMv);
}

// Recentres on the best point after each gain and stops at the first step without one, at the
// window's edge or after `kMaxDiamondSteps`.
void RefineDiamond(const SSliceCoding& coding, SMotionSearch& search) {
  if (search.uiSearchCost == kNoCost) return;
  for (int step = 0; step < kMaxDiamondSteps; ++step) {
    const int x = search.sBestMv.x;
    const int y = search.sBestMv.y;
    if (!search.InWindow(x, y)) return;
    const int moved = TryPoints(coding.kernels, search, x, y, kCross, [&](int32_t* sads) {
      coding.kernels.pfBlockSadCross[search.uiBlockType](
          search.pSrc, search.iSrcStride, search.RefAt(x, y), search.iRefStride, sads);
    });
    if (moved < 0) return;
  }
}

void RefineHexagon(const SSliceCoding& coding, SMotionSearch& search) {
  if (search.uiSearchCost == kNoCost) return;
  DescendHexagon(coding.kernels, search);

  // The centre is fixed before both rounds, so together they cover the eight neighbours of one
  // point. Reading `sBestMv` again after the cross would shift the diagonals.
  const int x = search.sBestMv.x;
  const int y = search.sBestMv.y;
  const auto try_four = [&](const std::array<Offset, 4>& points) {
    const auto at = [&](int i) { return search.RefAt(x + points[i].x, y + points[i].y); };
    TryPoints(coding.kernels, search, x, y, points, [&](int32_t* sads) {
      coding.kernels.pfBlockSadFour[search.uiBlockType](search.pSrcCopy, at(0), at(1), at(2), at(3),
                                                        search.iRefStride, sads);
    });
  };
  try_four(kCross);
  try_four(kDiagonals);
}

}  // namespace h264
