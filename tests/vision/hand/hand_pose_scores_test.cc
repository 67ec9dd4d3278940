// Gesture class scores from the keypoints' shape, for the hands of the public networks.

#include "vision/hand/hand_pose_scores.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bellis::algorithm {
namespace {

// An open hand, wrist at the origin, fingers up, 100 pixels from the wrist to the middle
// finger's base; `folded` fingers (thumb 0 to little 4) are bent back into the palm.
void Hand(const bool (&folded)[5], float turn, aai_hand_point (&k)[AAI_HAND_KEYPOINT_COUNT]) {
  const float open[AAI_HAND_KEYPOINT_COUNT][2] = {
      {0, 0},      {25, -20},   {50, -35},   {70, -50},  {90, -65},   {30, -95},   {35, -135},
      {38, -160},  {40, -185},  {5, -100},   {5, -145},  {5, -175},   {5, -200},   {-20, -95},
      {-25, -135}, {-28, -160}, {-30, -180}, {-40, -85}, {-50, -115}, {-55, -135}, {-60, -150}};
  for (int i = 0; i < AAI_HAND_KEYPOINT_COUNT; ++i) k[i] = {open[i][0], open[i][1], 0.0f};
  if (folded[0]) {  // thumb across the palm
    k[3] = {40, -55, 0};
    k[4] = {25, -70, 0};
  }
  for (int f = 1; f < 5; ++f) {
    if (!folded[f]) continue;
    const int b = 4 * f + 1;  // the knuckle
    k[b + 1] = {k[b].x, k[b].y - 25, 0};
    k[b + 2] = {k[b].x, k[b].y + 5, 0};
    k[b + 3] = {k[b].x, k[b].y + 25, 0};
  }
  const float c = std::cos(turn), s = std::sin(turn);
  for (aai_hand_point& p : k) p = {300 + p.x * c - p.y * s, 200 + p.x * s + p.y * c, 0.0f};
}

TEST(HandPoseScores, StretchedFingersChooseTheClass) {
  const struct {
    const char* what;
    bool folded[5];
    int class_index;  // -1: none
  } cases[] = {
      {"all five", {false, false, false, false, false}, 5},
      {"fist", {true, true, true, true, true}, kFistClass},
      {"index", {true, false, true, true, true}, 1},
      {"index and middle", {true, false, false, true, true}, 2},
      {"three", {true, false, false, false, true}, 3},
      {"four, thumb in", {true, false, false, false, false}, 4},
      {"fist, thumb out", {false, true, true, true, true}, kFistClass},
      {"little finger alone", {true, true, true, true, false}, -1},
  };
  for (const float turn : {0.0f, 1.2f, -2.5f}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", turned " << turn);
      aai_hand_point k[AAI_HAND_KEYPOINT_COUNT];
      Hand(c.folded, turn, k);
      float scores[AAI_HAND_GESTURE_CLASSES];
      HandPoseScores(k, scores);
      for (int i = 0; i < AAI_HAND_GESTURE_CLASSES; ++i) {
        EXPECT_EQ(scores[i], i == c.class_index ? 1.0f : 0.0f) << i;
      }
    }
  }
}

}  // namespace
}  // namespace bellis::algorithm
