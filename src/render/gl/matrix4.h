#pragma once

#include <array>

namespace avcore {

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;

  bool operator==(const Vec3&) const = default;
};

// A 4 x 4 transform in OpenGL's column-major order; the identity when new. Every operation
// multiplies from the right, so the one named last acts first on a point.
class Matrix4 {
 public:
  using Elements = std::array<float, 16>;

  Matrix4() = default;
  explicit Matrix4(const Elements& elements) : m_(elements) {}

  // A quad over [-1, 1] at depth -`focal` fills the viewport.
  static Matrix4 Perspective(float aspect, float focal, float near, float far);
  static Matrix4 Ortho(float left, float right, float bottom, float top, float near, float far);

  void SetIdentity() { *this = Matrix4(); }
  Matrix4& Multiply(const Matrix4& right);
  Matrix4& Translate(float x, float y, float z);
  Matrix4& Scale(float x, float y, float z);
  // Right-handed. An axis of length 0 changes nothing.
  Matrix4& Rotate(float radians, Vec3 axis);

  // Reads the elements row by row, so a rotation acts backwards and a translation only scales the
  // result: good for what a transform does to an aspect ratio, not for placing a point.
  Vec3 TransformPoint(Vec3 point) const;

  const Elements& elements() const { return m_; }

 private:
  Elements m_ = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

}  // namespace avcore
