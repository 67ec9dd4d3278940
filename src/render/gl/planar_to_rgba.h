// Full-range BT.601 I420 or NV12 into RGBA in memory, as the renderer's programs draw them
// ("pI420", and "pNV21Full" with its rounder matrix): for views that hand a picture on as a texture
// and can spare drawing it. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace avcore {

// The luma, U and V planes of a `width` x `height` picture, even in both, with their strides in
// bytes. Where U and V lie in pairs, as in NV12, the U and V planes are the pair's first and second
// byte, a step of 2 apart, and the picture is converted as NV12 is drawn.
struct PlanarPicture {
  const uint8_t* planes[3];
  int strides[3];
  int width;
  int height;
  int chroma_step = 1;  // Bytes from one chroma sample to the next of its plane: 1 or 2.
};

// Writes `width` x `height` RGBA pixels, packed, alpha 255, top row first, or bottom row first
// with `bottom_row_first`. The chroma of each pixel is that of the four nearest chroma samples
// weighed 9:3:3:1, the edges held, as a linear read of a half-size plane at the pixel's centre
// gives it, and the matrix is the program's, so that the result is the drawing's within its
// rounding. `rgba` must hold width * height * 4 bytes. `scratch` is kept between calls.
void PlanarToRgba(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                  std::vector<int32_t>& scratch);

}  // namespace avcore
