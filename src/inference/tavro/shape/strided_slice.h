#pragma once

// Resolves a StridedSlice into one entry per output axis: shape inference takes the counts, the
// decomposition takes begins and strides for its regions. The one place that interprets the
// masks, so that both agree.

#include <cstdint>
#include <vector>

namespace Tavro {

struct StridedSliceMasks {
  int32_t begin = 0, end = 0, ellipsis = 0, newAxis = 0, shrinkAxis = 0;
};

struct StridedSliceAxis {
  int inputAxis = -1;   // -1 for a new axis of extent 1
  int begin = 0;        // first input index read
  int stride = 1;       // never 0; negative walks backwards
  int count = 1;        // elements taken; 0 for an empty range
  bool shrink = false;  // the axis is removed from the output
};

// False for a rank outside 1 to 6, more than one ellipsis bit, a stride of 0, too few values or
// more than 6 output axes. Every begin lies inside its axis when the count is non-zero, and
// begin + (count - 1) * stride too, so regions built from the result stay in the tensor.
bool resolveStridedSlice(const std::vector<int>& inputExtents, const std::vector<int>& begins,
                         const std::vector<int>& ends, const std::vector<int>& strides,
                         const StridedSliceMasks& masks, std::vector<StridedSliceAxis>* axes);

// The output extents of the resolved axes (shrunk axes left out).
std::vector<int> stridedSliceExtents(const std::vector<StridedSliceAxis>& axes);

}  // namespace Tavro
