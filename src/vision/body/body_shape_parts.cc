// Neck, waist, chest and arm deformation (mesh groups 1 to 3) of the body-shape engine: small
// patches around each part, held steady from frame to frame.

#include <algorithm>
#include <cmath>

#include "vision/body/body_shape_engine.h"

namespace bellis::algorithm {
namespace {

// Strengths per unit of parameter.
constexpr float kNeckStrength = 0.36f;
constexpr float kWaistStrength = 0.45f;
constexpr float kChestStrength = 0.1f;
constexpr float kArmStrength = 0.1f;
// Neck circles: distance from the head centre in head radii, its direction, and the radius.
constexpr double kNeckDistance = 1.6;
constexpr double kNeckSide = 0.436;
constexpr double kNeckDown = 0.9;
constexpr float kNeckRadius = 0.4f;
// Neck hysteresis, in head radii.
constexpr float kNeckNear = 0.12f;
constexpr float kNeckFar = 0.24f;
constexpr float kNeckRadiusChange = 0.06f;
// Waist and chest circles and their hysteresis, in body scales.
constexpr float kWaistRadius = 0.333333f;
constexpr float kWaistSide = 0.5f;
constexpr float kChestRadius = 0.06f;
constexpr float kPartNear = 0.08f;
constexpr float kPartFar = 0.16f;
constexpr float kPartRadiusChange = 0.06f;
// Arm-band hysteresis, in body scales.
constexpr float kBandNear = 0.16f;
constexpr float kBandFar = 0.32f;
constexpr float kBandWidthChange = 0.12f;
// The local push: lattice half size, spread and push length.
constexpr int kLatticeHalf = 2;
constexpr float kSpread = 0.5f;
constexpr double kPushLength = 0.55;
constexpr double kPushEpsilon = 1e-7;
// Bands: their grid, the minimum step and the border kept clear.
constexpr int kBandGrid = 5;
constexpr int kBandMinStep = 7;

float Length(Vec2 v) { return std::hypot(v.x, v.y); }

}  // namespace

// A positive neck, waist or arm parameter reaches its method negated, while the chest keeps its
// sign. The size test protects the indexed joint reads here and in the part methods, since a
// key-point list that is too short leaves current_ empty.
void BodyShapeEngine::DeformParts(const std::array<float, kBodyShapeParamSlots>& params) {
  if (current_.size() != kBodyPointCount) return;
  if (params[kBodyLongNeck] != 0) DeformNeck(-params[kBodyLongNeck]);
  // Missing joints are stored as {0, 0}. The neck is done before this test because it needs no
  // hips; the other parts are left alone when both hips are missing.
  if (current_[kJointRightHip].x == 0 && current_[kJointLeftHip].x == 0) return;
  if (params[kBodyThinWaist] != 0) DeformWaist(-params[kBodyThinWaist]);
  if (params[kBodyEnhanceBreast] != 0) DeformChest(params[kBodyEnhanceBreast]);
  if (params[kBodyThinArm] != 0) DeformArms(-params[kBodyThinArm]);
}

// Places a circle on each side below the head centre and pushes its contents sideways. With
// head_.r = 100 the centres lie 69.76 to either side and 144 down, with radius 40. Parameter 1
// arrives as x = -1, so s = -0.36 and the warp factor 0.64 draws both sides inward.
void BodyShapeEngine::DeformNeck(float x) {
  const float s = kNeckStrength * x;
  neck_ = {};
  const float r = head_.r;
  if (s == 0 || r <= 0 || current_[kJointNeck].x <= 0) return;
  const double along = kNeckDistance * r;
  const float y = static_cast<float>(head_.y + along * kNeckDown);
  if (Has(kJointRightShoulder)) {
    neck_[0] = {static_cast<float>(head_.x - along * kNeckSide), y, kNeckRadius * r};
  }
  if (Has(kJointLeftShoulder)) {
    neck_[1] = {static_cast<float>(head_.x + along * kNeckSide), y, kNeckRadius * r};
  }
  const Vec2 directions[2] = {{-1, 0}, {1, 0}};
  for (int side = 0; side < 2; ++side) {
    BodyCircle& circle = neck_[side];
    BodyCircle& previous = previous_neck_[side];
    if (!circle.IsPresent()) {
      previous = {};
      continue;
    }
    HoldCircle(circle, previous, kNeckNear * r, kNeckFar * r, kNeckRadiusChange * r);
    LocalWarpLattice(circle.Centre(), directions[side], kLatticeHalf, circle.r, 1 + s, kSpread);
    // The held circle is stored, not the measured one, so slow drift adds up against it until it
    // crosses the near limit.
    previous = circle;
  }
}

// Chooses between the old circle, an average and the new circle. With near = 12, far = 24 and
// radius_change = 6, a centre 10 away brings back the old circle whole, radius included; one 20
// away whose radius changed by 2 gives the average; one 30 away keeps the new circle.
void BodyShapeEngine::HoldCircle(BodyCircle& circle, const BodyCircle& previous, float near,
                                 float far, float radius_change) const {
  if (!previous.IsPresent()) return;
  const float d = Vec2::Distance(circle.Centre(), previous.Centre());
  if (d < near) {
    circle = previous;
  } else if (d < far && std::abs(circle.r - previous.r) < radius_change) {
    circle = {(circle.x + previous.x) / 2, (circle.y + previous.y) / 2,
              (circle.r + previous.r) / 2};
  }
  if (circle.x > 0 && circle.r == 0) circle.r = previous.r;
}

void BodyShapeEngine::DeformWaist(float x) {
  const float s = kWaistStrength * x;
  waist_ = {};
  const float big_r = torso_.r;
  const BodyRegions& r = regions_;
  if (s == 0 || big_r <= 0 || r.top <= 0 || r.bottom <= 0) return;
  const float radius = kWaistRadius * big_r;
  // Two thirds of the way down from top to bottom: 300 and 600 give 500. With torso_.r = 150 the
  // circles sit 75 off the middle with radius 50, so they do not overlap.
  const float y = (2 * r.bottom + r.top) / 3;
  const Vec2& rs = current_[kJointRightShoulder];
  const Vec2& ls = current_[kJointLeftShoulder];
  // A missing joint has y = 0, so this drops the side when its shoulder or its hip is missing, as
  // well as when the shoulder is not above the hip.
  if (rs.y < current_[kJointRightHip].y && rs.y > 0) {
    waist_[0] = {torso_.x - kWaistSide * big_r, y, radius};
  }
  if (ls.y < current_[kJointLeftHip].y && ls.y > 0) {
    waist_[1] = {torso_.x + kWaistSide * big_r, y, radius};
  }
  const Vec2 directions[2] = {{-1, 0}, {1, 0}};
  for (int side = 0; side < 2; ++side) {
    BodyCircle& circle = waist_[side];
    if (!circle.IsPresent()) {
      previous_waist_[side] = {};
      continue;
    }
    HoldCircle(circle, previous_waist_[side], kPartNear * body_scale_, kPartFar * body_scale_,
               kPartRadiusChange * body_scale_);
    LocalWarpLattice(circle.Centre(), directions[side], kLatticeHalf, circle.r, 1 + s, kSpread);
    previous_waist_[side] = circle;
  }
}

void BodyShapeEngine::DeformChest(float x) {
  const float s = kChestStrength * x;
  chest_ = {};
  if (s == 0) return;
  const float radius = kChestRadius * (regions_.right - regions_.left);
  const Vec2& neck = current_[kJointNeck];
  const int shoulders[2] = {kJointRightShoulder, kJointLeftShoulder};
  const int hips[2] = {kJointRightHip, kJointLeftHip};
  for (int side = 0; side < 2; ++side) {
    const Vec2& shoulder = current_[shoulders[side]];
    const Vec2& hip = current_[hips[side]];
    // The centre weighs the three joints equally in x, but in y the hip counts only a quarter,
    // which keeps the circle high: neck 200, shoulder 210 and hip 600 give 303.75. The tests on y
    // also reject missing joints.
    if (neck.y < hip.y && neck.y > 0 && hip.y > shoulder.y && shoulder.y > 0) {
      chest_[side] = {(neck.x + shoulder.x + hip.x) / 3,
                      0.25f * hip.y + 0.375f * (neck.y + shoulder.y), radius};
    }
  }
  for (int side = 0; side < 2; ++side) {
    BodyCircle& circle = chest_[side];
    if (!circle.IsPresent()) {
      previous_chest_[side] = {};
      continue;
    }
    HoldCircle(circle, previous_chest_[side], kPartNear * body_scale_, kPartFar * body_scale_,
               kPartRadiusChange * body_scale_);
    ScaleCircleMesh(circle.Centre(), circle.r, 1 + s);
    previous_chest_[side] = circle;
  }
}

// Keeps the previous band whole or accepts the new one; unlike HoldCircle it does not average. The
// larger of the two edge shifts decides. With body_scale_ = 200, a shift under 32 keeps the old
// band, and one under 64 does so if the width changed by less than 24.
void BodyShapeEngine::PlaceBand(ArmBand& band, const ArmBand& previous,
                                bool previous_present) const {
  const float scale = body_scale_;
  if (previous_present) {
    const float d = std::max(Vec2::Distance(band.outer, previous.outer),
                             Vec2::Distance(band.mirrored, previous.mirrored));
    const float width = band.inner.x - band.mirrored.x;
    const float previous_width = previous.inner.x - previous.mirrored.x;
    if (d < kBandNear * scale ||
        (d < kBandFar * scale && std::abs(width - previous_width) < kBandWidthChange * scale)) {
      band = previous;
    }
  } else if (previous.mirrored.x > 0) {
    // Here the previous outer edge lay at or beyond the frame's edge, so only the mirrored edge,
    // the one toward the body, is compared.
    if (Vec2::Distance(band.mirrored, previous.mirrored) < kBandNear * scale) band = previous;
  }
}

void BodyShapeEngine::DeformArms(float x) {
  right_arm_.clear();
  left_arm_.clear();
  const float s = kArmStrength * x;
  if (s == 0) return;
  // Missing joints leave no gap: without a shoulder, entry 0 is the elbow and entry 1 the wrist.
  // The code below reads those two entries, hence its size tests.
  for (int k : {kJointRightShoulder, kJointRightElbow, kJointRightWrist}) {
    if (Has(k)) right_arm_.push_back(current_[k]);
  }
  for (int k : {kJointLeftShoulder, kJointLeftElbow, kJointLeftWrist}) {
    if (Has(k)) left_arm_.push_back(current_[k]);
  }
  const BodyRegions& r = regions_;
  const bool band_rows = r.top > 0 && r.bottom > 0 && r.bottom < height_ - 1;
  // How much of the factor an arm gets: the more vertical its upper arm, the more. A degenerate
  // upper arm (both points at one place) gets none.
  const auto steepness = [](const Points& arm) {
    const float length = Length({arm[0].x - arm[1].x, arm[0].y - arm[1].y});
    return length > 0 ? std::abs(arm[0].y - arm[1].y) / length : 0.0f;
  };

  // The mirrored line is outer_left reflected about left: 100 and 140 give 180. It must stay short
  // of the torso centre.
  if (right_arm_.size() >= 2 && band_rows && r.left > r.outer_left &&
      torso_.x > 2 * r.left - r.outer_left) {
    // When the second arm point is above r.top, the rows shift up by the region's height. WarpBand
    // gets only the x values and spans the whole frame height, so the rows matter to PlaceBand,
    // where a raised arm counts as a shift that can release the old band.
    const float g = right_arm_[1].y < r.top ? r.top - r.bottom : 0.0f;
    right_band_.outer = {r.outer_left, r.top + g};
    right_band_.inner = {r.left, r.bottom + g};
    right_band_.mirrored = {2 * r.left - r.outer_left, r.bottom + g};
    const ArmBand& previous = previous_right_band_;
    PlaceBand(right_band_, previous, previous.outer.x > 0 && previous.mirrored.x > 0);
    // For parameter 1, s is -0.1; an upper arm with offsets 30 and 40 has steepness 0.8, so f is
    // 1.08 here and 0.92 on the left. The signs differ because WarpBand applies f from the
    // smallest x, which is the outer line here and the mirrored line there. Both move the inner
    // line toward the torso.
    const float f = 1 - s * steepness(right_arm_);
    WarpBand({right_band_.outer.x, 0}, {right_band_.inner.x, height_ - 1},
             {right_band_.mirrored.x, height_ - 1}, f);
    previous_right_band_ = right_band_;
  } else {
    previous_right_band_ = {};
  }

  if (left_arm_.size() >= 2 && band_rows && torso_.x < 2 * r.right - r.outer_right) {
    const float g = left_arm_[1].y < r.top ? r.top - r.bottom : 0.0f;
    left_band_.mirrored = {2 * r.right - r.outer_right, r.top + g};
    left_band_.inner = {r.right, r.bottom + g};
    left_band_.outer = {r.outer_right, r.bottom + g};
    const ArmBand& previous = previous_left_band_;
    PlaceBand(left_band_, previous, previous.mirrored.x > 0 && previous.outer.x < width_);
    const float f = 1 + s * steepness(left_arm_);
    WarpBand({left_band_.mirrored.x, 0}, {left_band_.inner.x, height_ - 1},
             {left_band_.outer.x, height_ - 1}, f);
    previous_left_band_ = left_band_;
  } else {
    previous_left_band_ = {};
  }
}

// Moves the line x = h to a + f * (h - a) while a and b stay put; y does not change. With a = 100,
// h = 140, b = 180 and f = 1.1, h goes to 144 and k = 36 / 40 = 0.9, so both formulas agree at h
// and the warp does not tear there.
void BodyShapeEngine::WarpBand(Vec2 a_point, Vec2 h_point, Vec2 b_point, float f) {
  const float a = a_point.x;
  const float h = h_point.x;
  const float b = b_point.x;
  const float y0 = a_point.y;
  const float y2 = b_point.y;
  const int sx = static_cast<int>((b - a) / kBandGrid);
  const int sy = static_cast<int>((y2 - y0) / kBandGrid);
  // The strict order a < h < b keeps the division by b - h valid. The step limit refuses bands
  // narrower than 40, as 39 / 5 truncates to 7, and rules out a step of 0, with which the loops
  // would not end.
  if (!(a > 1 && b < width_ - 2 && a < h && h < b) || sx <= kBandMinStep || sy <= kBandMinStep) {
    return;
  }
  const float k = (b - ((1 - f) * a + f * h)) / (b - h);
  Points sources;
  Points targets;
  for (int u = 0; u < b - a; u += sx) {
    for (int w = 0; w < y2 - y0; w += sy) {
      const float fu = static_cast<float>(u);
      const Vec2 source{a + fu, y0 + static_cast<float>(w)};
      const float tx = fu <= h - a ? a + f * fu : b - (b - fu - a) * k;
      sources.push_back(source);
      targets.push_back({tx, source.y});
    }
  }
  BuildWarpGrid(sources, targets, kBandGrid, kBandGrid, {a, y0}, {b - a + 1, y2 - y0 + 1});
}

// Shifts the inner nodes of a square lattice, 5 by 5 for n = 2, along direction when c > 1 and
// against it when c < 1, with strength |c - 1|. n must be above 0 because node offsets are divided
// by it.
void BodyShapeEngine::LocalWarpLattice(Vec2 centre, Vec2 direction, int n, float r, float c,
                                       float spread) {
  const float big_r = static_cast<float>(2.0 * r * spread);
  const Vec2 m{static_cast<float>(direction.x * (r * spread * kPushLength)),
               static_cast<float>(direction.y * (r * spread * kPushLength))};
  const float k = std::abs(c - 1);
  // The push is worked out for c < 1. For c > 1 source and target are both reflected through the
  // centre, which reverses the shift while the symmetric lattice still covers the same square.
  const bool mirrored = c > 1;
  const auto mirror = [&](Vec2 p) { return Vec2{2 * centre.x - p.x, 2 * centre.y - p.y}; };
  // The share of the push left at offset d from the centre along one axis.
  const auto push = [&](double mv, double d, double falloff) {
    // With r = 40 and spread 0.5, big_r is 40 and the push length 11. At the centre rho = 1600 /
    // 1721 = 0.93, so the push is 9.5, of which a strength of 0.36 leaves 3.4. An axis on which
    // direction is 0 gets no push.
    const double r2 = static_cast<double>(big_r) * big_r;
    const float rho = static_cast<float>((r2 - d * d) / (mv * mv + r2 + kPushEpsilon - d * d));
    return static_cast<float>(mv * rho * rho * falloff);
  };

  Points sources;
  Points targets;
  for (int i = -n; i <= n; ++i) {
    for (int j = -n; j <= n; ++j) {
      const Vec2 p{centre.x - i * r / n, centre.y - j * r / n};
      const Vec2 source = mirrored ? mirror(p) : p;
      Vec2 target = source;
      // Border nodes stay fixed, so the patch joins the picture around it without a step.
      if (std::abs(i) != n && std::abs(j) != n) {
        const float dx = p.x - centre.x;
        const float dy = p.y - centre.y;
        const float l = Length({dx, dy});
        if (l < big_r) {
          const double falloff = 1 - l / big_r;
          const Vec2 moved{p.x - push(m.x, dx, falloff), p.y - push(m.y, dy, falloff)};
          const Vec2 blend{(1 - k) * p.x + k * moved.x, (1 - k) * p.y + k * moved.y};
          target = mirrored ? mirror(blend) : blend;
        }
      }
      sources.push_back(source);
      targets.push_back(target);
    }
  }
  const int side = 2 * n + 1;
  if (sources.size() >= 2) AppendLatticeMesh(sources, targets, side, side);
}

}  // namespace bellis::algorithm
