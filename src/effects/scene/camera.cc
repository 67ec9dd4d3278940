#include "effects/scene/camera.h"

namespace bellis {

void Camera::SetOrtho(float left, float right, float bottom, float top) {
  projection = Mat4::Ortho(left, right, bottom, top, -10000, 10000);
  viewport = {left, bottom, right - left, top - bottom};
}

void Camera::ApplyScale(const Vec3& s) { projection = Mat4::Scale(s) * projection; }

}  // namespace bellis
