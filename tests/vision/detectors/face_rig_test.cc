/*
 * Checks the face rig matrices against formulas written out again from the same landmarks.
 * ComputeFaceRigMatrices fills entries 0 to 6 of one face's array, while ComputeFaceRigKinds
 * writes one matrix per requested kind at a face's index, with its own scaling. The tests split a
 * matrix into its translation column (Anchor) and the rest (Linear), so that position and rotation
 * with scale are checked apart. They go from an upright face to a turned one, then to the centre
 * flag and the per-kind form.
 */
#include "vision/detectors/face_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "scripted_faces.h"

namespace bellis::algorithm {
namespace {

std::vector<Vec2> Landmarks() {
  const aai_face_record face = test::MakeFace();
  std::vector<Vec2> points(106);
  for (int i = 0; i < 106; ++i) points[i] = {face.points_106[2 * i], face.points_106[2 * i + 1]};
  return points;
}

Vec2 Mid(const Vec2& a, const Vec2& b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
float Dist(const Vec2& a, const Vec2& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The translation sits in column 3, of which a 2D anchor needs only x and y.
Vec2 Anchor(const Mat4& m) { return {m.at(0, 3), m.at(1, 3)}; }

void ExpectNear(const Mat4& actual, const Mat4& expected, float tolerance = 1e-4f) {
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "element " << i;
}

// Also requires z to be 0: anchors stay in the picture plane.
void ExpectAnchor(const Mat4& m, const Vec2& expected) {
  EXPECT_NEAR(m.at(0, 3), expected.x, 1e-4f);
  EXPECT_NEAR(m.at(1, 3), expected.y, 1e-4f);
  EXPECT_NEAR(m.at(2, 3), 0.0f, 1e-6f);
}

// Clears the translation and keeps rotation and scale, so these can be compared without knowing
// the anchor.
Mat4 Linear(const Mat4& m) {
  Mat4 r = m;
  r.at(0, 3) = r.at(1, 3) = r.at(2, 3) = 0;
  return r;
}

TEST(FaceRig, UprightFaceAnchorsAndSizesFollowTheLandmarks) {
  const std::vector<Vec2> p = Landmarks();
  std::vector<Mat4> m(kFaceMatrixCount);
  ComputeFaceRigMatrices(p, m, false, {0, 0, 0});

  // The forehead: above each brow corner along the brow line's normal.
  const Vec2 d{p[105].x - p[104].x, p[105].y - p[104].y};
  const float len = std::hypot(d.x, d.y);
  // The brow direction turned a quarter and brought to unit length, so t1 * a below is a distance
  // in pixels.
  const Vec2 n{-d.y / len, d.x / len};
  const float a = Dist(p[87], Mid(p[104], p[105]));
  // The factor stays between 0.7 and 1.1. A distance of 0.6a gives 0.2 + 0.7 = 0.9; one of 1.5a
  // gives 0.5, which is cut to 0.4, hence 1.1.
  const float t1 = std::clamp(Dist(p[0], p[52]) / a / 3, 0.0f, 0.4f) + 0.7f;
  const float t2 = std::clamp(Dist(p[32], p[61]) / a / 3, 0.0f, 0.4f) + 0.7f;
  const Vec2 p109{p[52].x + t1 * a * n.x, p[52].y + t1 * a * n.y};
  const Vec2 p111{p[61].x + t2 * a * n.x, p[61].y + t2 * a * n.y};
  const Vec2 p112 = Mid(p[4], p[82]);
  const Vec2 p113 = Mid(p[28], p[83]);
  // Sizes are half a span between two points. Entries 5 and 6 first widen it by 2.8, so a span of
  // 10 gives a scale of 14.
  const struct {
    int entry;
    Vec2 anchor;
    float size;
  } cases[] = {
      {0, Mid(p111, p109), Dist(p111, p109) / 2},
      {1, {p[43].x, (p[61].y + p[52].y) / 2}, Dist(p[61], p[52]) / 2},
      {2, {p[46].x, (p[46].y + p[49].y) / 2}, Dist(p[82], p[83]) / 2},
      {3,
       {(p[5].x + p[27].x + p112.x + p113.x) / 4, (p[5].y + p[27].y + p112.y + p113.y) / 4},
       Dist(p[5], p[27]) / 2},
      {4, Mid(p[84], p[90]), Dist(p[84], p[90]) / 2},
      {5, p[16], Dist(p[13], p[19]) * 2.8f / 2},
      {6,
       {Mid(p[8], p[24]).x, Mid(p[8], p[24]).y - 0.8f * Dist(p[8], p[24])},
       Dist(p[8], p[24]) * 2.8f / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ExpectAnchor(m[c.entry], c.anchor);
    // With all angles zero there is no rotation, so the linear part must be a plain uniform scale.
    ExpectNear(Linear(m[c.entry]), Mat4::Scale({c.size, c.size, c.size}));
  }
}

TEST(FaceRig, TurnedHeadRotatesAndWidensEachEntry) {
  const std::vector<Vec2> p = Landmarks();
  // The yaw of 1.2 is chosen large enough to reach the limits on widening and on the mouth's turn.
  const Vec3 angles(0.2f, 1.2f, 0.4f);
  std::vector<Mat4> m(kFaceMatrixCount);
  ComputeFaceRigMatrices(p, m, false, angles);
  const Mat4 r = Mat4::FromEulerAngles(angles.x, angles.y, angles.z);
  // cos(1.2) is about 0.36, below the floor of 0.5, so k is exactly 2 here. Without the floor the
  // size would grow without bound as the head nears profile.
  const float k = 1 / std::max(0.5f, std::abs(std::cos(angles.y)));
  const auto s = [](float v) { return Mat4::Scale({v, v, v}); };

  // The forehead points do not move with the angles, only the size grows by k.
  std::vector<Mat4> upright(kFaceMatrixCount);
  ComputeFaceRigMatrices(p, upright, false, {0, 0, 0});
  ExpectAnchor(m[0], Anchor(upright[0]));
  // The upright matrix has no rotation, so its element (0, 0) is the bare size.
  ExpectNear(Linear(m[0]), r * s(upright[0].at(0, 0) * k));
  ExpectNear(Linear(m[1]), s(Dist(p[61], p[52]) * k / 2) * r);
  ExpectNear(Linear(m[4]), s(Dist(p[84], p[90]) * k / 2) * r);
  // The mouth turns at most 30 degrees about y, and its size divisor stops at that angle.
  const float turn = 0.5235988f;
  const Mat4 mouth = s(Dist(p[5], p[27]) / std::max(0.58f, std::cos(turn)) / 2) *
                     Mat4::Rotation({0, 1, 0}, turn) * Mat4::Rotation({0, 0, 1}, angles.z);
  ExpectNear(Linear(m[3]), mouth);
  // Entry 5 follows yaw and roll but not pitch, unlike the full rotation r of entries 0, 1 and 4.
  ExpectNear(Linear(m[5]), s(Dist(p[13], p[19]) * k * 2.8f / 2) *
                               Mat4::Rotation({0, 1, 0}, angles.y) *
                               Mat4::Rotation({0, 0, 1}, angles.z));
  // The chin anchor sits below the jaw midpoint along the turned face.
  const Vec2 jaw = Mid(p[8], p[24]);
  const float reach = 0.8f * Dist(p[8], p[24]);
  // At roll 0 this is the upright case, straight along y by reach; a roll swings the same distance
  // around the jaw midpoint.
  ExpectAnchor(m[6], {jaw.x + reach * std::sin(angles.z), jaw.y - reach * std::cos(angles.z)});
  // Entry 6 takes only the roll, and its size is not widened by k.
  ExpectNear(Linear(m[6]), s(Dist(p[8], p[24]) * 2.8f / 2) * Mat4::Rotation({0, 0, 1}, angles.z));
}

TEST(FaceRig, CentreFlagAndUntouchedEntries) {
  const std::vector<Vec2> p = Landmarks();
  Mat4 marker;
  // A value the rig would not produce, so any write past entry 6 shows up.
  marker.m.fill(5);
  std::vector<Mat4> m(kFaceMatrixCount, marker);
  ComputeFaceRigMatrices(p, m, true, {0.1f, 0.2f, 0.3f});
  // The flag swaps which coordinate is averaged: set, x is the mean of the pair and y comes from
  // one point; clear, it is the other way round, as in the upright test.
  ExpectAnchor(m[1], {(p[61].x + p[52].x) / 2, p[43].y});
  ExpectAnchor(m[2], {(p[46].x + p[49].x) / 2, p[46].y});
  for (int i = 7; i < kFaceMatrixCount; ++i) EXPECT_EQ(m[i], marker) << i;

  std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount> kinds;
  // The caller sizes the array of each kind it requests; the call writes to the face's index in
  // it.
  kinds[1].Resize(1);
  std::array<bool, kFaceRigKindCount> requested{};
  requested[1] = true;
  ComputeFaceRigKinds(kinds, 0, p, {0.1f, 0.2f, 0.3f}, requested, true);
  ExpectAnchor(kinds[1][0], {(p[61].x + p[52].x) / 2, p[43].y});
  ComputeFaceRigKinds(kinds, 0, p, {0.1f, 0.2f, 0.3f}, requested, false);
  ExpectAnchor(kinds[1][0], {p[43].x, (p[61].y + p[52].y) / 2});
  // Kind 0 was neither sized nor requested, and must stay empty.
  EXPECT_EQ(kinds[0].size(), 0u);
}

TEST(FaceRig, KindsScaleByFaceWidthAndMirrorTheForeheadAndChin) {
  const std::vector<Vec2> p = Landmarks();
  const Vec3 angles(0.2f, 0.3f, 0.4f);
  std::vector<Mat4> m(kFaceMatrixCount);
  ComputeFaceRigMatrices(p, m, false, angles);
  std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount> kinds;
  std::array<bool, kFaceRigKindCount> requested{};
  for (int k = 0; k < kFaceRigKindCount; ++k) {
    // Room for three faces, though only index 2 is computed, so that writes to a wrong index can
    // be seen.
    kinds[k].Resize(3);
    requested[k] = true;
  }
  ComputeFaceRigKinds(kinds, 2, p, angles, requested, false);

  // A face 440 pixels wide has scale 1, one of 220 has 0.5.
  const float b = Dist(p[0], p[32]) / 440;
  // Yaw widens x and pitch widens y, each damped by 0.8 and with its own floor. The cosines here
  // are about 0.97 and 0.99, so neither floor acts. As x and y differ, the scale must be applied
  // before the rotation.
  const Mat4 s = Mat4::Scale({b / std::max(0.6f, std::abs(std::cos(0.8f * angles.y))),
                              b / std::max(0.8f, std::abs(std::cos(0.8f * angles.x))), 1});
  const Mat4 r = Mat4::FromEulerAngles(angles.x, angles.y, angles.z);
  const auto t = [](const Vec2& v) { return Mat4::Translation({v.x, v.y, 0}); };
  ExpectNear(kinds[2][2], t(Mid(p[46], p[49])) * r * s);
  ExpectNear(kinds[4][2], t(Mid(p[84], p[90])) * r * s);
  ExpectNear(kinds[5][2], t(p[16]) * r * s);
  ExpectNear(kinds[3][2], t(Mid(p[5], p[27])) * Mat4::Rotation({0, 1, 0}, angles.y) *
                              Mat4::Rotation({0, 0, 1}, angles.z) * s);
  // Kind 0 and kind 6 lie on the other side of the same base points as entries 0 and 6.
  const Vec2 forehead = Anchor(kinds[0][2]);
  // Mirrored points add up to twice their midpoint: offsets of +3 and -3 from the middle of p52
  // and p61 cancel, leaving p52 + p61. The chin check below does the same with p8 and p24.
  EXPECT_NEAR(forehead.x + Anchor(m[0]).x, p[52].x + p[61].x, 1e-3f);
  EXPECT_NEAR(forehead.y + Anchor(m[0]).y, p[52].y + p[61].y, 1e-3f);
  const Vec2 chin = Anchor(kinds[6][2]);
  EXPECT_NEAR(chin.x + Anchor(m[6]).x, p[8].x + p[24].x, 1e-3f);
  EXPECT_NEAR(chin.y + Anchor(m[6]).y, p[8].y + p[24].y, 1e-3f);
  ExpectNear(Linear(kinds[6][2]), Mat4::Rotation({0, 0, 1}, angles.z) * s);
  // Other faces' entries are left alone.
  EXPECT_EQ(kinds[2][0], Mat4{});
}

}  // namespace
}  // namespace bellis::algorithm
