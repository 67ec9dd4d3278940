/*
 * Refines a vector from whole to half and then quarter samples, in one of two ways.
 * `RefineTwoStage` takes one step at each precision, compares by SATD, builds half samples itself
 * where no plane exists, and writes the prediction. `RefineIterative` descends for several rounds
 * on the reference planes, by SAD at half samples and by SATD at quarter samples. Both expect
 * `sBestMv` in quarter samples and leave the final cost in `uiBlockCost`.
 */
#include "h264/encoder/motion/subpel_refine.h"

namespace h264 {
namespace {

// An enlarged half-sample block can be 17 samples wide, which a stride of 16 could not hold.
constexpr int kRefineStride = 32;
// Up to this level the search has not yet tried the predicted vector at its full precision.
constexpr int kLastWholePelStartLevel = 2;

// Up, down, left, right: the opposite of direction d is d ^ 1.
constexpr int kStepX[4] = {0, 0, -1, 1};
constexpr int kStepY[4] = {-1, 1, 0, 0};

// A view that owns nothing and checks no bounds; it is valid only as long as the picture or
// scratch area behind it.
struct Samples {
  const uint8_t* data;
  int stride;

  Samples At(int x, int y) const { return {data + y * stride + x, stride}; }
};

CopyBlockFunc CopyKernel(const SZuziFuncPtrList& kernels, BlockSize size) {
  // Indexed by `BlockSize`, so the order must follow that enumeration. Note that 4x4 comes ahead
  // of 8x4 and 4x8.
  static constexpr CopyBlockFunc SZuziFuncPtrList::*kSlots[kBlockSizeCount] = {
      &SZuziFuncPtrList::pfCopyBlock16x16, &SZuziFuncPtrList::pfCopyBlock16x8,
      &SZuziFuncPtrList::pfCopyBlock8x16,  &SZuziFuncPtrList::pfCopyBlock8x8,
      &SZuziFuncPtrList::pfCopyBlock4x4,   &SZuziFuncPtrList::pfCopyBlock8x4,
      &SZuziFuncPtrList::pfCopyBlock4x8};
  return kernels.*kSlots[size];
}

// Requires `sBestMv` to be a whole-sample position in quarter units, since `whole_` drops the low
// two bits. `best_` follows `sBestMv` through each move, so its samples are the prediction for the
// vector chosen.
class TwoStageRefiner {
 public:
  TwoStageRefiner(const SSliceCoding& coding, SMotionSearch& search)
      : kernels_(coding.kernels),
        areas_(coding.cache.pBufferInterPredMe),
        search_(search),
        satd_(kernels_.pfBlockSatd[search.uiBlockType]),
        width_(kBlockWidth[search.uiBlockType]),
        height_(kBlockHeight[search.uiBlockType]),
        whole_{search.RefAt(search.sBestMv.x >> 2, search.sBestMv.y >> 2), search.iRefStride},
        best_(whole_) {
    // With `bSadCost` the search has left no SATD behind, so it is measured here. `uiBlockCost`
    // must be in SATD terms before `TryAround` compares against it.
    const int32_t distortion = coding.bSadCost ? Distortion(whole_) : search.iDistortion;
    search.uiBlockCost = distortion + search.QpelMvCost(search.sBestMv);
  }

