// The whole-sample motion search of one block against one reference picture. Runs on the slice's
// thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "h264/encoder/macroblock/slice_coding.h"
#include "h264/encoder/motion/mvd_cost.h"

namespace h264 {

struct SBlockFeatureStore;

// The cost of a position that may not be used. Above every real cost, yet safe to sum over a
// macroblock.
inline constexpr int32_t kNoCost = 1 << 26;

// Whether intra block copy may use a whole-sample vector: it must lead to macroblocks of this
// slice that are already reconstructed.
constexpr bool IsCodedArea(const MotionWindow& window, int x, int y) {
  return (y <= -kMbSize || (x <= -kMbSize && y <= 0)) && x >= window.iMvMinX &&
         x <= window.iMvMaxX && y >= window.iMvMinY;
}

// Finds the first of the cheapest among up to 15 candidates, without a branch that could be
// mispredicted: the index rides in the low bits of the cost.
class CheapestOf {
 public:
  explicit CheapestOf(int32_t cost_to_beat) : packed_(cost_to_beat << kIndexBits) {}

  void Offer(int index, int32_t cost) {
    packed_ = std::min(packed_, (cost << kIndexBits) + index + 1);
  }
  int32_t cost() const { return packed_ >> kIndexBits; }
  // -1 when none was cheaper than the cost to beat.
  int index() const { return (packed_ & ((1 << kIndexBits) - 1)) - 1; }

 private:
  static constexpr int kIndexBits = 4;
  int32_t packed_;
};

// One block's search. Mode decision fills it in, down to `sPredMv`.
struct SMotionSearch {
  BlockSize uiBlockType;
  int32_t iBlockX;  // position in the picture
  int32_t iBlockY;
  const uint8_t* pSrc;
  const uint8_t* pSrcCopy;  // the same block with stride 16; only for the hexagon search
  const uint8_t* pRefAtZero;
  const uint8_t* pRefPlanes[4];  // as `SMacroblockCache::pReferenceSub`
  int32_t iSrcStride;
  int32_t iRefStride;
  MotionWindow sWindow;
  bool bRefIsCurrent;      // intra block copy
  bool bRefineAroundBest;  // line searches go through the best vector; no scroll candidate
  bool bSubPelWanted;      // the iterative refiner may run; implies `pRefPlanes`
  const SBlockFeatureStore* pFeatureStore;
  int32_t iMvLambda;
  int32_t iStopCost;       // a start cheaper than this is not refined
  MotionVector sScrollMv;  // whole samples; zero for none
  MotionVector sPredMv;

  MotionVector sBestMv;  // whole samples during the search, quarter samples after it
  int32_t uiSearchCost;  // SAD plus vector cost
  int32_t uiBlockCost;   // the same, or with `iDistortion` in place of the SAD
  int32_t iDistortion;   // SATD at the best vector; not computed at low complexity

  int32_t QpelMvCost(int x, int y) const {
    return iMvLambda * (MvdBits(x - sPredMv.x) + MvdBits(y - sPredMv.y));
  }
  int32_t QpelMvCost(MotionVector mv) const { return QpelMvCost(mv.x, mv.y); }

  // These take whole samples.
  int32_t MvCost(int x, int y) const { return QpelMvCost(4 * x, 4 * y); }
  const uint8_t* RefAt(int x, int y) const { return pRefAtZero + y * iRefStride + x; }
  int32_t Cost(const SZuziFuncPtrList& kernels, int x, int y) const {
    if (bRefIsCurrent && !IsCodedArea(sWindow, x, y)) return kNoCost;
    return kernels.pfBlockSad[uiBlockType](pSrc, iSrcStride, RefAt(x, y), iRefStride) +
           MvCost(x, y);
  }
  bool InWindow(int x, int y) const {
    return x >= sWindow.iMvMinX && x < sWindow.iMvMaxX && y >= sWindow.iMvMinY &&
           y < sWindow.iMvMaxY;
  }
  void Consider(int x, int y, int32_t cost) {
    if (cost >= uiSearchCost) return;
    uiSearchCost = cost;
    sBestMv = MakeMv(x, y);
  }
};

// Starts from the best of the predicted vector and the cache's candidates, then refines.
void SearchBlockMotion(const SSliceCoding& coding, SMotionSearch& search);
// For blocks known to be unchanged: in place, or after the picture's scroll.
void EvaluateZeroMotion(const SSliceCoding& coding, SMotionSearch& search);
void EvaluateScrollMotion(const SSliceCoding& coding, SMotionSearch& search);

// Descend from the best vector.
void RefineDiamond(const SSliceCoding& coding, SMotionSearch& search);
void RefineHexagon(const SSliceCoding& coding, SMotionSearch& search);

}  // namespace h264
