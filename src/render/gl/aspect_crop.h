#pragma once

#include <cmath>

#include "render/gl/matrix4.h"

namespace avcore {

// Extends the texture transform `source` so that the picture, of `source_aspect` before that
// transform, fills a view of `view_aspect` undistorted. `alignment` places the window that is left:
// 0 at the start, 0.5 in the middle.
inline Matrix4 CropToAspect(Matrix4 source, float source_aspect, float view_aspect,
                            float alignment) {
  const Vec3 corner = source.TransformPoint({source_aspect, 1, 0});
  const float aspect = std::abs(corner.x / corner.y);
  const float width = view_aspect < aspect ? view_aspect / aspect : 1;
  const float height = view_aspect < aspect ? 1 : aspect / view_aspect;
  return source.Translate((1 - width) * alignment, (1 - height) * alignment, 0)
      .Scale(width, height, 1);
}

}  // namespace avcore
