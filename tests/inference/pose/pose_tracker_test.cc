#include "inference/pose/pose_tracker.h"

#include <gtest/gtest.h>

#include "skeletons.h"

namespace pose {
namespace {

using test::Keypoints;
using test::Pose;
using test::Straight;

test::Figure Standing(float shift_x) {
  test::Figure f = Pose(Straight(-75), Straight(-75), Straight(-80), Straight(-80));
  for (auto& p : f) p.x += shift_x;
  return f;
}

TEST(PoseTracker, KeepsIdentitiesAndGrantsSkipsOnStillFrames) {
  PoseTracker tracker(18, 0.6f, 0.3f);
  std::vector<int> result;
  std::vector<float> keypoints = Keypoints({Standing(0), Standing(300)});
  tracker.update(keypoints, result);
  ASSERT_EQ(result.size(), 11u);
  EXPECT_EQ(result[0], 2);
  EXPECT_EQ(result[1], 0);
  EXPECT_EQ(result[6], 1);
  EXPECT_FALSE(tracker.canSkipForward());

  for (int frame = 2; frame <= 3; ++frame) {  // unchanged: the second still frame may skip
    keypoints = Keypoints({Standing(0), Standing(300)});
    tracker.update(keypoints, result);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(result[6], 1);
    EXPECT_EQ(tracker.canSkipForward(), frame == 3);
  }
  EXPECT_EQ(keypoints, Keypoints({Standing(0), Standing(300)}));

  // Moving a few pixels a frame, in the other order: each keeps its identity.
  for (int frame = 1; frame <= 20; ++frame) {
    keypoints = Keypoints({Standing(300 + 4 * frame), Standing(-4 * frame)});
    tracker.update(keypoints, result);
    ASSERT_EQ(result[0], 2);
    EXPECT_EQ(result[1], 1);
    EXPECT_EQ(result[6], 0);
  }
  // A frame without persons forgets them; identities start again.
  keypoints.clear();
  tracker.update(keypoints, result);
  EXPECT_EQ(result, std::vector<int>{0});
  keypoints = Keypoints({Standing(0)});
  tracker.update(keypoints, result);
  EXPECT_EQ(result[1], 0);
}

// The box of the tracked person is 100 x 100 (its smaller side), so the dead zone is 30 pixels
// for the body and 15 for the face (6 once a hip is seen).
TEST(PoseTracker, SmoothsWithADeadZone) {
  auto person = [](float wrist_dx, float nose_dx, float hip_score, float ankle_score) {
    std::vector<float> k(18 * 3, 0.0f);
    auto put = [&](int part, float x, float y, float score) {
      k[part * 3] = x, k[part * 3 + 1] = y, k[part * 3 + 2] = score;
    };
    put(14, 100, 100, 0.9f);  // eyes span the box: 100 wide ...
    put(15, 200, 100, 0.9f);
    put(1, 150, 200, 0.9f);  // ... and the neck 100 below
    put(0, 150 + nose_dx, 150, 0.9f);
    put(4, 120 + wrist_dx, 300, 0.9f);
    put(8, 130, 180, hip_score);
    put(13, 140, 400, ankle_score);
    return k;
  };
  const struct {
    float wrist_dx, nose_dx, hip_score, ankle_score;
    float wrist_x, nose_x, ankle_score_after;
  } cases[] = {
      {40, 0, 0, 0.8f, 120 + 0.6f * 40, 150, 0.8f * 0.95f},
      {25, 12, 0, 0.5f, 120, 150, 0},
      {25, 12, 0.9f, 0.5f, 120, 150 + 0.6f * 12, 0},
  };
  for (const auto& c : cases) {
    PoseTracker tracker(18, 0.6f, 0.3f);
    std::vector<int> result;
    std::vector<float> k = person(0, 0, c.hip_score, c.ankle_score);
    tracker.update(k, result);
    k = person(c.wrist_dx, c.nose_dx, c.hip_score, 0);
    tracker.update(k, result);
    EXPECT_FLOAT_EQ(k[4 * 3], c.wrist_x);
    EXPECT_FLOAT_EQ(k[0], c.nose_x);
    EXPECT_FLOAT_EQ(k[13 * 3 + 2], c.ankle_score_after);
  }
}

TEST(BoxIoU, IsZeroForDisjointOrEmptyBoxes) {
  EXPECT_EQ(calBoxIoU({0, 0, 10, 10}, {20, 20, 30, 30}), 0);
  EXPECT_EQ(calBoxIoU({10000, 10000, 0, 0}, {0, 0, 10, 10}), 0);
  EXPECT_FLOAT_EQ(calBoxIoU({0, 0, 10, 10}, {5, 0, 15, 10}), 50.0f / 150.0f);
  EXPECT_TRUE(find({3, 1, 4}, 4));
  EXPECT_FALSE(find({3, 1, 4}, 2));
}

}  // namespace
}  // namespace pose
