// Four float lanes, the unit of every vector kernel of the compute tables (vec8_avx.h adds eight
// lanes for the element-wise and depthwise kernels, whose lanes never meet). The kernel bodies are
// templates over a vector type with this interface; the portable type here and the SSE2 type of
// vec4_sse2.h give bit-identical results, lane by lane, because each operation rounds once.
//
// min(a, b) is a < b ? a : b and max(a, b) is a > b ? a : b, lane by lane: with a NaN in either
// operand the second one is the result, as the SSE instructions do. Kernels that must keep or drop
// NaN choose the operand order for it.
#pragma once

#include <cstring>

namespace Tavro::simd {

struct PortableVec4 {
  static constexpr int kLanes = 4;
  float lane[4];

  static PortableVec4 load(const float* p) {
    PortableVec4 r;
    std::memcpy(r.lane, p, sizeof r.lane);
    return r;
  }
  static PortableVec4 splat(float x) { return {{x, x, x, x}}; }
  static PortableVec4 zero() { return splat(0.0f); }
  void store(float* p) const { std::memcpy(p, lane, sizeof lane); }
  template <int kLane>
  PortableVec4 broadcast() const {
    return splat(lane[kLane]);
  }

  friend PortableVec4 operator+(PortableVec4 a, PortableVec4 b) {
    return {{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1], a.lane[2] + b.lane[2],
             a.lane[3] + b.lane[3]}};
  }
  friend PortableVec4 operator-(PortableVec4 a, PortableVec4 b) {
    return {{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1], a.lane[2] - b.lane[2],
             a.lane[3] - b.lane[3]}};
  }
  friend PortableVec4 operator*(PortableVec4 a, PortableVec4 b) {
    return {{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1], a.lane[2] * b.lane[2],
             a.lane[3] * b.lane[3]}};
  }
  friend PortableVec4 operator/(PortableVec4 a, PortableVec4 b) {
    return {{a.lane[0] / b.lane[0], a.lane[1] / b.lane[1], a.lane[2] / b.lane[2],
             a.lane[3] / b.lane[3]}};
  }
  friend PortableVec4 min(PortableVec4 a, PortableVec4 b) {
    PortableVec4 r;
    for (int i = 0; i < 4; ++i) r.lane[i] = a.lane[i] < b.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  friend PortableVec4 max(PortableVec4 a, PortableVec4 b) {
    PortableVec4 r;
    for (int i = 0; i < 4; ++i) r.lane[i] = a.lane[i] > b.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  // Lanes where `mask` is below zero take `a`, the others `b`; NaN is never below zero.
  friend PortableVec4 selectNegative(PortableVec4 mask, PortableVec4 a, PortableVec4 b) {
    PortableVec4 r;
    for (int i = 0; i < 4; ++i) r.lane[i] = mask.lane[i] < 0.0f ? a.lane[i] : b.lane[i];
    return r;
  }
  // Rows a, b, c, d become the columns: afterwards a holds the old lanes 0 of a, b, c, d, and so
  // on.
  friend void transpose4(PortableVec4& a, PortableVec4& b, PortableVec4& c, PortableVec4& d) {
    PortableVec4* rows[4] = {&a, &b, &c, &d};
    float m[4][4];
    for (int i = 0; i < 4; ++i) rows[i]->store(m[i]);
    for (int i = 0; i < 4; ++i) *rows[i] = {{m[0][i], m[1][i], m[2][i], m[3][i]}};
  }
  // Lanes where x <= y take `a`, the others `b`; a NaN in x or y takes `b`.
  friend PortableVec4 selectAtMost(PortableVec4 x, PortableVec4 y, PortableVec4 a, PortableVec4 b) {
    PortableVec4 r;
    for (int i = 0; i < 4; ++i) r.lane[i] = x.lane[i] <= y.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
};

}  // namespace Tavro::simd
