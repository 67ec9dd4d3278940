// How a part of the picture moved between two frames of a stream, for the detectors that run
// beside the frames: their newest result was found on an earlier frame, and what they hand out
// is moved by how the picture under each detection moved since, so that an effect drawn by it
// lands where the person is now rather than where they were.

#pragma once

#include <cstdint>

#include "effects/base/types.h"
#include "vision/framework/alg_input.h"

namespace bellis::algorithm {

// The grey levels of a frame's pixels, read in place: the luma of NV12 and I420 frames, and that
// of RGB, RGBA and BGRA pixels as a video-range camera frame would give it (BT.601), so that a
// frame converted to RGB and one that is not compare alike.
struct GreyView {
  const uint8_t* data = nullptr;
  int32_t stride = 0;  // bytes from one row to the next
  int32_t step = 1;    // bytes from one pixel to the next
  // The offsets of red, green and blue in a pixel; red below 0 for a plane of luma.
  int32_t red = -1, green = 0, blue = 0;
  SSize size;
  bool IsEmpty() const { return data == nullptr || size.IsEmpty(); }
  int At(int x, int y) const {
    const uint8_t* p = data + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * step;
    if (red < 0) return p[0];
    return ((66 * p[red] + 129 * p[green] + 25 * p[blue] + 128) >> 8) + 16;
  }
};

// The grey view of an input's current pixels; empty for a format without one.
GreyView GreyOf(const AlgInputData& input);

// How far the picture inside `box` (pixels of `from`) moved from `from` to `to`, in whole pixels,
// at most `reach` either way: the shift of least mean absolute difference over a grid of samples
// of the box, found coarse to fine (every shift of a coarse grid over the reach, then steps
// halving down to one pixel, the samples smoothed over about the step), at most about a hundred
// trials whatever the box's size. A shift only wins by being strictly better, so a box without
// detail stays put. (0, 0) when the box moved farther than the reach, when the frames differ in
// size or when the box holds too little of them.
Vec2 EstimateShift(const GreyView& from, const GreyView& to, const Rect& box, int reach);

}  // namespace bellis::algorithm
