/*
 * Geometry helpers, matrix builders and the byte count of each pixel format. The builders start
 * from the identity and overwrite only the elements they need. Matrices multiply column vectors,
 * so the right factor of a product acts first.
 */
#include "effects/base/types.h"

#include <cmath>

namespace bellis {

float Vec2::Distance(const Vec2& a, const Vec2& b) { return std::hypot(a.x - b.x, a.y - b.y); }

Mat4 Mat4::Translation(const Vec3& t) {
  Mat4 result;
  result.m[12] = t.x;
  result.m[13] = t.y;
  result.m[14] = t.z;
  return result;
}

Mat4 Mat4::Scale(const Vec3& s) {
  Mat4 result;
  result.m[0] = s.x;
  result.m[5] = s.y;
  result.m[10] = s.z;
  return result;
}

// Axis-angle formula. For a quarter turn about z, c is 0 and s is 1, so element (1, 0) is 1 and
// (0, 1) is -1: x turns to y.
Mat4 Mat4::Rotation(const Vec3& axis, float radians) {
  const float length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  if (length == 0) return {};
  const float x = axis.x / length;
  const float y = axis.y / length;
  const float z = axis.z / length;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  const float t = 1 - c;
  Mat4 r;
  r.at(0, 0) = t * x * x + c;
  r.at(0, 1) = t * x * y - s * z;
  r.at(0, 2) = t * x * z + s * y;
  r.at(1, 0) = t * x * y + s * z;
  r.at(1, 1) = t * y * y + c;
  r.at(1, 2) = t * y * z - s * x;
  r.at(2, 0) = t * x * z - s * y;
  r.at(2, 1) = t * y * z + s * x;
  r.at(2, 2) = t * z * z + c;
  return r;
}

Mat4 Mat4::FromEulerAngles(float x, float y, float z) {
  return Rotation({0, 0, 1}, z) * Rotation({0, 1, 0}, y) * Rotation({1, 0, 0}, x);
}

// Left 0 and right 200 give a scale of 0.01 and an offset of -1, so 200 lands on 1. The ends of a
// range must differ, as their difference is a divisor. The z scale is negative: z = -near lands on
// -1.
Mat4 Mat4::Ortho(float left, float right, float bottom, float top, float near, float far) {
  Mat4 r;
  r.at(0, 0) = 2 / (right - left);
  r.at(1, 1) = 2 / (top - bottom);
  r.at(2, 2) = -2 / (far - near);
  r.at(0, 3) = -(right + left) / (right - left);
  r.at(1, 3) = -(top + bottom) / (top - bottom);
  r.at(2, 3) = -(far + near) / (far - near);
  return r;
}

Mat4 Mat4::operator*(const Mat4& other) const {
  Mat4 r;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += at(row, k) * other.at(k, column);
      r.at(row, column) = sum;
    }
  }
  return r;
}

// A w of 1 adds the translation; a w of 0 leaves it out, as for directions.
Vec4 Mat4::operator*(const Vec4& v) const {
  auto row = [&](int r) {
    return at(r, 0) * v.x + at(r, 1) * v.y + at(r, 2) * v.z + at(r, 3) * v.w;
  };
  return {row(0), row(1), row(2), row(3)};
}

Vec2 RotatePoint(const Vec2& point, const Vec2& pivot, float radians) {
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  const float dx = point.x - pivot.x;
  const float dy = point.y - pivot.y;
  // Turning (2, 1) about (1, 1) by a quarter: dx 1 and dy 0 give (1, 2).
  return {pivot.x + dx * c - dy * s, pivot.y + dx * s + dy * c};
}

int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kRgba8:
    case PixelFormat::kBgra8:
      return 4;
    case PixelFormat::kRgb8:
      return 3;
    case PixelFormat::kRg8:
      return 2;
    case PixelFormat::kR8:
    case PixelFormat::kI420:
    case PixelFormat::kNv12:
    case PixelFormat::kNv21:
      return 1;
    case PixelFormat::kUnknown:
      return 0;
  }
  // Reached by a number that no enumerator has.
  return 0;
}

}  // namespace bellis
