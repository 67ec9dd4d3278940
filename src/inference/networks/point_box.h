#pragma once

// The upright box that holds a set of points (a hand's keypoints, a body's landmarks), in frame
// pixels, for the finders' tests of where someone followed already is. No state; any thread.

#include <algorithm>
#include <cmath>

namespace nexo::networks {

struct PointBox {
  float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;

  bool holds(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// The box of `points`, each with an `x` and a `y`; empty (left above right) when there are none.
template <typename Points>
PointBox boxOf(const Points& points) {
  PointBox box;
  for (const auto& point : points) {
    box.left = std::min(box.left, point.x);
    box.right = std::max(box.right, point.x);
    box.top = std::min(box.top, point.y);
    box.bottom = std::max(box.bottom, point.y);
  }
  return box;
}

// Intersection over union of two boxes; 0 when their union has no area.
inline float boxOverlap(const PointBox& a, const PointBox& b) {
  const float w = std::max(0.0f, std::min(a.right, b.right) - std::max(a.left, b.left));
  const float h = std::max(0.0f, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
  const float inter = w * h;
  const float uni =
      (a.right - a.left) * (a.bottom - a.top) + (b.right - b.left) * (b.bottom - b.top) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

}  // namespace nexo::networks
