#include "effects/scene/camera.h"

namespace bellis {

// How far the orthographic projection reaches on either side of the plane z = 0, in scene units.
constexpr float kOrthoDepth = 10000;

void Camera::SetOrtho(float left, float right, float bottom, float top) {
  projection = Mat4::Ortho(left, right, bottom, top, -kOrthoDepth, kOrthoDepth);
  viewport = {left, bottom, right - left, top - bottom};
}

void Camera::ApplyScale(const Vec3& s) { projection = Mat4::Scale(s) * projection; }

}  // namespace bellis
