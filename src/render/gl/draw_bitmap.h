#pragma once

#include <cstdint>
#include <memory>

#include "render/gl/glxx_utils.h"

namespace avcore {

// A picture with the bytes R, G, B, A, top row first, its colours premultiplied by alpha.
struct DrawBitmap {
  TextureImage image() const { return {pixels.get(), GL_RGBA, width, height, stride}; }

  std::shared_ptr<const uint8_t> pixels;
  int width = 0;
  int stride = 0;  // Pixels.
  int height = 0;
};

}  // namespace avcore
