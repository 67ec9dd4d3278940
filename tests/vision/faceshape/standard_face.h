// A standard face for the face-shape tests: 106 landmarks drawn in face units (the nose bridge
// near the origin, y downwards, about one unit from temple to temple), placed into render pixels
// by a similarity, and a TFaceInfos view over any number of such faces.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "effects/base/types.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm::test {

// Builds synthetic faces for tests and serves them through the face-result interface. The landmark
// table comes from a few arcs and short loops that between them fill each index once. PlacedFace
// runs that table through a Placement and derives the bounding rect and roll, so points, rect and
// pose agree. FaceView then takes over a list of such faces and flattens them once, in its
// constructor; its getters only read what was stored there.
inline std::vector<Vec2> StandardFaceUnits() {
  std::vector<Vec2> p(kLandmarkCount);
  const auto arc = [&p](int first, int count, float cx, float cy, float rx, float ry, float from,
                        float to) {
    for (int i = 0; i < count; ++i) {
      // A single point sits at `from`, which also keeps the division away from zero.
      const float a = count == 1 ? from : from + (to - from) * i / (count - 1);
      p[first + i] = {cx + rx * std::cos(a), cy + ry * std::sin(a)};
    }
  };
  const float pi = 3.14159265f;
  // Angles fall from pi to 0, so the points run left to right through the bottom: i = 16 gives pi
  // / 2, hence (0, 0.45).
  arc(0, 33, 0, -0.05f, 0.42f, 0.5f, pi, 0);  // contour, chin at 16
  arc(33, 5, -0.18f, -0.16f, 0.1f, 0.03f, pi, 2 * pi);
  arc(38, 5, 0.18f, -0.16f, 0.1f, 0.03f, pi, 2 * pi);
  // Falling angles run these right to left, opposite to the arcs at 33 and 38.
  arc(64, 4, -0.18f, -0.14f, 0.09f, 0.015f, 1.8f * pi, 1.1f * pi);
  arc(68, 4, 0.18f, -0.14f, 0.09f, 0.015f, 1.9f * pi, 1.2f * pi);
  for (int i = 0; i < 4; ++i) p[43 + i] = {0, -0.1f + 0.06f * i};
  for (int i = 0; i < 5; ++i) p[47 + i] = {-0.07f + 0.035f * i, 0.1f};
  const Vec2 wings[6] = {{-0.04f, -0.02f}, {0.04f, -0.02f}, {-0.06f, 0.07f},
                         {0.06f, 0.07f},   {-0.08f, 0.09f}, {0.08f, 0.09f}};
  for (int i = 0; i < 6; ++i) p[78 + i] = wings[i];
  for (int side = 0; side < 2; ++side) {
    const float cx = side == 0 ? -0.17f : 0.17f;
    const int e = 52 + 6 * side;
    p[e] = {cx - 0.08f, -0.08f};
    p[e + 1] = {cx - 0.04f, -0.1f};
    p[e + 2] = {cx + 0.04f, -0.1f};
    p[e + 3] = {cx + 0.08f, -0.08f};
    p[e + 4] = {cx + 0.04f, -0.06f};
    p[e + 5] = {cx - 0.04f, -0.06f};
    const int m = 72 + 3 * side;
    p[m] = {cx, -0.105f};
    p[m + 1] = {cx, -0.055f};
    p[m + 2] = {cx, -0.08f};
    p[104 + side] = {cx, -0.08f};
  }
  arc(84, 7, 0, 0.24f, 0.12f, 0.05f, pi, 2 * pi);
  // Starts and ends 30 degrees inside the corners, which 84 and 90 already hold.
  arc(91, 5, 0, 0.24f, 0.12f, 0.05f, pi / 6, 5 * pi / 6);
  arc(96, 5, 0, 0.24f, 0.08f, 0.015f, pi, 2 * pi);
  arc(101, 3, 0, 0.24f, 0.08f, 0.015f, pi / 4, 3 * pi / 4);
  return p;
}

// Face units to pixels: rotated by `roll`, scaled by `side`, moved to `centre`.
struct Placement {
  Vec2 centre{320, 240};
  float side = 200;
  float roll = 0;

  // Rotates before scaling and moving, so the face turns about its own origin. With y downwards a
  // positive roll is clockwise on screen: at roll pi / 2 the chin (0, 0.45) lands at (230, 240) by
  // default.
  Vec2 operator()(Vec2 u) const {
    const float c = std::cos(roll);
    const float s = std::sin(roll);
    return {centre.x + side * (c * u.x - s * u.y), centre.y + side * (s * u.x + c * u.y)};
  }
};

// One face as the detector reports it.
struct ScriptedFace {
  std::vector<Vec2> points;  // 106, render pixels
  Vec3 pose;                 // (yaw, pitch, roll)
  Rect rect;
  float value = 1.0f;  // every landmark's value, unless `values` holds 106
  std::vector<float> values;
};

inline ScriptedFace PlacedFace(const Placement& where, Vec3 pose = {}) {
  ScriptedFace face;
  for (const Vec2& u : StandardFaceUnits()) face.points.push_back(where(u));
  float x1 = 1e9f, y1 = 1e9f, x2 = -1e9f, y2 = -1e9f;
  for (const Vec2& p : face.points) {
    x1 = std::min(x1, p.x);
    y1 = std::min(y1, p.y);
    x2 = std::max(x2, p.x);
    y2 = std::max(y2, p.y);
  }
  // Position and size, not two corners: the default placement gives about {236, 202, 168, 128}.
  face.rect = {x1, y1, x2 - x1, y2 - y1};
  face.pose = pose;
  // The placement's roll replaces any the caller put in `pose`, so the reported angle matches the
  // drawn points.
  face.pose.z = where.roll;
  return face;
}

class FaceView : public TFaceInfos {
 public:
  FaceView(AlgEngine* owner, std::vector<ScriptedFace> faces, SSize render = {640, 480})
      : faces_(std::move(faces)) {
    engine = owner;
    frame = render;
    // Reads the member, since the parameter has been moved from.
    for (const ScriptedFace& f : faces_) {
      std::vector<float> xy;
      // Landmark k ends up at floats 2k and 2k + 1.
      for (const Vec2& p : f.points) xy.insert(xy.end(), {p.x, p.y});
      points_.push_back(std::move(xy));
      // A `values` of any other size is ignored in favour of the single `value`.
      values_.push_back(f.values.size() == kLandmarkCount
                            ? f.values
                            : std::vector<float>(kLandmarkCount, f.value));
    }
  }
  // Here and below, `i` is not checked and must be less than GetFaceCount().
  Rect GetFaceRect(int i, bool) const override { return faces_[i].rect; }
  const float* GetLandmarks(int i) const override { return points_[i].data(); }
  const float* GetLandmarkValues(int i) const override { return values_[i].data(); }
  const float* GetFirstExtensionPoints(int) const override { return nullptr; }
  const float* GetSecondExtensionPoints(int) const override { return nullptr; }
  const float* GetLastTwoPoints(int) const override { return nullptr; }
  Vec3 GetEulerAngles(int i) const override { return faces_[i].pose; }
  int GetFaceCount() const override { return static_cast<int>(faces_.size()); }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  std::vector<ScriptedFace> faces_;
  // Not changed after construction, so the pointers handed out last as long as the view.
  std::vector<std::vector<float>> points_;
  std::vector<std::vector<float>> values_;
};

}  // namespace bellis::algorithm::test
