#pragma once

// A detector sees an object only when it spans some ten of its input's pixels, so a frame much
// larger than the input, letterboxed into it, hides the small ones. The close search looks at
// squares of the frame as well, down to the detector's own scale: levels of squares whose side
// is halved from half the rectangle's longer side while it stays above the input side, then a
// level at the input side (where the detector sees the frame's pixels one for one), each level's
// squares spread evenly over the rectangle and overlapping by at least a quarter of their side,
// coarse levels first. A finder looks at one square a frame, in turn. No function keeps state.

#include <vector>

#include "inference/networks/regions.h"

namespace nexo::networks {

// The squares, upright, in frame pixels; none for a rectangle no longer than `input_side` or
// without pixels.
std::vector<Region> closeSearchSquares(int left, int top, int width, int height, int input_side);

}  // namespace nexo::networks
