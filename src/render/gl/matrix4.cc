/*
 * Builds projections and chains transforms on a matrix whose element at a row and column sits at 4
 * * column + row. Translate, Scale and Rotate each make a small matrix and pass it to Multiply,
 * which changes the object in place and returns it for the next call.
 */
#include "render/gl/matrix4.h"

#include <cmath>

namespace avcore {

Matrix4 Matrix4::Perspective(float aspect, float focal, float near, float far) {
  Elements m{};
  m[0] = focal / aspect;
  m[5] = focal;
  m[10] = -(far + near) / (far - near);
  // Maps depth -near to -1 and -far to 1 after the division by w = -z. With near 1 and far 3,
  // m[10] is -2 and m[14] is -3, so z = -3 gives 3 / 3 = 1.
  m[11] = -1;
  m[14] = -2 * far * near / (far - near);
  return Matrix4(m);
}

Matrix4 Matrix4::Ortho(float left, float right, float bottom, float top, float near, float far) {
  Elements m{};
  m[0] = 2 / (right - left);
  m[5] = 2 / (top - bottom);
  m[10] = -2 / (far - near);
  // Shifts the range's middle to 0: left 0 and right 4 give scale 0.5 and offset -1, so 4 lands on
  // 1.
  m[12] = -(right + left) / (right - left);
  m[13] = -(top + bottom) / (top - bottom);
  m[14] = -(far + near) / (far - near);
  m[15] = 1;
  return Matrix4(m);
}

Matrix4& Matrix4::Multiply(const Matrix4& right) {
  // Summed apart from m_, which is still being read, as is `right` when it is this same matrix.
  Elements product{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      for (int k = 0; k < 4; ++k) {
        product[4 * column + row] += m_[4 * k + row] * right.m_[4 * column + k];
      }
    }
  }
  m_ = product;
  return *this;
}

Matrix4& Matrix4::Translate(float x, float y, float z) {
  return Multiply(Matrix4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}));
}

Matrix4& Matrix4::Scale(float x, float y, float z) {
  return Multiply(Matrix4({x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}));
}

Matrix4& Matrix4::Rotate(float radians, Vec3 axis) {
  const float length = std::hypot(axis.x, axis.y, axis.z);
  if (length == 0) return *this;
  const float x = axis.x / length;
  const float y = axis.y / length;
  const float z = axis.z / length;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  const float t = 1 - c;
  // clang-format off
  return Multiply(Matrix4({x * x * t + c,     x * y * t + z * s, x * z * t - y * s, 0,
                           x * y * t - z * s, y * y * t + c,     y * z * t + x * s, 0,
                           x * z * t + y * s, y * z * t - x * s, z * z * t + c,     0,
                           0,                 0,                 0,                 1}));
  // clang-format on
}

Vec3 Matrix4::TransformPoint(Vec3 point) const {
  const auto row = [&](int i) {
    // Elements 12 to 14 feed w here: after Translate(0, 0, 1), the point (2, 2, 1) has w = 2 and
    // becomes (1, 1, 0.5).
    return m_[4 * i] * point.x + m_[4 * i + 1] * point.y + m_[4 * i + 2] * point.z + m_[4 * i + 3];
  };
  const float w = row(3);
  return {row(0) / w, row(1) / w, row(2) / w};
}

}  // namespace avcore
