#include "vision/body/body_shape_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "body_fixture.h"

namespace bellis::algorithm {
namespace {

using test::Body;
using test::KeyPoints;
using test::kFrameHeight;
using test::kFrameWidth;
using test::StandingBody;
using Params = std::array<float, kBodyShapeParamSlots>;

struct Mesh {
  std::vector<float> positions;
  std::vector<float> texcoords;
  std::vector<uint16_t> indices;
};

Params With(int type, float value) {
  Params params{};
  params[type] = value;
  return params;
}

// One group run of a frame, as the algorithm does it.
Mesh RunGroup(BodyShapeEngine& engine, const Body& body, const Params& params, bool keep_y = true) {
  Mesh mesh;
  engine.LoadKeyPoints(KeyPoints(body), keep_y, kFrameWidth, kFrameHeight);
  engine.BuildGroupMesh(params, mesh.positions, mesh.texcoords, mesh.indices);
  return mesh;
}

// How far a vertex's position lies from where its texture coordinate would put it, in pixels.
Vec2 Displacement(const Mesh& mesh, size_t v, float width = kFrameWidth,
                  float height = kFrameHeight) {
  return {((mesh.positions[2 * v] + 1) / 2 - mesh.texcoords[2 * v]) * width,
          ((mesh.positions[2 * v + 1] + 1) / 2 - mesh.texcoords[2 * v + 1]) * height};
}

TEST(BodyShapeEngine, FramesThatCannotBeShapedSkipAndRestartTheHistory) {
  const struct {
    const char* name;
    std::function<std::vector<int32_t>()> key_points;
  } cases[] = {
      {"no body", [] { return std::vector<int32_t>{0}; }},
      {"two points",
       [] {
         Body body;
         body.Set(kJointNeck, {360, 400}).Set(kJointRightShoulder, {280, 410});
         return KeyPoints(body);
       }},
      {"no shoulder",
       [] { return KeyPoints(StandingBody().Drop(kJointRightShoulder).Drop(kJointLeftShoulder)); }},
      {"neither shoulders nor neck",
       [] { return KeyPoints(StandingBody().Drop(kJointLeftShoulder).Drop(kJointNeck)); }},
      {"shoulders on the frame's last column",
       [] {
         Body body = StandingBody();
         body.Set(kJointRightShoulder, {kFrameWidth - 1, 410})
             .Set(kJointLeftShoulder, {kFrameWidth + 5, 410})
             .Drop(kJointNeck);
         return KeyPoints(body);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyShapeEngine engine;
    RunGroup(engine, StandingBody(), With(kBodyFullBody, 1));
    ASSERT_FALSE(engine.GetPreviousPoints().empty());

    engine.LoadKeyPoints(c.key_points(), true, kFrameWidth, kFrameHeight);
    EXPECT_TRUE(engine.IsSkipped());
    EXPECT_TRUE(engine.GetPreviousPoints().empty());
    EXPECT_TRUE(engine.GetSmoothedPoints().empty());
    // The caller's mesh is left as it was.
    Mesh kept{{1, 2}, {3, 4}, {0, 0, 0}};
    engine.BuildGroupMesh(With(kBodyFullBody, 1), kept.positions, kept.texcoords, kept.indices);
    EXPECT_EQ(kept.positions, (std::vector<float>{1, 2}));
    EXPECT_EQ(kept.indices.size(), 3u);
  }
}

TEST(BodyShapeEngine, BodyScaleIsTheShoulderWidthOrTwiceNeckToShoulder) {
  BodyShapeEngine engine;
  engine.LoadKeyPoints(KeyPoints(StandingBody()), true, kFrameWidth, kFrameHeight);
  EXPECT_FLOAT_EQ(engine.GetBodyScale(), 160.0f);
  engine.LoadKeyPoints(KeyPoints(StandingBody().Drop(kJointRightShoulder)), true, kFrameWidth,
                       kFrameHeight);
  EXPECT_FLOAT_EQ(engine.GetBodyScale(), 2 * std::hypot(80.0f, 10.0f));
  engine.LoadKeyPoints(KeyPoints(StandingBody().Drop(kJointLeftShoulder)), true, kFrameWidth,
                       kFrameHeight);
  EXPECT_FLOAT_EQ(engine.GetBodyScale(), 2 * std::hypot(80.0f, 10.0f));
}

TEST(BodyShapeEngine, AStablePointLostByAStillBodyIsFilledFromItsLastPlace) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), Params{});
  Body moved = StandingBody().Move(2, 1);
  moved.Drop(kJointNose).Drop(kJointRightWrist);
  engine.LoadKeyPoints(KeyPoints(moved), true, kFrameWidth, kFrameHeight);
  engine.TrackPoints();
  ASSERT_FALSE(engine.IsSkipped());
  // The nose follows the body's mean motion; the wrist is not a stable point.
  EXPECT_EQ(engine.GetValid()[kJointNose], 1);
  EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[kJointNose].x, 362);
  EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[kJointNose].y, 301);
  EXPECT_EQ(engine.GetValid()[kJointRightWrist], 0);

  // A body that moved by a quarter of its scale is not still: nothing is filled.
  Body fast = StandingBody().Move(40, 0);
  fast.Drop(kJointNose);
  engine.LoadKeyPoints(KeyPoints(fast), true, kFrameWidth, kFrameHeight);
  engine.TrackPoints();
  EXPECT_EQ(engine.GetValid()[kJointNose], 0);
}

