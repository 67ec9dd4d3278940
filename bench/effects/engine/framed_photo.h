// A photograph set into a frame of the benchmarks' size, as a camera before a person would give it.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "nexo/effects/bellis_engine.h"
#include "support/photographs.h"

namespace bellis {

// `photo` at the middle of a grey frame of `width` x `height`, in BGRA, in full-range NV12 or in
// video-range I420 (BT.601, each chroma sample from the top left pixel of its block).
inline BXPixelBufferRef Framed(const nexo::test::Photograph& photo, uint32_t format, int width,
                               int height) {
  BXPixelBufferRef buffer = BXPixelBuffer::create(format, width, height);
  const int left = (width - photo.width) / 2, top = (height - photo.height) / 2;
  const auto rgb = [&](int x, int y, int c) -> double {
    const int px = x - left, py = y - top;
    const bool inside = px >= 0 && py >= 0 && px < photo.width && py < photo.height;
    return inside ? photo.rgb[(static_cast<size_t>(py) * photo.width + px) * 3 + c] : 120;
  };
  const auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
  const bool i420 = format == BXPixelFormatI420;
  // Video range's 219 levels of luma and 224 of chroma from 16 on.
  const double luma_scale = i420 ? 219.0 / 255 : 1.0, chroma_scale = i420 ? 224.0 / 255 : 1.0;
  const double black = i420 ? 16.0 : 0.0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->data() + static_cast<size_t>(y) * buffer->stride();
    for (int x = 0; x < width; ++x) {
      const double r = rgb(x, y, 0), g = rgb(x, y, 1), b = rgb(x, y, 2);
      if (format == BXPixelFormatBGRA) {
        row[x * 4 + 0] = byte(b), row[x * 4 + 1] = byte(g), row[x * 4 + 2] = byte(r);
        row[x * 4 + 3] = 255;
        continue;
      }
      const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
      row[x] = byte(black + luma * luma_scale);
      if (y % 2 != 0 || x % 2 != 0) continue;
      const uint8_t u = byte(128 + (b - luma) * 0.564 * chroma_scale);
      const uint8_t v = byte(128 + (r - luma) * 0.713 * chroma_scale);
      if (i420) {
        buffer->data(1)[static_cast<size_t>(y / 2) * buffer->stride(1) + x / 2] = u;
        buffer->data(2)[static_cast<size_t>(y / 2) * buffer->stride(2) + x / 2] = v;
        continue;
      }
      uint8_t* chroma = buffer->data(1) + static_cast<size_t>(y / 2) * buffer->stride(1);
      chroma[x] = u;
      chroma[x + 1] = v;
    }
  }
  return buffer;
}

}  // namespace bellis
