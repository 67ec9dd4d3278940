#pragma once

#include "render/gl/glxx_utils.h"

namespace avcore {

struct PixelSize {
  bool operator==(const PixelSize&) const = default;
  bool empty() const { return width <= 0 || height <= 0; }
  float aspect() const { return static_cast<float>(width) / static_cast<float>(height); }

  int width = 0;
  int height = 0;
};

// How a picture goes into a preview of another aspect. Any other value stretches it.
enum class CanvasDisplayMode { kStretch = 0, kFit = 1, kFill = 2 };

// Where the composed picture lies in the preview and in a snapshot. With kFill it overhangs them.
struct CanvasLayout {
  // A snapshot shows what the preview shows, at the output's width; while the size of the display
  // is unknown, it shows the whole output.
  static CanvasLayout Compute(PixelSize display, PixelSize output, CanvasDisplayMode mode);

  Viewport preview_rect;
  PixelSize snapshot_size;
  Viewport snapshot_rect;
};

}  // namespace avcore