TEST(BodyShapeEngine, JitterIsHeldStillWhileTheSmoothedPointsCreepTowardIt) {
  BodyShapeEngine engine;
  const Body still = StandingBody();
  RunGroup(engine, still, Params{});
  // Each stable point one pixel off in its own direction; the offsets cancel out.
  const int stable[] = {0, 1, 2, 5, 8, 11, 14, 15, 16, 17};
  const Vec2 offsets[] = {{1, 0},  {-1, 0}, {0, 1},  {0, -1}, {1, 0},
                          {-1, 0}, {0, 1},  {0, -1}, {1, 0},  {-1, 0}};
  Body jittered = still;
  for (int i = 0; i < 10; ++i) {
    Vec2& p = jittered.points[stable[i]];
    p = {p.x + offsets[i].x, p.y + offsets[i].y};
  }
  engine.LoadKeyPoints(KeyPoints(jittered), true, kFrameWidth, kFrameHeight);
  engine.TrackPoints();
  const std::vector<Vec2> smoothed_before = engine.GetSmoothedPoints();
  engine.SmoothPoints();
  for (int k : stable) {
    SCOPED_TRACE(k);
    EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[k].x, still.points[k].x);
    EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[k].y, still.points[k].y);
    const Vec2 seen = jittered.points[k];
    EXPECT_NEAR(engine.GetSmoothedPoints()[k].x,
                smoothed_before[k].x + 0.2 * (seen.x - smoothed_before[k].x), 1e-4);
    EXPECT_NEAR(engine.GetSmoothedPoints()[k].y,
                smoothed_before[k].y + 0.2 * (seen.y - smoothed_before[k].y), 1e-4);
  }
  // The elbows are not stable points and go where they were seen.
  EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[kJointRightElbow].x, 250);

  // The whole body moving together is motion, not jitter.
  engine.LoadKeyPoints(KeyPoints(StandingBody().Move(3, 0)), true, kFrameWidth, kFrameHeight);
  engine.TrackPoints();
  engine.SmoothPoints();
  EXPECT_FLOAT_EQ(engine.GetCurrentPoints()[kJointNose].x, 363);
}

