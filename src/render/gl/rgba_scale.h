// Bilinear scaling of 8-bit four-channel pictures in memory, sampled where GL samples a texture
// that is drawn over a larger viewport: the centre of each pixel drawn, mapped into the picture,
// between its four nearest texels, clamped to the edge. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace avcore {

struct RgbaPicture {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  bool last_row_first = false;  // Read from its last row up, as if turned over.
};

// Scales `from` into `to` (`width` x `height`, rows packed), each channel weighed in 256ths.
// `rows` holds scratch space between calls.
void ScaleRgba(const RgbaPicture& from, uint8_t* to, int width, int height,
               std::vector<uint16_t>& rows);

}  // namespace avcore
