#pragma once

// The 3 x 3 transform of the image conversion: it maps destination pixel coordinates to source
// image coordinates. Kind flags, computed lazily, let point mapping and inversion take the
// cheapest path for identity, translation, scale, affine or perspective transforms.
//
// A value type; one thread at a time per matrix (the flags are computed on first use).

#include <cstdint>

namespace Tavro::CV {

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

class Matrix {
 public:
  enum KindFlags : int32_t {
    kTranslate = 0x01,
    kScale = 0x02,
    kAffine = 0x04,  // skew present
    kPerspective = 0x08,
    kRectStaysRect = 0x10,
    kUnknown = 0x80,  // recompute before use
  };

  Matrix() { reset(); }

  // Identity.
  void reset();
  // A pure scale; the identity for (1, 1).
  void setScale(float sx, float sy);
  // Sets all nine values (row-major); the kind is computed on first use.
  void setAll(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
              float m8);

  // The inverse into `out`, which may be null (only the answer is wanted) or this matrix. False,
  // with `out` untouched, when the matrix cannot be inverted.
  bool invert(Matrix* out) const;
  // Maps `count` points; destination and source may be the same array.
  void mapPoints(Point* destination, const Point* source, int count) const;
  Point mapXY(float x, float y) const;

  float get(int index) const { return mValues[index]; }
  int32_t kind() const;

 private:
  int32_t computeKindFlags() const;

  float mValues[9];
  mutable int32_t mFlags = kRectStaysRect;
};

}  // namespace Tavro::CV