TEST(BodyShapeEngine, HeadAndTorsoCirclesAndTheirRegions) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), Params{});
  const BodyCircle head = engine.GetHead();
  const BodyCircle torso = engine.GetTorso();
  // Head: the mean of the five face points, lifted by a fifth of the radius, which is twice
  // their mean distance from the centre.
  const float mean = (8 + 2 * std::hypot(15.0f, 7.0f) + 2 * std::hypot(30.0f, 3.0f)) / 5;
  EXPECT_NEAR(head.x, 360, 1e-4);
  EXPECT_NEAR(head.r, 2 * mean, 1e-3);
  EXPECT_NEAR(head.y, 292 - 0.2f * head.r, 1e-3);
  // Torso: the mean of the five torso points, 1.2 times their mean distance.
  EXPECT_NEAR(torso.x, 360, 1e-4);
  EXPECT_NEAR(torso.y, 524, 1e-3);
  const float spread = (124 + 2 * std::hypot(80.0f, 114.0f) + 2 * std::hypot(50.0f, 176.0f)) / 5;
  EXPECT_NEAR(torso.r, 1.2f * spread, 1e-3);
  const BodyRegions& r = engine.GetRegions();
  EXPECT_NEAR(r.left, torso.x - torso.r, 1e-3);
  EXPECT_NEAR(r.outer_right, torso.x + 1.5f * torso.r, 1e-3);
  EXPECT_NEAR(r.top, head.y + 1.65f * head.r, 1e-3);
  EXPECT_NEAR(r.bottom, torso.y + torso.r, 1e-3);
  EXPECT_NEAR(r.waist_y, r.bottom + (r.top - r.bottom) / 3, 1e-2);

  // Two ears around the neck and no other face point: the neck joins the head's centre.
  BodyShapeEngine ears;
  Body body = StandingBody().Drop(kJointNose).Drop(kJointRightEye).Drop(kJointLeftEye);
  body.Set(kJointNeck, {366, 400});
  RunGroup(ears, body, Params{});
  EXPECT_NEAR(ears.GetHead().x, (330 + 390 + 366) / 3.0f, 1e-3);

  // Face and shoulders but no neck and no hips: a head, no torso, every region 0.
  BodyShapeEngine upper;
  RunGroup(upper, StandingBody().Drop(kJointNeck).Drop(kJointRightHip).Drop(kJointLeftHip),
           Params{});
  EXPECT_FALSE(upper.IsSkipped());
  EXPECT_TRUE(upper.GetHead().IsPresent());
  EXPECT_FALSE(upper.GetTorso().IsPresent());
  const BodyRegions& none = upper.GetRegions();
  for (float v : {none.left, none.right, none.outer_left, none.outer_right, none.top, none.bottom,
                  none.centre_x, none.waist_y}) {
    EXPECT_EQ(v, 0);
  }
  // So the torso deformation has nothing to work on; only the head is scaled.
  EXPECT_FALSE(RunGroup(upper,
                        StandingBody().Drop(kJointNeck).Drop(kJointRightHip).Drop(kJointLeftHip),
                        With(kBodyFullBody, 1))
                   .indices.empty());
}

TEST(BodyShapeEngine, DeformedCirclesHoldWhileTheBodyBarelyMoves) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), With(kBodyFullBody, 1));
  const BodyCircle torso = engine.GetTorso();
  const BodyCircle head = engine.GetHead();
  ASSERT_TRUE(engine.GetPreviousTorso().IsPresent());
  // 3 pixels is below 0.062 of the 160-pixel body scale.
  RunGroup(engine, StandingBody().Move(3, 0), With(kBodyFullBody, 1));
  EXPECT_EQ(engine.GetTorso().x, torso.x);
  EXPECT_EQ(engine.GetTorso().r, torso.r);
  EXPECT_EQ(engine.GetHead().x, head.x);
  // 30 pixels is not.
  RunGroup(engine, StandingBody().Move(33, 0), With(kBodyFullBody, 1));
  EXPECT_NEAR(engine.GetTorso().x, 393, 1e-3);

  // A run that does not deform the torso clears its previous circle.
  RunGroup(engine, StandingBody().Move(33, 0), With(kBodyThinArm, 1));
  EXPECT_FALSE(engine.GetPreviousTorso().IsPresent());
  EXPECT_FALSE(engine.GetPreviousHead().IsPresent());
}

