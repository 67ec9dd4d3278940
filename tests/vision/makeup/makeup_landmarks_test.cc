#include "vision/makeup/makeup_landmarks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "makeup_fixture.h"

namespace bellis::algorithm {
namespace {

using test::PlacedFace;
using test::Pose;

// Moves the inner lips apart by `gap` times their distance on the standard face.
std::vector<Vec3> OpenMouth(float gap) {
  auto face = PlacedFace(Pose{});
  const float middle = face[193].y;
  for (int k = 194; k <= 224; ++k) {
    if (k == 209) continue;
    face[k].y = middle + gap * (face[k].y - middle);
  }
  return face;
}

// The inner-lip area over 0.3 times the squared corner distance, in doubles.
double MouthRatio(const std::vector<Vec3>& p) {
  std::vector<int> ring;
  for (int k = 193; k <= 209; ++k) ring.push_back(k);
  for (int k = 224; k >= 210; --k) ring.push_back(k);
  double area = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Vec3& a = p[ring[i]];
    const Vec3& b = p[ring[(i + 1) % ring.size()]];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  const double dx = p[193].x - p[209].x, dy = p[193].y - p[209].y;
  return std::fabs(area / 2) / (0.3 * (dx * dx + dy * dy));
}

TEST(CloseMouthContour, ClosesANearlyClosedMouthInProportion) {
  for (const float gap : {0.3f, 0.6f, 0.9f, 1.5f}) {
    SCOPED_TRACE(gap);
    const auto open = OpenMouth(gap);
    const double t = MouthRatio(open);
    const auto closed = CloseMouthContour(open, false);
    const double w = t >= 0.25 ? 0 : t < 0.1 ? 1 : 1 - (t - 0.1) / 0.15;
    for (int k = 0; k < 15; ++k) {
      const float before = open[210 + k].y - open[194 + k].y;
      const float after = closed[210 + k].y - closed[194 + k].y;
      EXPECT_NEAR(after, (1 - w) * before, 1e-3);
      EXPECT_NEAR(closed[194 + k].y + closed[210 + k].y, open[194 + k].y + open[210 + k].y, 1e-3);
    }
    EXPECT_EQ(closed[193].y, open[193].y);
  }
  // Cover the three regimes: fully merged, partly merged and left open.
  EXPECT_LT(MouthRatio(OpenMouth(0.3f)), 0.1);
  EXPECT_GT(MouthRatio(OpenMouth(0.6f)), 0.1);
  EXPECT_LT(MouthRatio(OpenMouth(0.9f)), 0.25);
  EXPECT_GE(MouthRatio(OpenMouth(1.5f)), 0.25);
  // Bottom-up coordinates turn the lip test round, so this upright mouth stays as it is.
  const auto open = OpenMouth(0.3f);
  const auto flipped = CloseMouthContour(open, true);
  for (int k = 194; k <= 224; ++k) EXPECT_EQ(flipped[k].y, open[k].y);
}

// A face whose points 0, 16 and 32 span the box [x, x + 200] x [0, 50] and whose lip points
// 70-86 all lie at (lip_x, 25).
std::vector<Vec3> BoxFace(float x, float lip_x) {
  std::vector<Vec3> face(kMakeupFacePoints, Vec3(x + 100, 25, 1));
  face[0] = {x, 0, 1};
  face[16] = {x + 100, 50, 1};
  face[32] = {x + 200, 0, 1};
  for (int k = 70; k <= 86; ++k) face[k] = {lip_x, 25, 0.5f};
  return face;
}

TEST(StabilizeFacePoints, HoldsLipPointsInProportionToTheirMove) {
  const struct {
    float previous_x, current_lip, expected;
  } cases[] = {
      {0, 120, 120},      // Moved by the threshold, 0.1 of the face width: taken as measured.
      {0, 105, 101.25f},  // A quarter of it: three quarters held.
      {0, 100, 100},
      {200, 300, 300},  // The boxes only touch: no match.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current_lip);
    auto previous = BoxFace(c.previous_x, c.previous_x + 100);
    auto current = BoxFace(0, c.current_lip);
    const auto out = StabilizeFacePoints(current, previous);
    for (int k = 70; k <= 86; ++k) {
      EXPECT_FLOAT_EQ(out[k].x, c.expected);
      EXPECT_EQ(out[k].z, 0.5f);
    }
    EXPECT_EQ(out[87].x, current[87].x);
  }
  const auto current = BoxFace(0, 105);
  const auto unchanged = StabilizeFacePoints(current, {});
  EXPECT_EQ(unchanged[70].x, 105);
}

TEST(WidenEyebrowContours, StretchesOnlyTheFirstFacesBrows) {
  auto one = PlacedFace(Pose{});
  auto two = PlacedFace(Pose{150, 0.3f, {300, 0}});
  std::vector<Vec3> both = one;
  both.insert(both.end(), two.begin(), two.end());
  const auto out = WidenEyebrowContours(both);
  const float cy = (one[153].y + one[159].y) / 2;
  const float cy2 = (one[166].y + one[172].y) / 2;
  for (int k = 150; k <= 162; ++k) EXPECT_NEAR(out[k].y, cy + 1.2f * (one[k].y - cy), 1e-4);
  for (int k = 163; k <= 175; ++k) EXPECT_NEAR(out[k].y, cy2 + 1.2f * (one[k].y - cy2), 1e-4);
  for (int k = 0; k < kMakeupFacePoints; ++k) {
    if (k < 150 || k > 175) {
      EXPECT_EQ(out[k].y, one[k].y);
    }
    EXPECT_EQ(out[kMakeupFacePoints + k].y, two[k].y);
  }
  std::vector<Vec3> short_list(239, Vec3(1, 2, 3));
  short_list[160] = {5, 50, 1};
  EXPECT_EQ(WidenEyebrowContours(short_list)[160].y, 50);
}

// A picture of `width` x `height` whose first byte is given by `value` (column, row).
template <class F>
std::vector<uint8_t> Picture(int width, int height, F value) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image[(static_cast<size_t>(y) * width + x) * 3] = value(x, y);
  }
  return image;
}

