// A projection for the subtree of the node that carries it, with the area it covers. GL thread.

#pragma once

#include "effects/base/ref.h"
#include "effects/base/types.h"

namespace bellis {

class Camera : public Ref {
 public:
  // Orthographic projection of the bounds with near plane -10000 and far plane 10000; the
  // viewport becomes (left, bottom, right - left, top - bottom).
  void SetOrtho(float left, float right, float bottom, float top);
  // The projection becomes diag(s.x, s.y, s.z, 1) times the old one.
  void ApplyScale(const Vec3& s);

  Rect viewport;
  Mat4 projection;
};

}  // namespace bellis