// The warped grid computed the slow way: normalised control points, the Gaussian system
// (K + 0.1 I) W = T - S solved in double precision, every inner vertex moved and clamped, the
// border vertices sliding along their border, then mapped to the frame.
Mesh NaiveWarpGrid(const std::vector<Vec2>& sources, const std::vector<Vec2>& targets, int columns,
                   int rows, Vec2 origin, Vec2 size, double frame_w, double frame_h) {
  const double w = size.x;
  const double h = size.y;
  const size_t n = sources.size();
  const auto norm = [&](Vec2 p) {
    return std::array<double, 2>{std::clamp<double>(p.x - origin.x, 0, w - 1) / w,
                                 std::clamp<double>(p.y - origin.y, 0, h - 1) / h};
  };
  std::vector<std::array<double, 2>> c(n);
  std::vector<std::array<double, 2>> t(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = norm(sources[i]);
    t[i] = norm(targets[i]);
  }
  const double sigma2 = 0.2 * 0.2;
  const auto kernel = [&](double dx, double dy) { return std::exp(-(dx * dx + dy * dy) / sigma2); };
  // Gaussian elimination with partial pivoting on [K + lambda I | T - S].
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 2));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) a[i][j] = kernel(c[i][0] - c[j][0], c[i][1] - c[j][1]);
    a[i][i] += 0.1;
    a[i][n] = t[i][0] - c[i][0];
    a[i][n + 1] = t[i][1] - c[i][1];
  }
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    }
    std::swap(a[col], a[pivot]);
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (size_t k = col; k < n + 2; ++k) a[r][k] -= f * a[col][k];
    }
  }
  Mesh mesh;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const double gx = std::max(w / (columns - 1), 1.0);
      const double gy = std::max(h / (rows - 1), 1.0);
      const double x = j == columns - 1 ? (w - 1) / w : j * gx / w;
      const double y = i == rows - 1 ? (h - 1) / h : i * gy / h;
      double mx = x;
      double my = y;
      for (size_t k = 0; k < n; ++k) {
        const double g = kernel(x - c[k][0], y - c[k][1]);
        mx += g * a[k][n] / a[k][k];
        my += g * a[k][n + 1] / a[k][k];
      }
      if (j != 0 && j != columns - 1)
        mx = std::clamp(mx, 0.0, 1.0);
      else
        mx = x;
      if (i != 0 && i != rows - 1)
        my = std::clamp(my, 0.0, 1.0);
      else
        my = y;
      const auto fx = [&](double v) { return w != frame_w ? (v * w + origin.x) / frame_w : v; };
      const auto fy = [&](double v) { return h != frame_h ? (v * h + origin.y) / frame_h : v; };
      mesh.positions.push_back(static_cast<float>(2 * fx(mx) - 1));
      mesh.positions.push_back(static_cast<float>(2 * fy(my) - 1));
      mesh.texcoords.push_back(static_cast<float>(fx(x)));
      mesh.texcoords.push_back(static_cast<float>(fy(y)));
    }
  }
  return mesh;
}

TEST(BodyShapeEngine, WarpedGridsMatchANaiveDoublePrecisionSolve) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), Params{});
  const BodyCircle head = engine.GetHead();
  const Vec2 chest{330, 520};
  const struct {
    const char* name;
    float factor;
    Vec2 centre;
    float radius;
    bool whole_frame;
  } cases[] = {
      {"head shrunk over the frame", 0.7f, head.Centre(), head.r, true},
      {"head grown over the frame", 1.2f, head.Centre(), head.r, true},
      {"chest patch", 1.1f, chest, 22, false},
      {"patch at the frame's corner", 0.8f, {30, 40}, 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec2> sources;
    std::vector<Vec2> targets;
    engine.ScaleCirclePoints(sources, targets, c.centre, c.radius, c.factor);
    const float e = 2.2f * c.radius;
    const int grid = c.whole_frame ? 20 : 5;
    const Vec2 origin = c.whole_frame ? Vec2{0, 0} : Vec2{c.centre.x - e - 1, c.centre.y - e - 1};
    const Vec2 size = c.whole_frame ? Vec2{kFrameWidth, kFrameHeight} : Vec2{2 * e + 2, 2 * e + 2};
    engine.ClearOutput();
    engine.BuildWarpGrid(sources, targets, grid, grid, origin, size);
    const Mesh naive =
        NaiveWarpGrid(sources, targets, grid, grid, origin, size, kFrameWidth, kFrameHeight);
    ASSERT_EQ(engine.GetPositions().size(), naive.positions.size());
    double worst = 0;
    for (size_t i = 0; i < naive.positions.size(); ++i) {
      worst = std::max(worst, std::abs(double{engine.GetPositions()[i]} - naive.positions[i]));
      EXPECT_NEAR(engine.GetTexcoords()[i], naive.texcoords[i], 1e-6);
    }
    EXPECT_LT(worst, 0.001);
    // 2 triangles a cell.
    EXPECT_EQ(engine.GetIndices().size(), static_cast<size_t>(6 * (grid - 1) * (grid - 1)));
    // And the warp did something.
    double moved = 0;
    for (size_t i = 0; i < naive.positions.size(); ++i) {
      moved = std::max(moved, std::abs(naive.positions[i] - (2.0 * naive.texcoords[i] - 1)));
    }
    EXPECT_GT(moved, 1e-3);
  }
}

