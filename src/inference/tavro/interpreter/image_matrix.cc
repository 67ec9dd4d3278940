/*
 * Stores nine row-major floats with a cached set of kind bits, and uses those bits to choose how
 * much arithmetic mapping and inversion do. The setters either record the kind at once or mark it
 * unknown, and kind() then works it out on the next request. mapXY, mapPoints and invert go
 * through kind() before reading the values, so code that writes mValues must also update mFlags,
 * or they may take a path that ignores some coefficients.
 */
#include "inference/tavro/interpreter/image_matrix.h"

#include <bit>
#include <cstring>

namespace Tavro::CV {
namespace {

// Sign-magnitude bits turned into two's complement, so that -0 compares equal to 0.
int32_t asComparable(float value) {
  // The test is exact, with no tolerance: -0 has only the sign bit set and becomes 0, while a tiny
  // value such as 1e-30 still counts as non-zero.
  const int32_t bits = std::bit_cast<int32_t>(value);
  return bits < 0 ? -(bits & 0x7fffffff) : bits;
}
bool isZero(float value) { return asComparable(value) == 0; }

// Covers translate, scale, affine and perspective. It leaves out kRectStaysRect, so an identity,
// whose flags are 0x10, masks to 0.
constexpr int32_t kLowKinds = 0x0f;

}  // namespace

void Matrix::reset() {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(mValues, identity, sizeof(mValues));
  mFlags = kRectStaysRect;
}

void Matrix::setScale(float sx, float sy) {
  if (sx == 1.0f && sy == 1.0f) {
    reset();
    return;
  }
  const float scale[9] = {sx, 0, 0, 0, sy, 0, 0, 0, 1};
  std::memcpy(mValues, scale, sizeof(mValues));
  mFlags = kScale | kRectStaysRect;
}

void Matrix::setAll(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
                    float m8) {
  const float values[9] = {m0, m1, m2, m3, m4, m5, m6, m7, m8};
  std::memcpy(mValues, values, sizeof(mValues));
  mFlags = kUnknown;
}

int32_t Matrix::kind() const {
  // The computed flags replace the whole word, which also clears kUnknown, so the scan runs once
  // per setAll.
  if (mFlags & kUnknown) mFlags = computeKindFlags();
  return mFlags;
}

int32_t Matrix::computeKindFlags() const {
  const float* m = mValues;
  // Perspective reports all four low bits without looking further, so callers must test
  // kPerspective before trusting a lower bit to describe the matrix.
  if (!isZero(m[6]) || !isZero(m[7]) || m[8] != 1.0f) return kLowKinds;
  int32_t flags = 0;
  if (!isZero(m[2]) || !isZero(m[5])) flags |= kTranslate;
  if (!isZero(m[1]) || !isZero(m[3])) {
    // Skew also sets kScale, so no path mistakes it for a plain translation. A quarter turn has a
    // zero diagonal and both skews non-zero, giving 0x16 without translation.
    flags |= kAffine | kScale;
    if (isZero(m[0]) && isZero(m[4]) && !isZero(m[1]) && !isZero(m[3])) flags |= kRectStaysRect;
  } else {
    if (m[0] != 1.0f || m[4] != 1.0f) flags |= kScale;
    if (!isZero(m[0]) && !isZero(m[4])) flags |= kRectStaysRect;
  }
  return flags;
}

bool Matrix::invert(Matrix* out) const {
  const int32_t flags = kind();
  const float* m = mValues;
  if ((flags & kLowKinds) == 0) {
    if (out != nullptr) out->reset();
    return true;
  }
  if ((flags & (kAffine | kPerspective)) == 0) {
    if (out == nullptr) return m[0] != 0.0f && m[4] != 0.0f;
    if (flags & kScale) {
      if (m[0] == 0.0f || m[4] == 0.0f) return false;
      const float sx = 1.0f / m[0];
      const float sy = 1.0f / m[4];
      // Solves x' = sx * x + tx for x. Scale 2 with offset 10 gives 0.5 and -5, so 3 maps to 16
      // and back to 3. The arguments are evaluated before setAll stores them, so `out` may be this
      // matrix.
      out->setAll(sx, 0, -m[2] / m[0], 0, sy, -m[5] / m[4], 0, 0, 1);
      out->mFlags = (flags & kLowKinds) | kRectStaysRect;
      return true;
    }
    const float tx = -m[2];
    const float ty = -m[5];
    out->setAll(1, 0, tx, 0, 1, ty, 0, 0, 1);
    out->mFlags = (isZero(tx) && isZero(ty)) ? kRectStaysRect : (kTranslate | kRectStaysRect);
    return true;
  }

  const bool perspective = (flags & kPerspective) != 0;
  double determinant;
  if (perspective) {
    determinant = static_cast<double>(m[0]) *
                      (static_cast<double>(m[4]) * m[8] - static_cast<double>(m[5]) * m[7]) +
                  static_cast<double>(m[1]) *
                      (static_cast<double>(m[5]) * m[6] - static_cast<double>(m[3]) * m[8]) +
                  static_cast<double>(m[2]) *
                      (static_cast<double>(m[3]) * m[7] - static_cast<double>(m[4]) * m[6]);
  } else {
    determinant = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
  }
  const double scale = 1.0 / determinant;
  if (scale == 0.0) return false;
  if (out == nullptr) return true;

  float r[9];
  if (perspective) {
    // The transposed cofactors; multiplied by 1 / determinant they form the inverse.
    const float cross[9] = {
        m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
        m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
        m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    for (int i = 0; i < 9; ++i) r[i] = static_cast<float>(cross[i] * scale);
  } else {
    r[0] = static_cast<float>(m[4] * scale);
    r[1] = static_cast<float>(-m[1] * scale);
    r[2] = static_cast<float>(
        (static_cast<double>(m[1]) * m[5] - static_cast<double>(m[2]) * m[4]) * scale);
    r[3] = static_cast<float>(-m[3] * scale);
    r[4] = static_cast<float>(m[0] * scale);
    r[5] = static_cast<float>(
        (static_cast<double>(m[2]) * m[3] - static_cast<double>(m[0]) * m[5]) * scale);
    r[6] = 0.0f;
    r[7] = 0.0f;
    r[8] = 1.0f;
  }
  // The result is built in r first because `out` may be this matrix, whose values are read until
  // here.
  std::memcpy(out->mValues, r, sizeof(r));
  out->mFlags = flags;
  return true;
}

Point Matrix::mapXY(float x, float y) const {
  const int32_t kinds = kind() & kLowKinds;
  const float* m = mValues;
  if (kinds == 0) return {x, y};
  if (kinds == kTranslate) return {x + m[2], y + m[5]};
  if (kinds == kScale) return {x * m[0], y * m[4]};
  if (kinds == (kScale | kTranslate)) return {x * m[0] + m[2], y * m[4] + m[5]};
  if ((kinds & kPerspective) == 0) {
    return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  }
  const float w = m[6] * x + m[7] * y + m[8];
  // A point with w equal to 0 has no finite image and maps to (0, 0) instead of dividing by zero.
  const float factor = w != 0.0f ? 1.0f / w : 0.0f;
  return {(m[0] * x + m[1] * y + m[2]) * factor, (m[3] * x + m[4] * y + m[5]) * factor};
}

void Matrix::mapPoints(Point* destination, const Point* source, int count) const {
  const int32_t kinds = kind() & kLowKinds;
  const float* m = mValues;
  if (kinds == 0) {
    if (destination != source && count > 0)
      std::memmove(destination, source, sizeof(Point) * count);
    return;
  }
  for (int i = 0; i < count; ++i) {
    // Both coordinates are read before the write, which lets the loop run in place.
    const float x = source[i].x;
    const float y = source[i].y;
    if (kinds == kTranslate) {
      destination[i] = {x + m[2], y + m[5]};
    } else if ((kinds & (kAffine | kPerspective)) == 0) {
      // Serves scale with or without translation; for a pure scale the added offsets are zero.
      destination[i] = {x * m[0] + m[2], y * m[4] + m[5]};
    } else if ((kinds & kPerspective) == 0) {
      destination[i] = {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
    } else {
      const float w = m[6] * x + m[7] * y + m[8];
      const float factor = w != 0.0f ? 1.0f / w : 0.0f;
      destination[i] = {(m[0] * x + m[1] * y + m[2]) * factor,
                        (m[3] * x + m[4] * y + m[5]) * factor};
    }
  }
}

}  // namespace Tavro::CV
