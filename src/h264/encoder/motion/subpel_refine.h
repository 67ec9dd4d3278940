// Takes a block's vector from whole to quarter samples. Runs on the slice's thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "h264/encoder/motion/motion_search.h"

namespace h264 {

struct SubPelRounds {
  int half;
  int quarter;
};

// The rounds that every searched block gets, and those that the chosen partitions get on top.
struct SubPelLevel {
  SubPelRounds in_search;
  SubPelRounds when_chosen;
};

// By `iSubPelRefine`. Level 1 uses `RefineTwoStage` instead.
inline constexpr SubPelLevel kSubPelLevels[8] = {{},
                                                 {},
                                                 {{1, 0}, {0, 1}},
                                                 {{1, 0}, {0, 3}},
                                                 {{1, 1}, {0, 2}},
                                                 {{1, 2}, {0, 2}},
                                                 {{2, 2}, {0, 0}},
                                                 {{2, 2}, {0, 0}}};

inline MotionVector ClampQpel(const MotionWindow& window, MotionVector mv) {
  return MakeMv(std::clamp<int>(mv.x, 4 * window.iMvMinX, 4 * window.iMvMaxX),
                std::clamp<int>(mv.y, 4 * window.iMvMinY, 4 * window.iMvMaxY));
}

// The error by `cost_set` plus the vector cost at a quarter-sample vector. Needs `pRefPlanes`.
int32_t QpelCost(const SZuziFuncPtrList& kernels, const BlockCostFunc* cost_set,
                 const SMotionSearch& search, MotionVector mv);

// One half-sample step, then one quarter-sample step, from a whole-sample vector. Leaves the
// block's prediction in `prediction`, with stride 16.
void RefineTwoStage(const SSliceCoding& coding, SMotionSearch& search, uint8_t* prediction);

// Descends in half, then quarter samples. Half-sample rounds start from `uiSearchCost`; without
// any, `iDistortion` must be valid.
void RefineIterative(const SSliceCoding& coding, SMotionSearch& search, SubPelRounds rounds);

}  // namespace h264