TEST(BodyShapeEngine, UnmovedControlPointsLeaveTheGridInPlace) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), Params{});
  std::vector<Vec2> sources;
  std::vector<Vec2> targets;
  engine.ScaleCirclePoints(sources, targets, engine.GetHead().Centre(), engine.GetHead().r, 1.0f);
  engine.ClearOutput();
  engine.BuildWarpGrid(sources, targets, 20, 20, {0, 0}, {kFrameWidth, kFrameHeight});
  const auto& p = engine.GetPositions();
  const auto& t = engine.GetTexcoords();
  ASSERT_EQ(p.size(), 800u);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], 2 * t[i] - 1, 1e-6);
}

TEST(BodyShapeEngine, GroupZeroShapesHeadTorsoAndLegsInOneGrid) {
  const struct {
    const char* name;
    int type;
    float value;
  } cases[] = {
      {"full body", kBodyFullBody, 2},
      {"small head", kBodySmallHead, 3},
      {"long legs", kBodyLongLeg, 3},
      {"thin legs", kBodyThinLeg, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyShapeEngine engine;
    const Mesh mesh = RunGroup(engine, StandingBody(), With(c.type, c.value));
    ASSERT_EQ(mesh.positions.size(), 800u);
    ASSERT_EQ(mesh.indices.size(), 6u * 19 * 19);
    const BodyCircle head = engine.GetHead();
    const BodyRegions& r = engine.GetRegions();
    float head_pull = 0;  // Toward the head's centre, summed over the vertices near it.
    float leg_drop = 0;   // Downward, summed over the vertices below the torso.
    float side_pull = 0;  // Toward the body's centre line, beside the hips.
    for (size_t v = 0; v < 400; ++v) {
      const Vec2 d = Displacement(mesh, v);
      const float x = mesh.texcoords[2 * v] * kFrameWidth;
      const float y = mesh.texcoords[2 * v + 1] * kFrameHeight;
      if (std::hypot(x - head.x, y - head.y) < 1.65f * head.r) {
        head_pull += (head.x - x) * d.x + (head.y - y) * d.y;
      }
      if (y > r.bottom + 100) leg_drop += d.y;
      if (y > r.waist_y && y < r.bottom && x > r.left && x < r.right) {
        side_pull += (r.centre_x - x) * d.x;
      }
    }
    const bool head_scaled = c.type == kBodyFullBody || c.type == kBodySmallHead;
    if (head_scaled) {
      EXPECT_GT(head_pull, 0);
    }
    if (c.type == kBodyLongLeg || c.type == kBodyFullBody) {
      EXPECT_GT(leg_drop, 0);
    }
    if (c.type == kBodyThinLeg) {
      // Legs narrowed: horizontal moves only.
      EXPECT_NEAR(leg_drop, 0, 1e-3f);
    }
    if (c.type == kBodyFullBody) {
      EXPECT_GT(side_pull, 0);
    }
    // Only a scaled head keeps its circle; only a reshaped torso keeps its own.
    EXPECT_EQ(engine.GetPreviousHead().IsPresent(), head_scaled);
    EXPECT_EQ(engine.GetPreviousTorso().IsPresent(), c.type != kBodySmallHead);
  }
}

TEST(BodyShapeEngine, TorsoSamplesMoveByTheirRowBand) {
  BodyShapeEngine engine;
  RunGroup(engine, StandingBody(), Params{});
  const BodyRegions& r = engine.GetRegions();
  const float step = 128;  // A tenth of the frame's longer side.

  // Longer legs alone: rows below the torso move down by 1.18, nothing moves sideways, and the
  // torso's own rows are still sampled, unmoved.
  std::vector<Vec2> sources;
  std::vector<Vec2> targets;
  engine.ReshapeTorso(sources, targets, 0, 0, 0.18f);
  ASSERT_FALSE(sources.empty());
  bool torso_rows = false;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Vec2 s = sources[i];
    EXPECT_EQ(std::fmod(s.x, step), 0);
    EXPECT_EQ(std::fmod(s.y, step), 0);
    EXPECT_NEAR(targets[i].x, s.x, 1e-3);
    if (s.y > r.bottom) {
      EXPECT_NEAR(targets[i].y, r.bottom + (s.y - r.bottom) * 1.18f, 1e-3);
    } else {
      torso_rows = true;
      EXPECT_EQ(targets[i].y, s.y);
      EXPECT_GE(s.y, r.top);
    }
    // Only the body and two steps of background beside it are sampled.
    EXPECT_GT(s.x, r.outer_left - 2 * step);
    EXPECT_LT(s.x, r.outer_right + 2 * step);
  }
  EXPECT_TRUE(torso_rows);

  // The whole body at 0.9: the hips narrow by 0.9 toward the centre line, the upper torso by
  // less the nearer it is to the top, and the background beyond the outer band stays.
  sources.clear();
  targets.clear();
  engine.ReshapeTorso(sources, targets, -0.1f, 0, 0);
  const float c = r.centre_x;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Vec2 s = sources[i];
    SCOPED_TRACE(testing::Message() << s.x << ", " << s.y);
    float f = 1;  // Below the torso only the legs' own strength counts.
    if (s.y >= r.top && s.y <= r.waist_y) f = 1 - (s.y - r.top) * 0.1f / (r.waist_y - r.top);
    if (s.y > r.waist_y && s.y <= r.bottom) f = 0.9f;
    if (s.x >= r.left && s.x <= r.right) {
      EXPECT_NEAR(targets[i].x, c + f * (s.x - c), 1e-3);
    } else if (s.x < r.outer_left || s.x > r.outer_right) {
      EXPECT_EQ(targets[i].x, s.x);
    }
    EXPECT_EQ(targets[i].y, s.y);
  }
}