TEST(EstimateIrisThresholds, MeasuresSamplesAlongTheEyeAxis) {
  const auto ramp = Picture(100, 60, [](int x, int) { return static_cast<uint8_t>(x); });
  int lower = 0, upper = 0;
  // Radius 20: samples at +-9, 11, 13, 15 around column 50, mean 50, sigma sqrt(1192 / 7).
  EstimateIrisThresholds({10, 30}, {90, 30}, {50, 30}, 60, 100, ramp.data(), 20, &lower, &upper);
  EXPECT_EQ(lower, 60);  // 2 sigma + mean, at most 60.
  EXPECT_EQ(upper, static_cast<int>(4 * static_cast<int>(std::sqrt(1192.0 / 7)) + 50));
  const auto grey = Picture(100, 60, [](int, int) { return uint8_t{128}; });
  EstimateIrisThresholds({10, 30}, {90, 30}, {50, 30}, 60, 100, grey.data(), 20, &lower, &upper);
  EXPECT_EQ(lower, 60);
  EXPECT_EQ(upper, 110);
  const struct {
    const char* what;
    PixelPoint a, b, centre;
    float radius;
  } defaults[] = {
      {"right edge", {10, 30}, {90, 30}, {78, 30}, 20},
      {"bottom edge", {10, 30}, {90, 30}, {50, 38}, 20},
      {"left edge", {10, 30}, {90, 30}, {20, 30}, 20},
      {"equal corners", {40, 30}, {40, 30}, {50, 30}, 20},
      {"fewer than five samples", {10, 30}, {90, 30}, {50, 30}, 2},
      {"no radius", {10, 30}, {90, 30}, {50, 30}, 0},
  };
  for (const auto& c : defaults) {
    SCOPED_TRACE(c.what);
    EstimateIrisThresholds(c.a, c.b, c.centre, 60, 100, grey.data(), c.radius, &lower, &upper);
    EXPECT_EQ(lower, 30);
    EXPECT_EQ(upper, 90);
  }
}

// An iris of 19 outline points at `radius` around `centre`, then the centre, from index 0.
std::vector<Vec3> Iris(Vec2 centre, float radius) {
  std::vector<Vec3> points;
  for (int i = 0; i < 19; ++i) {
    const float a = 6.2831853f * i / 19;
    points.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 1);
  }
  points.emplace_back(centre.x, centre.y, 1);
  return points;
}

TEST(FitIrisAlongAxis, MovesAndScalesTheIrisToTheDarkRun) {
  const struct {
    int dark_from, dark_to;  // Dark columns, inclusive.
    float centre_x, scale;
  } cases[] = {
      {42, 58, 50, 0.8f},    // Edges found 8 out on both sides.
      {46, 62, 53, 0.7f},    // Upper edge at the reach, lower at -4: centre 3 on, half 7.
      {200, 200, 50, 1.1f},  // No dark run: the reach, int(1.1 r), on both sides.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark_from);
    const auto image = Picture(100, 60, [&c](int x, int) {
      return static_cast<uint8_t>(x >= c.dark_from && x <= c.dark_to ? 10 : 200);
    });
    auto points = Iris({50, 30}, 10);
    const auto before = points;
    FitIrisAlongAxis(points, {10, 30}, {90, 30}, {50, 30}, 60, 100, 10, 100, image.data(), 0);
    EXPECT_FLOAT_EQ(points[19].x, c.centre_x);
    EXPECT_FLOAT_EQ(points[19].y, 30);
    for (int i = 0; i < 19; ++i) {
      EXPECT_NEAR(points[i].x, (before[i].x - 50) * c.scale + c.centre_x, 1e-4);
      EXPECT_NEAR(points[i].y, (before[i].y - 30) * c.scale + 30, 1e-4);
    }
  }
}

