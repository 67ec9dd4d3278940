// Full-range BT.601 I420 into RGBA in memory, as the renderer's "pI420" program draws it: for views
// that hand a picture on as a texture and can spare drawing it. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace avcore {

// The three planes of a `width` x `height` picture, even in both, with their strides in bytes.
struct PlanarPicture {
  const uint8_t* planes[3];
  int strides[3];
  int width;
  int height;
};

// Writes `width` x `height` RGBA pixels, packed, alpha 255, top row first, or bottom row first
// with `bottom_row_first`. The chroma of each pixel is that of the four nearest chroma samples
// weighed 9:3:3:1, the edges held, as a linear read of a half-size plane at the pixel's centre
// gives it, and the matrix is the program's, so that the result is the drawing's within its
// rounding. `rgba` must hold width * height * 4 bytes. `scratch` is kept between calls.
void PlanarToRgba(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                  std::vector<int32_t>& scratch);

}  // namespace avcore