TEST(BodyShapeEngine, PartPatchesOfGroupsOneToThree) {
  const struct {
    const char* name;
    int type;
    size_t vertices;
  } cases[] = {
      {"long neck: two lattice patches", kBodyLongNeck, 50},
      {"thin waist: two lattice patches", kBodyThinWaist, 50},
      {"chest: two warped patches", kBodyEnhanceBreast, 50},
      {"thin arms: two warped bands", kBodyThinArm, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyShapeEngine engine;
    const Mesh mesh = RunGroup(engine, StandingBody(), With(c.type, 1));
    EXPECT_EQ(mesh.positions.size(), 2 * c.vertices);
    EXPECT_EQ(mesh.indices.size(), 2u * 6 * 16);
    for (uint16_t index : mesh.indices) EXPECT_LT(index, c.vertices);
  }
}

TEST(BodyShapeEngine, WaistPatchesPushTowardTheBodyAlongTheClosedFormula) {
  BodyShapeEngine engine;
  const Mesh mesh = RunGroup(engine, StandingBody(), With(kBodyThinWaist, 1));
  ASSERT_EQ(mesh.positions.size(), 100u);
  const BodyCircle torso = engine.GetTorso();
  const double r = 0.333333f * torso.r;
  const double big_r = r;  // 2 x r x spread 0.5.
  const double m = r * 0.5 * 0.55;
  const double s = -0.45;  // 1 + s is the lattice factor of a thin waist of 1.
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        const size_t v = 25 * side + 5 * i + j;
        const Vec2 d = Displacement(mesh, v);
        EXPECT_NEAR(d.y, 0, 1e-3);
        if (i == 0 || i == 4 || j == 0 || j == 4) {
          EXPECT_NEAR(d.x, 0, 1e-3);
          continue;
        }
        // Offset from the centre along x and its whole length.
        const double dx = -(i - 2) * r / 2;
        const double l = std::hypot(dx, (j - 2) * r / 2);
        if (l >= big_r) continue;
        const double rho = (big_r * big_r - dx * dx) / (m * m + big_r * big_r + 1e-7 - dx * dx);
        const double push = m * rho * rho * (1 - l / big_r);
        // The right patch pushes by -m, toward +x; the left one mirrored.
        const double expected = side == 0 ? s * -push : s * push;
        EXPECT_NEAR(d.x, expected, 0.05);
      }
    }
    // The patches move toward the body's centre line.
    const float centre_move = Displacement(mesh, 25 * side + 12).x;
    EXPECT_GT(side == 0 ? centre_move : -centre_move, 0);
  }
}

