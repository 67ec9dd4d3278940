// The orientation a camera records in a photograph's Exif block (tag 0x0112), and the turn that
// makes the picture upright, for the picture readers. Values 1 to 8 as the tag defines them: 1
// stored upright, 2 mirrored left to right, 3 turned half round, 4 mirrored top to bottom, 5 and 7
// mirrored along a diagonal, 6 to be turned a quarter clockwise, 8 a quarter anticlockwise. Pure
// functions; any thread.

#pragma once

#include <cstdint>
#include <span>

namespace rtc {

inline constexpr int kExifUpright = 1;

// The orientation in the payload of a JPEG APP1 segment (from "Exif\0\0" on); kExifUpright when
// the segment is no Exif block, holds no orientation, or cannot be read (outside bytes, each
// offset checked).
int ExifOrientation(std::span<const uint8_t> app1);

// Whether the upright picture has its sides swapped (orientations 5 to 8).
constexpr bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Writes the upright form of `from`, `width` x `height` pixels of `bytes_per_pixel` bytes in
// packed rows, into `to`, which holds as many bytes (height x width pixels when SwapsSides).
// An orientation outside 2 to 8 copies the picture as it is.
void TurnUpright(int orientation, const uint8_t* from, int width, int height, int bytes_per_pixel,
                 uint8_t* to);

}  // namespace rtc