TEST(FitIrisAlongAxis, LeavesAnIrisItCannotMeasureAsItIs) {
  const auto image = Picture(200, 120, [](int x, int) { return static_cast<uint8_t>(x % 7 * 30); });
  const struct {
    const char* what;
    PixelPoint a, b, centre;
    float radius;
  } cases[] = {
      // Within radius + 2 of the edge, the old guard, but samples reach 1.1 radii.
      {"samples beyond the picture", {10, 60}, {190, 60}, {147, 60}, 50},
      {"near the top", {10, 10}, {190, 10}, {100, 10}, 10},
      {"equal corners", {40, 60}, {40, 60}, {100, 60}, 10},
      {"no radius", {10, 60}, {190, 60}, {100, 60}, 0},
      {"no number", {10, 60}, {190, 60}, {100, 60}, std::nanf("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto points = Iris({static_cast<float>(c.centre.x), static_cast<float>(c.centre.y)}, 10);
    const auto before = points;
    FitIrisAlongAxis(points, c.a, c.b, c.centre, 120, 200, c.radius, 100, image.data(), 0);
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].x, before[i].x);
      EXPECT_EQ(points[i].y, before[i].y);
    }
  }
}

TEST(BuildEyeRegionMask, FillsTheEyesOfEveryFaceInImagePixels) {
  const int width = 400, height = 300;
  const auto grey = Picture(width, height, [](int, int) { return uint8_t{128}; });
  const Pose pose{200, 0, {50, 20}};
  const Pose second{160, 0.2f, {220, 110}};
  std::vector<Vec3> faces = PlacedFace(pose);
  const auto other = PlacedFace(second);
  faces.insert(faces.end(), other.begin(), other.end());
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height, 7);
  int lower = 0, upper = 0;
  BuildEyeRegionMask(faces, {1, 1}, height, width, grey.data(), mask.data(), &lower, &upper, 2);
  const auto at = [&mask, width](Vec2 p) {
    return mask[static_cast<size_t>(p.y) * width + static_cast<size_t>(p.x)];
  };
  for (const Pose& p : {pose, second}) {
    EXPECT_EQ(at(p.Place(0.31f, 0.42f)), 255);
    EXPECT_EQ(at(p.Place(0.69f, 0.42f)), 255);
    EXPECT_EQ(at(p.Place(0.5f, 0.6f)), 0);
  }
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(lower, 60);  // A flat picture: mean 128, sigma 0.
  EXPECT_EQ(upper, 110);

  // Frame pixels at twice the image's give the same mask.
  std::vector<Vec3> doubled = faces;
  for (Vec3& p : doubled) p = {p.x * 2, p.y * 2, p.z};
  std::vector<uint8_t> mask2(mask.size(), 7);
  BuildEyeRegionMask(doubled, {2, 2}, height, width, grey.data(), mask2.data(), &lower, &upper, 2);
  EXPECT_EQ(mask2, mask);

  // A list that is not 280 points a face gives an empty mask and the default limits.
  faces.pop_back();
  BuildEyeRegionMask(faces, {1, 1}, height, width, grey.data(), mask.data(), &lower, &upper, 2);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), static_cast<long>(mask.size()));
  EXPECT_EQ(lower, 30);
  EXPECT_EQ(upper, 90);
}

TEST(RefineIris, GathersTheIrisOfAClosedEyeOnItsCentre) {
  const int width = 400, height = 300;
  const auto grey = Picture(width, height, [](int, int) { return uint8_t{128}; });
  auto face = PlacedFace(Pose{200, 0, {50, 20}});
  face[111].y = face[122].y;  // Eye 1 shut.
  const auto before = face;
  RefineIris(face, {1, 1}, height, width, grey.data(), 60, 1);
  for (int k = 240; k <= 258; ++k) {
    EXPECT_EQ(face[k].x, face[259].x);
    EXPECT_EQ(face[k].y, face[259].y);
  }
  // The open eye has no dark run: it keeps its centre and grows to int(1.1 r) / r.
  const float radius = std::hypot(before[260].x - static_cast<int>(before[279].x),
                                  before[260].y - static_cast<int>(before[279].y));
  const float k = static_cast<float>(static_cast<int>(1.1f * radius)) / radius;
  EXPECT_EQ(face[279].x, static_cast<float>(static_cast<int>(before[279].x)));
  EXPECT_NEAR(face[265].x - face[279].x, (before[265].x - static_cast<int>(before[279].x)) * k,
              1e-3);
  EXPECT_EQ(face[0].x, before[0].x);
}

}  // namespace
}  // namespace bellis::algorithm