  void Refine() {
    const Samples vertical = HalfSamples(0, 1, areas_[0]);
    const Samples horizontal = HalfSamples(1, 0, areas_[1]);
    // Ordered as the step tables. Each enlarged block serves two directions: one row further down
    // in `vertical` is the position half a sample below.
    const Samples halves[4] = {vertical, vertical.At(0, 1), horizontal, horizontal.At(1, 0)};
    const int moved = TryAround(halves, 2);
    if (moved < 0) return RefineQuarterCandidates(halves);
    // Whole samples lie along the step just taken, centre samples across it.
    const int second = moved & 1;
    if (kStepX[moved] == 0) {
      // After a vertical move `best_` may lie in areas_[0], so the centre samples overwrite the
      // horizontal ones, which are no longer needed. The other branch mirrors this.
      const Samples centre = HalfSamples(1, 1, areas_[1]);
      // After a move down `second` is 1, and the best is half a sample below `whole_`. Its
      // vertical neighbours are then `whole_` itself and the whole samples one row lower.
      RefineQuarterCandidates({whole_.At(0, second - 1), whole_.At(0, second), centre.At(0, second),
                               centre.At(1, second)});
    } else {
      const Samples centre = HalfSamples(1, 1, areas_[0]);
      RefineQuarterCandidates({centre.At(second, 0), centre.At(second, 1), whole_.At(second - 1, 0),
                               whole_.At(second, 0)});
    }
  }

  Samples best() const { return best_; }

 private:
  int32_t Distortion(Samples samples) const {
    return satd_(search_.pSrc, search_.iSrcStride, samples.data, samples.stride);
  }

  // Moves to the cheapest of the positions `step` quarter samples away, if that is a gain, and
  // returns its direction or -1.
  int TryAround(const Samples (&around)[4], int step) {
    // All four positions are measured from this copy, and `sBestMv` changes only once the cheapest
    // is known.
    const MotionVector start = search_.sBestMv;
    CheapestOf cheapest(search_.uiBlockCost);
    for (int d = 0; d < 4; ++d) {
      cheapest.Offer(d, Distortion(around[d]) + search_.QpelMvCost(start.x + step * kStepX[d],
                                                                   start.y + step * kStepY[d]));
    }
    const int d = cheapest.index();
    if (d < 0) return d;
    search_.uiBlockCost = cheapest.cost();
    search_.sBestMv = MakeMv(start.x + step * kStepX[d], start.y + step * kStepY[d]);
    best_ = around[d];
    return d;
  }

  // The block half a sample to the left (`across`), above (`down`) or both, one sample larger in
  // those directions so that it also holds the opposite positions.
  Samples HalfSamples(int across, int down, uint8_t* area) const {
    const uint8_t* corner = whole_.At(-across, -down).data;
    // The index is 1 for horizontal, 2 for vertical and 3 for centre samples. A plane shares the
    // picture's layout, so the corner's offset from `pRefAtZero` finds the same place in it.
    if (const uint8_t* plane = search_.pRefPlanes[across + 2 * down]) {
      return {plane + (corner - search_.pRefAtZero), whole_.stride};
    }
    const auto interpolate = across == 0 ? kernels_.pfHalfPelVertical
                             : down == 0 ? kernels_.pfHalfPelHorizontal
                                         : kernels_.pfHalfPelCentre;
    interpolate(corner, whole_.stride, area, kRefineStride, width_ + across, height_ + down);
    return {area, kRefineStride};
  }

  // A quarter sample is the average of the best position and the one half a sample further.
  void RefineQuarterCandidates(const Samples (&further)[4]) {
    Samples quarters[4];
    for (int d = 0; d < 4; ++d) {
      // The four averages take two halves each of areas_[2] and areas_[3], because the first two
      // areas may still hold the inputs.
      uint8_t* average = areas_[2 + d / 2] + (d & 1) * kLumaMbSamples;
      kernels_.pfAverageBlocks(average, kMbSize, best_.data, best_.stride, further[d].data,
                               further[d].stride, width_, height_);
      quarters[d] = {average, kMbSize};
    }
    TryAround(quarters, 1);
  }

