#include "inference/networks/pose_finder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nexo::networks {
namespace {

// Landmark k at (k, 100 + 2k), fully visible.
BodyLandmarks Numbered() {
  BodyLandmarks landmarks;
  for (int k = 0; k < kPoseLandmarkCount; ++k) {
    landmarks[k] = {static_cast<float>(k), 100.0f + 2.0f * k, 0.9f};
  }
  return landmarks;
}

TEST(PoseFinderParts, EachPartComesFromItsLandmarksAndTheNeckFromTheShoulders) {
  // From the landmark network's point list: the runtime's part, the landmark(s) it lies on.
  const struct {
    const char* part;
    int index;
    float x;
  } cases[] = {
      {"nose", 0, 0},         {"neck", 1, 11.5f},      {"right shoulder", 2, 12},
      {"right elbow", 3, 14}, {"right wrist", 4, 16},  {"left shoulder", 5, 11},
      {"left elbow", 6, 13},  {"left wrist", 7, 15},   {"right hip", 8, 24},
      {"right knee", 9, 26},  {"right ankle", 10, 28}, {"left hip", 11, 23},
      {"left knee", 12, 25},  {"left ankle", 13, 27},  {"right eye", 14, 5},
      {"left eye", 15, 2},    {"right ear", 16, 8},    {"left ear", 17, 7},
  };
  const auto parts = bodyParts(Numbered());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_FLOAT_EQ(parts[3 * c.index], c.x);
    EXPECT_FLOAT_EQ(parts[3 * c.index + 1], 100.0f + 2.0f * c.x);
    EXPECT_FLOAT_EQ(parts[3 * c.index + 2], 0.9f);
  }
}

TEST(PoseFinderParts, APartOutOfViewIsMissingAndTheNeckTakesTheLessVisibleShoulder) {
  BodyLandmarks landmarks = Numbered();
  landmarks[27].visibility = 0.2f;  // left ankle
  landmarks[12].visibility = 0.6f;  // right shoulder
  const auto parts = bodyParts(landmarks);
  EXPECT_EQ(parts[3 * 13], 0.0f);
  EXPECT_EQ(parts[3 * 13 + 1], 0.0f);
  EXPECT_EQ(parts[3 * 13 + 2], 0.0f);
  EXPECT_FLOAT_EQ(parts[3 * 1 + 2], 0.6f);
  EXPECT_FLOAT_EQ(parts[3 * 5 + 2], 0.9f);

  landmarks[11].visibility = 0.4f;  // left shoulder: no neck without both shoulders
  EXPECT_EQ(bodyParts(landmarks)[3 * 1 + 2], 0.0f);

  landmarks[0].x = std::nanf("");  // a damaged network's nose
  EXPECT_EQ(bodyParts(landmarks)[2], 0.0f);
}

TEST(PoseFinderRegion, CentresOnTheHipsAndTurnsTheBodyUpright) {
  // Hips at (200, 300); the circle's point 80 pixels away in four directions.
  const struct {
    const char* body;
    float dx, dy;
  } cases[] = {{"standing", 0, -80},
               {"lying, head right", 80, 0},
               {"upside down", 0, 80},
               {"leaning left", -56.5685f, -56.5685f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Region region = bodyRegion({200, 300}, {200 + c.dx, 300 + c.dy});
    EXPECT_FLOAT_EQ(region.cx, 200);
    EXPECT_FLOAT_EQ(region.cy, 300);
    EXPECT_NEAR(region.side, 2 * 80 * 1.25f, 1e-3f);
    // The middle of the input's top edge lies 1.25 x the radius from the hips, towards the
    // circle's point: the body stands upright in the input.
    float x = 0, y = 0;
    region.toFrame(128, 0, 256, 256, &x, &y);
    EXPECT_NEAR(x, 200 + 1.25f * c.dx, 1e-2f);
    EXPECT_NEAR(y, 300 + 1.25f * c.dy, 1e-2f);
  }
}

}  // namespace
}  // namespace nexo::networks
