/*
 * Turns 106 face landmarks and three head angles into placement matrices, each moving to an anchor
 * on the face, then rotating and scaling. ComputeFaceRigMatrices fills seven matrices, with a
 * uniform scale measured for each anchor; ComputeFaceRigKinds fills one face's entry of the
 * requested kinds, with one scale taken from the face width. Both get the forehead from
 * MeasureBrows, on opposite sides of the brow line, and keep nothing between calls.
 */
#include "vision/detectors/face_rig.h"

#include <algorithm>
#include <cmath>

namespace bellis::algorithm {
namespace {

constexpr float kMaxTurn = 0.5235988f;  // 30 degrees: the mouth anchor turns no further.

Vec2 Add(const Vec2& a, const Vec2& b) { return {a.x + b.x, a.y + b.y}; }
Vec2 Sub(const Vec2& a, const Vec2& b) { return {a.x - b.x, a.y - b.y}; }
Vec2 Times(float s, const Vec2& a) { return {s * a.x, s * a.y}; }
Vec2 Mid(const Vec2& a, const Vec2& b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// The unit vector along v; zero for a zero vector.
Vec2 Unit(const Vec2& v) {
  const float length = std::sqrt(v.x * v.x + v.y * v.y);
  // Landmarks that coincide would divide by zero here; with a zero normal the forehead anchors
  // simply stay on landmarks 52 and 61.
  if (length == 0) return {};
  return {v.x / length, v.y / length};
}

// std::clamp without its precondition on NaN inputs: a NaN stays NaN.
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

Mat4 T(const Vec2& p) { return Mat4::Translation({p.x, p.y, 0}); }
Mat4 S(float v) { return Mat4::Scale({v, v, v}); }
Mat4 Ry(float a) { return Mat4::Rotation({0, 1, 0}, a); }
Mat4 Rz(float a) { return Mat4::Rotation({0, 0, 1}, a); }

// The frame across the brows shared by both routines: the unit normal of the line from landmark
// 104 to 105, the midpoint of that line and its distance A to the nose bridge (landmark 87), and
// how far above the brow corners the forehead anchors sit, in units of A.
struct BrowFrame {
  Vec2 normal;
  Vec2 middle;
  float reach = 0;
  float left = 0;
  float right = 0;
};

BrowFrame MeasureBrows(std::span<const Vec2> p, bool upward) {
  const Vec2 d = Sub(p[105], p[104]);
  BrowFrame frame;
  // For a brow line along +x, d = (1, 0), upward gives (0, 1) and otherwise (0, -1).
  frame.normal = upward ? Unit({-d.y, d.x}) : Unit({d.y, -d.x});
  frame.middle = Mid(p[104], p[105]);
  frame.reach = Vec2::Distance(p[87], frame.middle);
  // Distance 30 with reach 40 gives 0.25, and 60 gives 0.5, held to 0.4; with the 0.7 both callers
  // add, an anchor rises 0.7 to 1.1 reaches.
  frame.left = Clamp(Vec2::Distance(p[0], p[52]) / frame.reach / 3, 0, 0.4f);
  frame.right = Clamp(Vec2::Distance(p[32], p[61]) / frame.reach / 3, 0, 0.4f);
  return frame;
}

// The anchor of the nose bridge (entry 1, kind 1).
Vec2 BridgeAnchor(std::span<const Vec2> p, bool centred) {
  // With landmarks 52 at (100, 200), 61 at (180, 210) and 43 at (138, 230), centred gives (140,
  // 230), otherwise (138, 205).
  return centred ? Vec2{(p[61].x + p[52].x) / 2, p[43].y} : Vec2{p[43].x, (p[61].y + p[52].y) / 2};
}

}  // namespace

void ComputeFaceRigMatrices(std::span<const Vec2> landmarks, std::span<Mat4> matrices, bool centred,
                            const Vec3& angles) {
  // The 106 landmarks and eight points derived from them (106 to 113).
  std::array<Vec2, 114> p;
  // No size is checked: landmarks must hold at least 106 points, and matrices at least seven
  // entries.
  std::copy_n(landmarks.begin(), 106, p.begin());
  p[106] = Mid(p[98], p[102]);
  p[107] = Mid(p[70], p[40]);
  p[108] = Mid(p[65], p[35]);
  const BrowFrame brows = MeasureBrows(p, true);
  const float t1 = brows.left + 0.7f;
  const float t2 = brows.right + 0.7f;
  p[109] = Add(p[52], Times(t1 * brows.reach, brows.normal));
  p[110] = Add(brows.middle, Times(1.2f * brows.reach, brows.normal));
  p[111] = Add(p[61], Times(t2 * brows.reach, brows.normal));
  p[112] = Mid(p[4], p[82]);
  p[113] = Mid(p[28], p[83]);

  const auto d = [&p](int i, int j) { return Vec2::Distance(p[i], p[j]); };
  const float x = angles.x;
  const float y = angles.y;
  const float z = angles.z;
  const Mat4 r = Mat4::FromEulerAngles(x, y, z);
  // Widths shrink as the face turns about y, so k makes up for it; the floor of 0.5 keeps it at 2
  // or less, even side-on.
  const float k = 1 / std::max(0.5f, std::abs(std::cos(y)));

  matrices[0] = T(Mid(p[111], p[109])) * r * S(d(111, 109) * k / 2);
  matrices[1] = T(BridgeAnchor(p, centred)) * S(d(61, 52) * k / 2) * r;
  const Vec2 tip =
      centred ? Vec2{(p[46].x + p[49].x) / 2, p[46].y} : Vec2{p[46].x, (p[46].y + p[49].y) / 2};
  matrices[2] = T(tip) * S(d(82, 83) * k / 2) * r;
  // Limits only the mouth's turn: y = 0.8 becomes 0.5235988, while k above still follows the full
  // angle.
  const float a = Clamp(y, -kMaxTurn, kMaxTurn);
  const Vec2 mouth = Times(0.25f, Add(Add(p[5], p[27]), Add(p[112], p[113])));
  matrices[3] = T(mouth) * S(d(5, 27) / std::max(0.58f, std::abs(std::cos(a))) / 2) * Ry(a) * Rz(z);
  matrices[4] = T(Mid(p[84], p[90])) * S(d(84, 90) * k / 2) * r;
  matrices[5] = T(p[16]) * S(d(13, 19) * k * 2.8f / 2) * Ry(y) * Rz(z);
  // At z = 0 this moves along -y, opposite to the forehead's upward normal; ComputeFaceRigKinds
  // flips both signs together.
  const Vec2 chin = Add(Mid(p[8], p[24]), Times(0.8f * d(8, 24), {std::sin(z), -std::cos(z)}));
  matrices[6] = T(chin) * S(d(8, 24) * 2.8f / 2) * Rz(z);
}

void ComputeFaceRigKinds(std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount>& kinds, int face,
                         std::span<const Vec2> p, const Vec3& angles,
                         const std::array<bool, kFaceRigKindCount>& requested, bool centred) {
  const float x = angles.x;
  const float y = angles.y;
  const float z = angles.z;
  const float b = Vec2::Distance(p[0], p[32]) / 440;
  // Unlike S, this scale differs by axis, so its place after the rotation in each product matters.
  // The floors limit the widening to 1 / 0.6 in x and 1 / 0.8 in y.
  const Mat4 s = Mat4::Scale({b / std::max(0.6f, std::abs(std::cos(0.8f * y))),
                              b / std::max(0.8f, std::abs(std::cos(0.8f * x))), 1});
  const Mat4 r = Mat4::FromEulerAngles(x, y, z);
  for (int kind = 0; kind < kFaceRigKindCount; ++kind) {
    // The entry of a kind not requested keeps its old value.
    if (!requested[kind]) continue;
    Mat4 m;
    switch (kind) {
      case 0: {
        // The opposite normal to the one of ComputeFaceRigMatrices.
        const BrowFrame brows = MeasureBrows(p, false);
        const Vec2 left = Add(p[52], Times((brows.left + 0.7f) * brows.reach, brows.normal));
        const Vec2 right = Add(p[61], Times((brows.right + 0.7f) * brows.reach, brows.normal));
        m = T(Mid(left, right)) * r * s;
        break;
      }
      case 1:
        m = T(BridgeAnchor(p, centred)) * r * s;
        break;
      case 2:
        m = T(Mid(p[46], p[49])) * r * s;
        break;
      case 3: {
        const float a = Clamp(y, -kMaxTurn, kMaxTurn);
        m = T(Mid(p[5], p[27])) * Ry(a) * Rz(z) * s;
        break;
      }
      case 4:
        m = T(Mid(p[84], p[90])) * r * s;
        break;
      case 5:
        m = T(p[16]) * r * s;
        break;
      case 6: {
        const float side = 0.8f * Vec2::Distance(p[8], p[24]);
        m = T(Add(Mid(p[8], p[24]), Times(side, {-std::sin(z), std::cos(z)}))) * Rz(z) * s;
        break;
      }
    }
    // The caller must have given each requested kind room for index face.
    kinds[kind][static_cast<size_t>(face)] = m;
  }
}

}  // namespace bellis::algorithm
