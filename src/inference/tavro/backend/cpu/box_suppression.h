#pragma once

// Greedy non-maximum suppression shared by the box-selecting executions. Stateless; called from
// their runs.

#include <cstdint>
#include <vector>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

// Selects boxes by descending score: a candidate above scoreThreshold (strictly) is kept unless
// its overlap with a kept box is above overlapThreshold and not 0. `boxes` holds four floats per
// box (two corners, each axis in either order) for its dimension 0 extent; `scores` one float
// per box. Box indices go to `selected` in selection order, at most maxOutputs of them (a
// negative maxOutputs places no limit). Equal scores leave in the order of a binary heap.
void greedyNonMaxSuppression(const Tensor* boxes, const float* scores, int32_t maxOutputs,
                             std::vector<int32_t>& selected, float overlapThreshold,
                             float scoreThreshold);

}  // namespace Tavro
