// Stages that screen content adds to the motion search, for copies of a block that lie far from
// its predicted place: the whole row and column, then all positions with the same block sum. Each
// runs only while the best cost is not below the reference's stop cost.
#pragma once

#include "h264/encoder/motion/motion_search.h"

namespace h264 {

void SearchDiamondThenCross(const SSliceCoding& coding, SMotionSearch& search);
void SearchHexagonThenCross(const SSliceCoding& coding, SMotionSearch& search);
// The reference's features must have been built, except under intra block copy.
void SearchDiamondCrossFeature(const SSliceCoding& coding, SMotionSearch& search);
void SearchHexagonCrossFeature(const SSliceCoding& coding, SMotionSearch& search);

}  // namespace h264
