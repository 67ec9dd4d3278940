#pragma once

// Resolves a StridedSlice specification (begin, end and stride vectors with their masks) against
// an input's extents: where each input dimension starts, its step and how many elements it
// keeps, and the output's extents. Shared by the shape rule and the geometry of the operator.

#include <vector>

namespace Tavro {

struct StridedSliceMasks {
  int begin = 0;
  int end = 0;
  int ellipsis = 0;
  int newAxis = 0;
  int shrinkAxis = 0;
};

struct StridedSliceResolution {
  // Per input dimension, all of them.
  std::vector<int> start;
  std::vector<int> step;
  std::vector<int> count;
  // The output's extents: new axes inserted, shrunk axes dropped.
  std::vector<int> outputShape;
};

inline constexpr int kMaxSliceEntries = 8;

// False, after a message for the ellipsis, for two or more ellipsis bits, more than eight
// entries, a stride of 0, or a specification naming more dimensions than the input has. A
// negative step starts at most at the last element; an empty range keeps no element.
bool resolveStridedSlice(const std::vector<int>& extents, const int* begin, const int* end,
                         const int* strides, int entries, const StridedSliceMasks& masks,
                         StridedSliceResolution& result);

}  // namespace Tavro
