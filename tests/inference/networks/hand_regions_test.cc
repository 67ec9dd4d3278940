// The regions the hand finder reads hands from: from a palm detection (turned so that the wrist
// to the middle finger's base points up, 2.6 times the box, moved half its height towards the
// fingers) and from a hand's own landmarks on the next frame.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "inference/networks/hand_finder.h"

namespace nexo::networks {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// A palm detection of a 192 x 192 input: box about (cx, cy), wrist `length` below the middle
// finger's base along the direction `up` (radians from the picture's up, clockwise).
Detection Palm(float cx, float cy, float side, float up, float length) {
  Detection d;
  d.cx = cx;
  d.cy = cy;
  d.width = side;
  d.height = side;
  d.keypoints.resize(7);
  const float dx = std::sin(up), dy = -std::cos(up);
  d.keypoints[0] = {cx - dx * length / 2, cy - dy * length / 2};
  d.keypoints[2] = {cx + dx * length / 2, cy + dy * length / 2};
  d.score = 0.9f;
  return d;
}

TEST(HandRegions, FromAPalmTurnedUprightScaledAndMovedTowardsTheFingers) {
  // The detector's input is the letterboxed frame: a 640 x 480 frame in a 640-pixel square.
  Region whole;
  whole.cx = 320;
  whole.cy = 240;
  whole.side = 640;
  const float px = 640.0f / 192.0f;  // frame pixels per input pixel
  const struct {
    const char* what;
    float up;
  } cases[] = {{"fingers up", 0.0f},
               {"fingers right", kPi / 2},
               {"fingers down", kPi},
               {"fingers up and left", -kPi / 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Region r = HandFinder::regionFromPalm(Palm(0.5f, 0.5f, 0.1f, c.up, 0.05f), whole, 192);
    EXPECT_NEAR(std::remainder(r.angle - c.up, 2 * kPi), 0.0f, 1e-4f);
    const float box = 0.1f * 192 * px;
    EXPECT_NEAR(r.side, 2.6f * box, 1e-2f);
    // Half the box from the palm's centre, towards the fingers.
    EXPECT_NEAR(r.cx, 320 + 0.5f * box * std::sin(c.up), 1e-2f);
    EXPECT_NEAR(r.cy, 240 - 0.5f * box * std::cos(c.up), 1e-2f);
    // The region's top edge lies beyond the fingers: its input's up is the hand's up.
    float x = 0, y = 0;
    r.toFrame(112, 0, 224, 224, &x, &y);
    EXPECT_NEAR(x, r.cx + r.side / 2 * std::sin(c.up), 1e-2f);
    EXPECT_NEAR(y, r.cy - r.side / 2 * std::cos(c.up), 1e-2f);
  }
}

// An open hand 100 pixels from the wrist to the middle finger's base, upright, wrist at origin.
std::array<HandKeypoint, kHandKeypoints> OpenHand() {
  const float xy[kHandKeypoints][2] = {
      {0, 0},      {25, -20},   {45, -40},   {60, -60},  {72, -80},   {30, -95},   {35, -135},
      {38, -160},  {40, -185},  {5, -100},   {5, -145},  {5, -175},   {5, -200},   {-20, -95},
      {-25, -135}, {-28, -160}, {-30, -180}, {-40, -85}, {-50, -115}, {-55, -135}, {-60, -150}};
  std::array<HandKeypoint, kHandKeypoints> k;
  for (int i = 0; i < kHandKeypoints; ++i) k[i] = {xy[i][0], xy[i][1], 0.0f};
  return k;
}

TEST(HandRegions, FromLandmarksFollowTheHandsTurnAndPlace) {
  const Region upright = HandFinder::regionFromLandmarks(OpenHand());
  // Up from the wrist to the mean of the index, middle and ring fingers' bases, (5, -96.7).
  EXPECT_NEAR(upright.angle, std::atan2(5.0f, 290.0f / 3), 1e-4f);
  // The whole hand fits inside, with room around it.
  for (const HandKeypoint& p : OpenHand()) {
    float x = 0, y = 0;
    upright.toInput(p.x, p.y, 224, 224, &x, &y);
    EXPECT_GT(x, 224 * 0.15f);
    EXPECT_LT(x, 224 * 0.85f);
    EXPECT_GT(y, 224 * 0.1f);
    EXPECT_LT(y, 224 * 0.9f);
  }
  // Turning and moving the hand turns and moves its region alike.
  const float turn = 1.0f, c = std::cos(turn), s = std::sin(turn);
  std::array<HandKeypoint, kHandKeypoints> moved = OpenHand();
  for (HandKeypoint& p : moved) p = {500 + p.x * c - p.y * s, 300 + p.x * s + p.y * c, 0.0f};
  const Region r = HandFinder::regionFromLandmarks(moved);
  EXPECT_NEAR(std::remainder(r.angle - upright.angle - turn, 2 * kPi), 0.0f, 1e-4f);
  EXPECT_NEAR(r.side, upright.side, 1e-2f);
  EXPECT_NEAR(r.cx, 500 + upright.cx * c - upright.cy * s, 1e-2f);
  EXPECT_NEAR(r.cy, 300 + upright.cx * s + upright.cy * c, 1e-2f);
}

}  // namespace
}  // namespace nexo::networks
