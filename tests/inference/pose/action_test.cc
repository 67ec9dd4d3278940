#include "inference/pose/action.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "inference/pose/peak_queue.h"
#include "skeletons.h"

namespace pose {
namespace {

using test::Figure;
using test::Keypoints;
using test::Limb;
using test::Pose;
using test::Straight;

const Limb kLegsDown = Straight(-80);

TEST(Action, RecognisesEachDefinedPoseFromItsAngles) {
  const Limb bent_up{45, 40, -1};      // elbow out and up, the hand back over the head
  const Limb hip_hand{-40, -70, -1};   // elbow out and down, the hand back to the hip
  const Limb half_up{10, 70, -1, 80};  // forearm raised high over a level upper arm
  const struct {
    int pose;
    Figure figure;
  } cases[] = {
      {1, Pose(Straight(-75), Straight(-75), kLegsDown, kLegsDown)},
      {2, Pose(Straight(75), Straight(75), kLegsDown, kLegsDown)},
      {3, Pose(bent_up, bent_up, kLegsDown, kLegsDown)},
      {4, Pose(Straight(-75), Straight(75), kLegsDown, kLegsDown)},
      {5, Pose(Straight(75), Straight(-75), kLegsDown, kLegsDown)},
      {6, Pose({-70, 0}, Straight(0), kLegsDown, kLegsDown)},
      {7, Pose(Straight(0), {-70, 0}, kLegsDown, kLegsDown)},
      {8, Pose(Straight(0), Straight(0), Straight(-60), Straight(-60))},
      {9, Pose(hip_hand, Straight(0), kLegsDown, kLegsDown)},
      {10, Pose(Straight(0), hip_hand, kLegsDown, kLegsDown)},
      {11, Pose(half_up, Straight(60), kLegsDown, kLegsDown)},
      {12, Pose(Straight(60), half_up, kLegsDown, kLegsDown)},
      {13, Pose(hip_hand, hip_hand, kLegsDown, kLegsDown)},
  };
  Action action;
  for (const auto& c : cases) {
    EXPECT_EQ(action.recognizeStaticAction(Keypoints({c.figure})), c.pose)
        << action.getNameByIdx(c.pose);
  }
  // Level arms with one shin outside the "DaShape" ranges match no template.
  EXPECT_EQ(action.recognizeStaticAction(
                Keypoints({Pose(Straight(0), Straight(0), Straight(-60), {-60, -88})})),
            -1);
  EXPECT_EQ(action.getNameByIdx(13), "Akimbo");
  EXPECT_EQ(action.getNameByIdx(-1), "Others");
  EXPECT_EQ(action.getNameByIdx(0), "Others");
}

TEST(Action, UsesOnlyTheFirstPersonAndNeedsAWholeOne) {
  Action action;
  const Figure normal = Pose(Straight(-75), Straight(-75), kLegsDown, kLegsDown);
  const Figure up = Pose(Straight(75), Straight(75), kLegsDown, kLegsDown);
  EXPECT_EQ(action.recognizeStaticAction(Keypoints({normal, up})), 1);
  std::vector<float> short_list = Keypoints({normal});
  short_list.pop_back();
  EXPECT_EQ(action.recognizeStaticAction(short_list), -1);
  EXPECT_EQ(action.countingDynamicAction(short_list), 0);
  EXPECT_EQ(action.countingDynamicAction(Keypoints({normal})), -1);  // no exercise chosen
  EXPECT_EQ(action.getSportCnt(), 0);
}

// Moves the reference joints of a trunk-angle exercise 110 pixels from the neck, so that the
// neck stands `degrees` above them against the horizontal.
Figure Trunk(std::initializer_list<int> joints, float degrees) {
  Figure f = Pose(Straight(-75), Straight(-75), kLegsDown, kLegsDown);
  const test::Point end = test::Towards(f[1], 110, -degrees, +1);
  for (int j : joints) f[j] = end;
  return f;
}

Figure AtHeight(float neck_y) {
  Figure f = Pose(Straight(-75), Straight(-75), kLegsDown, kLegsDown);
  for (test::Point& p : f) p.y += neck_y - 150;
  return f;
}

TEST(Action, CountsRepetitionsOfEveryExercise) {
  const Figure closed = Pose(Straight(-75), Straight(-75), kLegsDown, kLegsDown);
  const Figure open = Pose(Straight(75), Straight(75), Straight(-60), Straight(-60));
  const Figure standing = closed;
  const Figure squatting = Pose(Straight(-75), Straight(-75), {0, -70, -1}, kLegsDown);
  const Figure above = Pose(Straight(12), Straight(12), kLegsDown, kLegsDown);
  const Figure below = Pose(Straight(-12), Straight(-12), kLegsDown, kLegsDown);
  const Figure arms_up = Pose(Straight(70), Straight(70), kLegsDown, kLegsDown);
  const Figure arms_down = Pose({-45, 70, -1, 30}, {-45, 70, -1, 30}, kLegsDown, kLegsDown);
  const Figure together = Pose({0, 0, -1}, {0, 0, -1}, kLegsDown, kLegsDown);
  const Figure apart = Pose(Straight(0), Straight(0), kLegsDown, kLegsDown);
  std::vector<Figure> jump;  // the neck rises 25 pixels and comes down again
  for (float y : {140.f, 130.f, 125.f, 130.f, 140.f, 150.f, 150.f, 150.f, 150.f, 150.f}) {
    jump.push_back(AtHeight(y));
  }
  const struct {
    int sport;
    std::vector<Figure> start;       // frames before the first repetition
    std::vector<Figure> repetition;  // one repetition
  } cases[] = {
      {kRopeSkipping, std::vector<Figure>(10, AtHeight(150)), jump},
      {kJumpingJack, {}, {closed, open}},
      {kDeepSquat, {}, {standing, squatting}},
      {kArmCircle, {}, {above, below}},
      {kUpdownStretching, {}, {arms_up, arms_down}},
      {kChestExpanding, {}, {together, apart}},
      {kSitUp, {}, {Trunk({8, 11}, 0), Trunk({8, 11}, 30)}},
      {kPushUp, {}, {Trunk({10, 13}, 2), Trunk({10, 13}, 20)}},
      {kKneelPushUp, {}, {Trunk({9, 12}, 5), Trunk({9, 12}, 25)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sport);
    Action action;
    action.setSportType(c.sport);
    for (const Figure& f : c.start) EXPECT_EQ(action.countingDynamicAction(Keypoints({f})), 0);
    for (int n = 1; n <= 3; ++n) {
      int count = -1;
      for (const Figure& f : c.repetition) count = action.countingDynamicAction(Keypoints({f}));
      EXPECT_EQ(count, n);
    }
    action.setSportType(c.sport);  // the same exercise keeps its count
    EXPECT_EQ(action.getSportCnt(), 3);
    action.setSportType(c.sport % 9 + 1);
    EXPECT_EQ(action.getSportCnt(), 0);
  }
}

TEST(Action, TrunkAngleCountersFollowTheirThresholds) {
  const struct {
    int sport;
    std::initializer_list<int> joints;
    std::vector<float> angles;  // degrees of the neck above the reference point
    int count;
  } cases[] = {
      {kSitUp, {8, 11}, {3, 50, 12}, 1},  // 50 is ignored
      {kSitUp, {8, 11}, {3, 8, 12}, 1},    {kSitUp, {8, 11}, {12}, 0},
      {kKneelPushUp, {9, 12}, {8, 15}, 0}, {kKneelPushUp, {9, 12}, {8, 25}, 1},
  };
  for (const auto& c : cases) {
    Action action;
    action.setSportType(c.sport);
    int count = 0;
    for (float a : c.angles) count = action.countingDynamicAction(Keypoints({Trunk(c.joints, a)}));
    EXPECT_EQ(count, c.count) << c.sport;
  }
}

TEST(PeakQueue, ReportsACentredMinimumOnce) {
  PeakQueue queue;
  const float values[] = {9, 8, 7, 6, 5, 1, 5, 6, 7, 8};
  for (int i = 0; i < 9; ++i) queue.push(values[i]);
  EXPECT_FALSE(queue.isPeak(0));
  queue.push(values[9]);
  EXPECT_FALSE(queue.isPeak(8));  // the range must exceed the threshold
  EXPECT_EQ(queue.lastMidLevel(), 10000);
  EXPECT_TRUE(queue.isPeak(3));
  EXPECT_EQ(queue.lastMidLevel(), 5);
  queue.push(9);
  EXPECT_FALSE(queue.isPeak(3));  // the minimum has moved off the centre

  PeakQueue repeat;  // a second centred window above the last mid-level is not reported
  for (float v : values) repeat.push(v);
  ASSERT_TRUE(repeat.isPeak(3));
  for (float v : {9.f, 8.f, 7.f, 7.f, 7.f, 6.f, 7.f, 8.f, 9.f, 9.f}) repeat.push(v);
  EXPECT_FALSE(repeat.isPeak(2));
  EXPECT_EQ(repeat.lastMidLevel(), 7.5f);
  repeat.clear();
  for (float v : {9.f, 8.f, 7.f, 7.f, 7.f, 6.f, 7.f, 8.f, 9.f, 9.f}) repeat.push(v);
  EXPECT_TRUE(repeat.isPeak(2));
}

TEST(PeakQueue, RefusesAWindowThatHoldsNothing) {
  for (const int window : {0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(window);
    EXPECT_THROW(PeakQueue{window}, std::invalid_argument);
  }
  // The smallest window: its one value is its centre, so a range never forms.
  PeakQueue single(1);
  single.push(3);
  single.push(1);
  EXPECT_FALSE(single.isPeak(0));
}

}  // namespace
}  // namespace pose
