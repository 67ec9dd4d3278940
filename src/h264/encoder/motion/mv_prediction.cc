#include "h264/encoder/motion/mv_prediction.h"

#include <algorithm>

namespace h264 {
namespace {

// Stands in for a neighbour that does not copy from the current picture: one macroblock up and
// left, the nearest vector that is always usable.
constexpr MotionVector kDefaultBlockCopyMv = {-64, -64};

// Grid indices of the neighbours that the standard calls A, B and C.
struct Neighbours {
  int left;
  int top;
  int diagonal;
};

template <typename T>
constexpr T Median(T a, T b, T c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

Neighbours NeighboursOf(const SMacroblockCache& cache, Partition part) {
  const int index = MotionGridIndex(part.x4, part.y4);
  const int top = index - kMotionGridWidth;
  const int top_right = top + part.Width4();
  // In the lower half of a left quadrant, top right may lie in the next quadrant, which is coded
  // later. The grid can still hold what an earlier search left there.
  const bool coded_later = (part.y4 & 1) != 0 && part.x4 + part.Width4() == 2;
  const bool missing = coded_later || cache.iRefGrid[top_right] == kRefUnavailable;
  return {index - 1, top, missing ? top - 1 : top_right};
}

bool OnlyLeftAvailable(const SMacroblockCache& cache, Neighbours n) {
  return cache.iRefGrid[n.top] == kRefUnavailable &&
         cache.iRefGrid[n.diagonal] == kRefUnavailable && cache.iRefGrid[n.left] != kRefUnavailable;
}

// The neighbour that a 16x8 or 8x16 partition follows when it has the same reference.
int DirectionalNeighbour(Partition part, Neighbours n) {
  if (part.type == kBlock16x8) return part.y4 == 0 ? n.top : n.left;
  return part.x4 == 0 ? n.left : n.diagonal;
}

struct NeighbourCost {
  int32_t cost;
  bool same_reference;
};

// Chooses among the neighbours' costs as vector prediction chooses among their vectors.
template <typename CostOf>
int32_t PredictCost(const SMacroblockCache& cache, CostOf cost_of, bool take_largest) {
  const Neighbours n = NeighboursOf(cache, kWholeMb);
  const NeighbourCost a = cost_of(kSlotLeft, n.left);
  if (OnlyLeftAvailable(cache, n)) return a.cost;
  const NeighbourCost b = cost_of(kSlotTop, n.top);
  const NeighbourCost c = cost_of(n.diagonal > n.top ? kSlotTopRight : kSlotTopLeft, n.diagonal);
  if (a.same_reference + b.same_reference + c.same_reference == 1) {
    return a.same_reference ? a.cost : b.same_reference ? b.cost : c.cost;
  }
  return take_largest ? std::max({a.cost, b.cost, c.cost}) : Median(a.cost, b.cost, c.cost);
}

}  // namespace

MotionVector PredictMv(SMacroblockCache& cache, Partition part, int ref, bool block_copy) {
  const Neighbours n = NeighboursOf(cache, part);
  if (part.type == kBlock16x8 || part.type == kBlock8x16) {
    const int followed = DirectionalNeighbour(part, n);
    if (cache.iRefGrid[followed] == ref) return cache.iMvGrid[followed];
  }

  const bool same_a = cache.iRefGrid[n.left] == ref;
  const bool same_b = cache.iRefGrid[n.top] == ref;
  const bool same_c = cache.iRefGrid[n.diagonal] == ref;
  MotionVector a = cache.iMvGrid[n.left];
  MotionVector b = cache.iMvGrid[n.top];
  MotionVector c = cache.iMvGrid[n.diagonal];
  if (block_copy) {
    if (cache.ReferenceIsCurrent()) {
      if (!same_a) a = kDefaultBlockCopyMv;
      if (!same_b) b = kDefaultBlockCopyMv;
      if (!same_c) c = kDefaultBlockCopyMv;
    }
    for (const MotionVector mv : {a, b, c}) cache.AddCandidate(mv);
  }

  if (OnlyLeftAvailable(cache, n)) return a;
  if (same_a + same_b + same_c == 1) return same_a ? a : same_b ? b : c;
  const MotionVector median = {Median(a.x, b.x, c.x), Median(a.y, b.y, c.y)};
  if (block_copy) cache.AddCandidate(median);
  return median;
}

MotionVector PredictSkipMv(SMacroblockCache& cache, bool block_copy) {
  if (block_copy) {
    cache.uiCandidateCount = 0;
    return PredictMv(cache, kWholeMb, 0, true);
  }
  const auto forces_zero = [&](int index) {
    const int ref = cache.iRefGrid[index];
    return ref == kRefUnavailable || (ref == 0 && cache.iMvGrid[index].IsZero());
  };
  if (forces_zero(MotionGridIndex(-1, 0)) || forces_zero(MotionGridIndex(0, -1))) return {};
  return PredictMv(cache, kWholeMb, 0, false);
}

int32_t PredictMotionCost(const SMacroblockCache& cache, int ref) {
  const auto cost_of = [&](NeighbourSlot slot, int index) {
    return NeighbourCost{cache.iNeighbourMeCost[slot], cache.iRefGrid[index] == ref};
  };
  return (58 * PredictCost(cache, cost_of, false) + 32) >> 6;  // about 0.9
}

int32_t PredictSkipThreshold(const SMacroblockCache& cache, bool generous) {
  // A skipped neighbour always uses reference 0, and any other has a skip cost of 0.
  const auto cost_of = [&](NeighbourSlot slot, int) {
    return NeighbourCost{cache.iNeighbourSkipCost[slot], cache.bNeighbourSkip[slot]};
  };
  return PredictCost(cache, cost_of, generous);
}

void GridMotion(SMacroblockCache& cache, Partition part, int ref, MotionVector mv) {
  const int index = MotionGridIndex(part.x4, part.y4);
  FillPartition(cache.iMvGrid + index, kMotionGridWidth, part, mv);
  FillPartition(cache.iRefGrid + index, kMotionGridWidth, part, static_cast<int8_t>(ref));
}

void StoreMotion(SMacroblockCache& cache, SMacroblock& mb, Partition part, int ref,
                 MotionVector mv) {
  GridMotion(cache, part, ref, mv);
  FillPartition(mb.pMotion + part.Raster(), 4, part, mv);
  ForEachTile(part, kBlock8x8,
              [&](Partition tile) { mb.pRefOf8x8[tile.Quadrant()] = static_cast<int8_t>(ref); });
}

}  // namespace h264
