// Head scaling and torso, hip and leg reshaping (mesh group 0) of the body-shape engine, and the
// circle scaling that the chest shares.

#include <algorithm>
#include <cmath>

#include "vision/body/body_shape_engine.h"

namespace bellis::algorithm {
namespace {

// Strengths per unit of parameter.
constexpr double kHeadStrength = -0.03;
constexpr double kTorsoStrength = -0.05;
constexpr double kLegWidthStrength = -0.05;
constexpr double kLegLengthStrength = 0.06;
// Factor limits.
constexpr double kWaistMin = 0.75;
constexpr double kWaistMax = 1.25;
constexpr double kLegMin = 0.5;
constexpr double kLegMax = 1.5;
// The moved circle and the fixed ring, in radii, and the diagonal directions.
constexpr float kCircleFactor = 1.65f;
constexpr float kAnchorFactor = 2.2f;
constexpr Vec2 kDiagonals[] = {{0.866025f, 0.5f}, {0.5f, 0.866025f}};
constexpr int kWholeFrameGrid = 20;
constexpr int kPatchGrid = 5;
constexpr int kHeadLatticeHalf = 2;
constexpr int kSamplesPerSide = 10;

}  // namespace

// Head and torso points are gathered in one pair of lists and feed a single whole-frame warp.
// kBodyFullBody adds to each of the other parameters: 1 alone gives a head factor of 0.97, waist
// and leg width 0.95, and leg length 1.06.
void BodyShapeEngine::DeformHeadAndTorso(const std::array<float, kBodyShapeParamSlots>& params) {
  const double p0 = params[kBodyFullBody];
  const float n = static_cast<float>(kHeadStrength * (p0 + params[kBodySmallHead]));
  const float a = static_cast<float>(kTorsoStrength * p0);
  const float b = static_cast<float>(kLegWidthStrength * (p0 + params[kBodyThinLeg]));
  const float c = static_cast<float>(kLegLengthStrength * (p0 + params[kBodyLongLeg]));

  Points sources;
  Points targets;
  if (head_.IsPresent() && n != 0) {
    ScaleCirclePoints(sources, targets, head_.Centre(), head_.r, 1 + n);
    previous_head_ = head_;
  } else {
    previous_head_ = {};
  }
  if (torso_.IsPresent() && (a != 0 || b != 0 || c != 0)) {
    ReshapeTorso(sources, targets, a, b, c);
    previous_torso_ = torso_;
  } else {
    previous_torso_ = {};
  }
  // With n == 0 the points can only come from the torso. Pinning the head keeps the whole-frame
  // warp from bending a head whose size is not to change.
  if (n == 0 && !sources.empty() && head_.r > 0) {
    PinHeadLattice(sources, targets, head_.Centre(), kHeadLatticeHalf, head_.r);
  }
  if (!sources.empty()) {
    BuildWarpGrid(sources, targets, kWholeFrameGrid, kWholeFrameGrid, {0, 0}, {width_, height_});
  }
}

// Points at 1.65 radii move to factor times that distance while a ring at 2.2 radii stays put,
// both at every 30 degrees. Radius 100 and factor 0.97 take 165 to 160.05, with the ring at 220.
// The factor must stay below 4 / 3, where the moved circle would reach the ring.
void BodyShapeEngine::ScaleCirclePoints(Points& sources, Points& targets, Vec2 centre, float radius,
                                        float factor) const {
  const float cx = centre.x;
  const float cy = centre.y;
  const float d = kCircleFactor * radius;
  const float l = d * factor;
  const float e = kAnchorFactor * radius;
  const auto move = [&](Vec2 from, Vec2 to) {
    sources.push_back(from);
    targets.push_back(to);
  };
  const auto hold = [&](Vec2 at) { move(at, at); };
  const auto inside = [&](Vec2 p) { return p.x >= 0 && p.x < width_ && p.y >= 0 && p.y < height_; };

  move({cx, cy - d}, {cx, cy - l});
  move({cx, cy + d}, {cx, cy + l});
  move({cx - d, cy}, {cx - l, cy});
  move({cx + d, cy}, {cx + l, cy});
  // Ring points outside the frame are dropped, while the moved circle is added whole.
  if (cy - e >= 0) hold({cx, cy - e});
  if (cy + e < height_) hold({cx, cy + e});
  if (cx - e >= 0) hold({cx - e, cy});
  if (cx + e < width_) hold({cx + e, cy});
  for (const Vec2& u : kDiagonals) {
    move({cx - u.x * d, cy - u.y * d}, {cx - u.x * l, cy - u.y * l});
    move({cx + u.x * d, cy - u.y * d}, {cx + u.x * l, cy - u.y * l});
    move({cx - u.x * d, cy + u.y * d}, {cx - u.x * l, cy + u.y * l});
    move({cx + u.x * d, cy + u.y * d}, {cx + u.x * l, cy + u.y * l});
    for (const Vec2 p : {Vec2{cx - u.x * e, cy - u.y * e}, Vec2{cx + u.x * e, cy - u.y * e},
                         Vec2{cx - u.x * e, cy + u.y * e}, Vec2{cx + u.x * e, cy + u.y * e}}) {
      if (inside(p)) hold(p);
    }
  }
}

void BodyShapeEngine::ScaleCircleMesh(Vec2 centre, float radius, float factor) {
  Points sources;
  Points targets;
  ScaleCirclePoints(sources, targets, centre, radius, factor);
  const float e = kAnchorFactor * radius;
  // The box reaches 1 beyond the ring on each side: radius 20 gives e = 44 and a box 90 wide.
  BuildWarpGrid(sources, targets, kPatchGrid, kPatchGrid, {centre.x - e - 1, centre.y - e - 1},
                {2 * e + 2, 2 * e + 2});
}

// Adds 25 points for n = 2, each its own target, over the square around the head circle. n must
// not be 0.
void BodyShapeEngine::PinHeadLattice(Points& sources, Points& targets, Vec2 centre, int n,
                                     float radius) const {
  for (int i = -n; i <= n; ++i) {
    for (int j = -n; j <= n; ++j) {
      const Vec2 p{centre.x - i * radius / n, centre.y - j * radius / n};
      sources.push_back(p);
      targets.push_back(p);
    }
  }
}

void BodyShapeEngine::ReshapeTorso(Points& sources, Points& targets, float a, float b,
                                   float c) const {
  const BodyRegions& r = regions_;
  if (torso_.x <= 0 || torso_.r <= 0 || r.centre_x == 0 || height_ <= 0) return;
  // The limits cap large parameters: kBodyFullBody = 6 would give a waist factor of 0.7 and gets
  // 0.75.
  const float waist = static_cast<float>(std::clamp(1.0 + a, kWaistMin, kWaistMax));
  const float leg_width = static_cast<float>(std::clamp(1.0 + b, kLegMin, kLegMax));
  const float leg_length = static_cast<float>(std::clamp(1.0 + c, kLegMin, kLegMax));
  // The longer side gets about ten samples: 720 by 1280 gives a step of 128.
  const int step = static_cast<int>(std::max(width_, height_) / kSamplesPerSide);
  // A frame too small to sample is left alone.
  if (step <= 0) return;
  const float s = static_cast<float>(step);
  const float cx = r.centre_x;

  for (int yi = 0; yi < height_; yi += step) {
    const float y = static_cast<float>(yi);
    float f;
    float target_y = y;
    // With top 300, waist_y 500 and a waist factor of 0.95, row 400 gets f = 0.975. Torso rows are
    // sampled even when the factor is 1; their points then map to themselves and hold the torso
    // while the legs change.
    if (y >= r.top && y <= r.waist_y) {
      // Upper torso: from 1 at the top down to the waist factor.
      f = r.waist_y > r.top ? 1 - (y - r.top) * (1 - waist) / (r.waist_y - r.top) : 1.0f;
    } else if (y > r.waist_y && y <= r.bottom) {
      f = waist;
    } else if (y > r.bottom && r.bottom > 0) {
      f = leg_width;
      // Legs lengthen away from r.bottom: with bottom 600 and factor 1.06, row 800 goes to 812.
      target_y = r.bottom + (y - r.bottom) * leg_length;
    } else {
      continue;
    }
    for (int xi = 0; xi < width_; xi += step) {
      const float x = static_cast<float>(xi);
      const auto add = [&](float target_x) {
        sources.push_back({x, y});
        targets.push_back({target_x, target_y});
      };
      // The left half.
      if (x >= r.left && x <= cx) {
        add(cx + f * (x - cx));
      } else if (x >= r.outer_left && x < r.left) {
        // The outer strip absorbs the change: it is fixed at outer_left and meets the inner part
        // at left. With outer_left 210, left 260, cx 360 and f = 0.95, left goes to 265 and 235 to
        // 237.5. This branch implies left > outer_left, so the divisor is positive.
        add(r.outer_left +
            (x - r.outer_left) * (cx - r.outer_left - f * (cx - r.left)) / (r.left - r.outer_left));
      } else if (x > r.outer_left - 2 * s && x < r.outer_left) {
        // At most two columns beyond the strip are held, which keeps the background beside the
        // body in place.
        add(x);
      }
      // The right half.
      if (x >= cx && x <= r.right) {
        add(cx + f * (x - cx));
      } else if (x > r.right && x <= r.outer_right) {
        add(r.outer_right + (x - r.outer_right) * (r.outer_right - cx - f * (r.right - cx)) /
                                (r.outer_right - r.right));
      } else if (x > r.outer_right && x < r.outer_right + 2 * s) {
        add(x);
      }
    }
  }
}

}  // namespace bellis::algorithm
