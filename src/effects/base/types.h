// Small value types of the effects engine: sizes, rectangles, vectors, the 4 x 4 matrix and the
// pixel formats. Matrices are column-major, as GL takes them. Plain values: any thread.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace bellis {

// A picture or texture size. The third word is a spare that comparisons ignore.
struct SSize {
  int width = 0;
  int height = 0;
  int third = 0;

  bool operator==(const SSize& other) const {
    return width == other.width && height == other.height;
  }
  bool IsEmpty() const { return width <= 0 || height <= 0; }
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  bool operator==(const Rect&) const = default;
};

struct Vec2 {
  float x = 0;
  float y = 0;

  bool operator==(const Vec2&) const = default;
  static float Distance(const Vec2& a, const Vec2& b);
};

struct Vec3 {
  Vec3() = default;
  Vec3(float x_value, float y_value, float z_value) : x(x_value), y(y_value), z(z_value) {}

  float x = 0;
  float y = 0;
  float z = 0;

  bool operator==(const Vec3&) const = default;
};

struct Vec4 {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 0;

  bool operator==(const Vec4&) const = default;
};

// 16 floats, column-major: element (row r, column c) is m[c * 4 + r], the translation is in
// elements 12 to 14. Identity when made.
struct Mat4 {
  std::array<float, 16> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  static Mat4 Identity() { return {}; }
  static Mat4 Translation(const Vec3& t);
  static Mat4 Scale(const Vec3& s);
  // Rotation by `radians` about `axis` (normalised here; a zero axis gives the identity).
  static Mat4 Rotation(const Vec3& axis, float radians);
  // Rotation about x, then y, then z, by those angles in radians.
  static Mat4 FromEulerAngles(float x, float y, float z);
  // GL's orthographic projection of the box (left..right, bottom..top, near..far).
  static Mat4 Ortho(float left, float right, float bottom, float top, float near, float far);

  float& at(int row, int column) { return m[column * 4 + row]; }
  float at(int row, int column) const { return m[column * 4 + row]; }

  Mat4 operator*(const Mat4& other) const;
  Vec4 operator*(const Vec4& v) const;
  bool operator==(const Mat4&) const = default;
};

// Rotates `point` about `pivot` by `radians`, counter-clockwise in a y-up frame.
Vec2 RotatePoint(const Vec2& point, const Vec2& pivot, float radians);

// The engine's pixel formats; the numbers are shared with the algorithm inputs, where the
// application's raw bytes arrive as RGBA 29, two-plane 4:2:0 30 and BGRA 2.
enum class PixelFormat : uint8_t {
  kUnknown = 0,
  kBgra8 = 2,   // Four bytes a pixel: B, G, R, A.
  kRgb8 = 4,    // Three bytes a pixel: R, G, B.
  kR8 = 5,      // One byte a pixel: grey, a mask or a Y, U or V plane.
  kRg8 = 6,     // Two bytes a pixel: an interleaved chroma plane.
  kI420 = 28,   // Three planes: Y, then U and V at half width and height.
  kRgba8 = 29,  // Four bytes a pixel: R, G, B, A.
  kNv12 = 30,   // Two planes: Y, then interleaved U and V at half width and height.
  kNv21 = 31,   // The same with V before U.
};

// Bytes a pixel of the first plane; 0 for kUnknown.
int BytesPerPixel(PixelFormat format);

// An owning array that knows its length, for per-face tables that travel in results.
template <class T>
class UniqueDataPtr {
 public:
  UniqueDataPtr() = default;
  explicit UniqueDataPtr(size_t count) { Resize(count); }

  // Replaces the contents with `count` default-made elements (identity matrices for Mat4).
  void Resize(size_t count) {
    data_ = count > 0 ? std::make_unique<T[]>(count) : nullptr;
    count_ = count;
  }
  size_t size() const { return count_; }
  T* data() const { return data_.get(); }
  T& operator[](size_t i) const { return data_[i]; }
  T* begin() const { return data_.get(); }
  T* end() const { return data_.get() + count_; }

 private:
  size_t count_ = 0;
  std::unique_ptr<T[]> data_;
};

}  // namespace bellis
