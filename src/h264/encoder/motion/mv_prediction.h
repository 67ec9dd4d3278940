// Motion vector prediction (clause 8.4.1 of ITU-T H.264), predictions of cost from the neighbours,
// and the writers that keep the motion grids current.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/macroblock_cache.h"
#include "h264/encoder/macroblock/partitions.h"

namespace h264 {

// The predicted vector of a partition of any shape. Under `block_copy` the vectors that went into
// a median also become start candidates of the search.
MotionVector PredictMv(SMacroblockCache& cache, Partition part, int ref, bool block_copy);

// The vector of a skipped macroblock.
MotionVector PredictSkipMv(SMacroblockCache& cache, bool block_copy);

// What the 16x16 search can be expected to cost.
int32_t PredictMotionCost(const SMacroblockCache& cache, int ref);

// The prediction error below which a skip is taken unexamined. A `generous` one follows the
// costliest neighbour rather than the median.
int32_t PredictSkipThreshold(const SMacroblockCache& cache, bool generous);

// Lets the predictions of later partitions see this one.
void GridMotion(SMacroblockCache& cache, Partition part, int ref, MotionVector mv);

// As `GridMotion`, and records the motion in the macroblock.
void StoreMotion(SMacroblockCache& cache, SMacroblock& mb, Partition part, int ref,
                 MotionVector mv);

}  // namespace h264
