// How a part of the picture moved between two frames of a stream, for the detectors that run
// beside the frames: their newest result was found on an earlier frame, and what they hand out
// is moved by how the picture under each detection moved since, so that an effect drawn by it
// lands where the person is now rather than where they were.

#pragma once

#include <cstdint>

#include "effects/base/types.h"
#include "vision/framework/alg_input.h"

namespace bellis::algorithm {

// The grey levels of a frame's pixels, read in place: the green of RGB, RGBA and BGRA pixels, or
// the luma of NV12 and I420 frames.
struct GreyView {
  const uint8_t* data = nullptr;
  int32_t stride = 0;  // bytes from one row to the next
  int32_t step = 1;    // bytes from one pixel to the next
  SSize size;
  bool IsEmpty() const { return data == nullptr || size.IsEmpty(); }
  uint8_t At(int x, int y) const { return data[static_cast<ptrdiff_t>(y) * stride + x * step]; }
};

// The grey view of an input's current pixels; empty for a format without one.
GreyView GreyOf(const AlgInputData& input);

// How far the picture inside `box` (pixels of `from`) moved from `from` to `to`, in whole pixels,
// at most `reach` either way: the shift of least mean absolute difference over a grid of samples
// of the box, found coarse to fine (steps halving down to one pixel, the samples smoothed over
// about the step), a few dozen trials whatever the box's size. A shift only wins by being
// strictly better, so a box without detail stays put. (0, 0) when the frames differ in size or
// the box holds too little of them.
Vec2 EstimateShift(const GreyView& from, const GreyView& to, const Rect& box, int reach);

}  // namespace bellis::algorithm