TEST(BodyShapeEngine, ArmBands) {
  // A horizontal upper arm: factor 1, the band is warped but nothing moves.
  BodyShapeEngine level;
  Body raised = StandingBody();
  raised.Set(kJointRightElbow, {180, 410}).Set(kJointLeftElbow, {540, 410});
  const Mesh flat = RunGroup(level, raised, With(kBodyThinArm, 1));
  ASSERT_FALSE(flat.indices.empty());
  for (size_t v = 0; v < flat.positions.size() / 2; ++v) {
    EXPECT_NEAR(Displacement(flat, v).x, 0, 1e-3);
  }

  // A hanging arm: the right band's inner part is stretched outward from its outer edge.
  BodyShapeEngine hanging;
  const Mesh bands = RunGroup(hanging, StandingBody(), With(kBodyThinArm, 1));
  ASSERT_EQ(bands.positions.size(), 100u);
  float moved = 0;
  for (size_t v = 0; v < 50; ++v) moved = std::max(moved, std::abs(Displacement(bands, v).x));
  EXPECT_GT(moved, 1.0f);

  // A body too small for bands of 40 pixels: no arm mesh.
  BodyShapeEngine small;
  Body tiny;
  const Body standing = StandingBody();
  for (int k = 0; k < kBodyPointCount; ++k) {
    tiny.Set(k, {360 + (standing.points[k].x - 360) / 8, 640 + (standing.points[k].y - 640) / 8});
  }
  EXPECT_TRUE(RunGroup(small, tiny, With(kBodyThinArm, 1)).indices.empty());
  EXPECT_FALSE(small.IsSkipped());
}

TEST(BodyShapeEngine, HipsMissingStopTheWaistChestAndArmsButNotTheNeck) {
  const Body no_hips = StandingBody().Drop(kJointRightHip).Drop(kJointLeftHip);
  for (int type : {kBodyThinWaist, kBodyEnhanceBreast, kBodyThinArm}) {
    SCOPED_TRACE(type);
    BodyShapeEngine engine;
    EXPECT_TRUE(RunGroup(engine, no_hips, With(type, 1)).indices.empty());
  }
  BodyShapeEngine neck;
  EXPECT_EQ(RunGroup(neck, no_hips, With(kBodyLongNeck, 1)).positions.size(), 100u);
}

TEST(BodyShapeEngine, ABottomUpFrameMirrorsEveryVertex) {
  BodyShapeEngine up;
  const Mesh upright = RunGroup(up, StandingBody(), With(kBodyFullBody, 1));
  // The same body delivered bottom-up, and read with keep y off, is the same body inside.
  Body flipped = StandingBody();
  for (Vec2& p : flipped.points) p.y = kFrameHeight - 1 - p.y;
  BodyShapeEngine down;
  const Mesh mirrored = RunGroup(down, flipped, With(kBodyFullBody, 1), false);
  ASSERT_EQ(mirrored.positions.size(), upright.positions.size());
  for (size_t i = 0; i < upright.positions.size(); i += 2) {
    EXPECT_FLOAT_EQ(mirrored.positions[i], upright.positions[i]);
    EXPECT_FLOAT_EQ(mirrored.texcoords[i], upright.texcoords[i]);
    EXPECT_NEAR(mirrored.positions[i + 1], -upright.positions[i + 1], 4.0 / kFrameHeight);
    EXPECT_NEAR(mirrored.texcoords[i + 1], 1 - upright.texcoords[i + 1], 2.0 / kFrameHeight);
  }
}

}  // namespace
}  // namespace bellis::algorithm