  const SZuziFuncPtrList& kernels_;
  uint8_t (*const areas_)[SMacroblockCache::kRefineAreaSize];
  SMotionSearch& search_;
  const BlockCostFunc satd_;
  const int width_;
  const int height_;
  const Samples whole_;
  Samples best_;
};

// Moves to the cheapest of the four positions `step` quarter samples away, up to `rounds` times.
void Descend(const SZuziFuncPtrList& kernels, const BlockCostFunc* cost_set, SMotionSearch& search,
             int32_t& best_cost, int step, int rounds) {
  int moved = -1;
  for (int round = 0; round < rounds; ++round) {
    const MotionVector centre = search.sBestMv;
    // The position just left is already known to be worse. After a move up (0), `back` is 1 and
    // down is not measured again.
    const int back = moved < 0 ? -1 : moved ^ 1;
    moved = -1;
    for (int d = 0; d < 4; ++d) {
      if (d == back) continue;
      const MotionVector mv = MakeMv(centre.x + step * kStepX[d], centre.y + step * kStepY[d]);
      const int32_t cost = QpelCost(kernels, cost_set, search, mv);
      // `best_cost` falls with each gain, so `moved` ends up as the cheapest direction, while
      // `centre` keeps all steps relative to the same point.
      if (cost >= best_cost) continue;
      best_cost = cost;
      search.sBestMv = mv;
      moved = d;
    }
    if (moved < 0) return;
  }
}

}  // namespace

int32_t QpelCost(const SZuziFuncPtrList& kernels, const BlockCostFunc* cost_set,
                 const SMotionSearch& search, MotionVector mv) {
  const BlockSize size = search.uiBlockType;
  alignas(32) uint8_t scratch[kLumaMbSamples];
  int stride = kMbSize;
  // The block returned may lie in a plane or in `scratch`, with `stride` set to match, so it must
  // be used before this function returns.
  const uint8_t* block =
      kernels.pfLumaRefFromPlanes(scratch, &stride, search.pRefPlanes, search.iRefStride, mv.x,
                                  mv.y, kBlockWidth[size], kBlockHeight[size]);
  return cost_set[size](search.pSrc, search.iSrcStride, block, stride) + search.QpelMvCost(mv);
}

void RefineTwoStage(const SSliceCoding& coding, SMotionSearch& search, uint8_t* prediction) {
  TwoStageRefiner refiner(coding, search);
  // Intra block copy stays at whole samples, but the constructor has still set `uiBlockCost` and
  // `best_`.
  if (!search.bRefIsCurrent) refiner.Refine();
  const Samples best = refiner.best();
  // The copy must happen before `pBufferInterPredMe` is used again, as `best` may point into it.
  CopyKernel(coding.kernels, search.uiBlockType)(prediction, kMbSize, best.data, best.stride);
}

void RefineIterative(const SSliceCoding& coding, SMotionSearch& search, SubPelRounds rounds) {
  const SZuziFuncPtrList& kernels = coding.kernels;
  if (rounds.half > 0) {
    const MotionVector predicted = ClampQpel(search.sWindow, search.sPredMv);
    if (coding.param.iSubPelRefine <= kLastWholePelStartLevel && predicted != search.sBestMv) {
      search.Consider(predicted.x, predicted.y,
                      QpelCost(kernels, kernels.pfBlockSad, search, predicted));
    }
    Descend(kernels, kernels.pfBlockSad, search, search.uiSearchCost, 2, rounds.half);
    // The half-sample rounds compared SAD costs, which cannot be weighed against SATD, so the best
    // position is measured anew.
    search.uiBlockCost = QpelCost(kernels, kernels.pfBlockSatd, search, search.sBestMv);
  } else {
    // Without half-sample rounds, `iDistortion` must already hold the SATD at `sBestMv`, as an
    // earlier call leaves it.
    search.uiBlockCost = search.iDistortion + search.QpelMvCost(search.sBestMv);
  }
  Descend(kernels, kernels.pfBlockSatd, search, search.uiBlockCost, 1, rounds.quarter);
  // Taking the vector's cost off recovers the plain SATD: a block cost of 540 with a vector cost
  // of 40 leaves 500.
  search.iDistortion = search.uiBlockCost - search.QpelMvCost(search.sBestMv);
}

}  // namespace h264
