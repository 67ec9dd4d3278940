// The nine exercise counters of Action: posture sequences, arm spread, trunk angle and the
// neck's jumps.
#include <array>
#include <cmath>

#include "inference/pose/action.h"

namespace pose {
namespace {

// Posture templates, in the limb order of the defined poses.
// clang-format off
constexpr AngleRow kJumpingJackClosed = {{
    {-60, -90}, {-60, -90}, {-60, -90}, {-60, -90}, {-60, -90}, {-60, -90},
    {-75, -90}, {-75, -90}, {-75, -90}, {-75, -90}, {-75, -90}, {-75, -90}}};
// The last six entries overlap with the closed posture between -75 and -80, so an angle of -78
// there suits both; the first six, at least 45 here and at most -60 there, tell the two apart.
constexpr AngleRow kJumpingJackOpen = {{
    {45, 90}, {45, 90}, {60, 90}, {45, 90}, {45, 90}, {60, 90},
    {-45, -80}, {-45, -80}, {-45, -80}, {-45, -80}, {-45, -80}, {-45, -80}}};
// clang-format on
constexpr AngleRow kSquatRightSquatting =
    LegsOnly({{{-30, 30}, {-45, -90}, {-45, -90}, kAnyAngle, kAnyAngle, kAnyAngle}});
constexpr AngleRow kSquatRightStanding =
    LegsOnly({{{-75, -90}, {-75, -90}, {-75, -90}, kAnyAngle, kAnyAngle, kAnyAngle}});
// Each squat row constrains three leg entries and gives kAnyAngle to the other three, so
// actDeepSquat passes the right and left rows as alternatives.
constexpr AngleRow kSquatLeftSquatting =
    LegsOnly({{kAnyAngle, kAnyAngle, kAnyAngle, {-30, 30}, {-45, -90}, {-45, -90}}});
constexpr AngleRow kSquatLeftStanding =
    LegsOnly({{kAnyAngle, kAnyAngle, kAnyAngle, {-75, -90}, {-75, -90}, {-75, -90}}});
constexpr AngleRow kArmCircleAbove =
    ArmsOnly({{{-30, 30}, {-30, 30}, {5, 20}, {-30, 30}, {-30, 30}, {5, 20}}});
// Differs from the row above only in the third and sixth entries. Angles between -5 and 5 there
// fit neither row, so jitter around level does not advance the sequence.
constexpr AngleRow kArmCircleBelow =
    ArmsOnly({{{-30, 30}, {-30, 30}, {-5, -20}, {-30, 30}, {-30, 30}, {-5, -20}}});
constexpr AngleRow kStretchArmsUp =
    ArmsOnly({{{50, 90}, {50, 90}, {50, 90}, {50, 90}, {50, 90}, {50, 90}}});
constexpr AngleRow kStretchArmsDown =
    ArmsOnly({{{-30, -60}, {45, 90}, {-20, 20}, {-30, -60}, {45, 90}, {-20, 20}}});
constexpr AngleRow kChestArmsLevel =
    ArmsOnly({{{-30, 30}, {-30, 30}, kAnyAngle, {-30, 30}, {-30, 30}, kAnyAngle}});

// The trunk-angle counters: ignore above, phase 0 to 1 below, phase 1 to 2 above (degrees).
constexpr float kTrunkIgnoreAbove = 45;
constexpr float kSitUpStartBelow = 5, kSitUpCompleteAbove = 10;
constexpr float kPushUpStartBelow = 5, kPushUpCompleteAbove = 10;
constexpr float kKneelPushUpStartBelow = 10, kKneelPushUpCompleteAbove = 20;

// Chest expanding: the wrists come together (under this many shoulder widths apart), then
// spread (beyond this many).
constexpr double kWristsTogether = 1.1;
constexpr double kWristsSpread = 2;

// Rope skipping: a jump counts when the neck's range passes this share of the neck-to-hips height.
constexpr float kJumpShareOfTrunk = 0.1f;

}  // namespace

// Moves phase from 0 through 1 to 2 as the postures appear in order; an alternative may be null.
// Frames that do not fit leave phase alone. Nothing here leaves phase 2, so the result stays true
// until phase is reset elsewhere.
bool Action::PostureSequence(const std::vector<float>& keypoints, const AngleTemplate& first,
                             const AngleTemplate* first_alternative, const AngleTemplate& second,
                             const AngleTemplate* second_alternative) {
  const std::vector<float> angles = calLimbAngles(keypoints);
  auto passes = [&](const AngleTemplate& one, const AngleTemplate* other) {
    return isAnglesMatched(angles, one) || (other != nullptr && isAnglesMatched(angles, *other));
  };
  // One step per frame at most: a frame that fits both postures reaches phase 1, and a later one
  // has to show the second posture.
  if (phase == 0) {
    if (passes(first, first_alternative)) phase = 1;
  } else if (phase == 1) {
    if (passes(second, second_alternative)) phase = 2;
  }
  return phase == 2;
}

bool Action::actJumpingJack(std::vector<float> keypoints) {
  static const AngleTemplate closed = MakeAngleTemplate(kJumpingJackClosed);
  static const AngleTemplate open = MakeAngleTemplate(kJumpingJackOpen);
  return PostureSequence(keypoints, closed, nullptr, open, nullptr);
}

// The repetition completes when the squat is reached, not on standing up again. The leg that shows
// standing need not be the one that later shows the squat.
bool Action::actDeepSquat(std::vector<float> keypoints) {
  static const AngleTemplate right_standing = MakeAngleTemplate(kSquatRightStanding);
  static const AngleTemplate left_standing = MakeAngleTemplate(kSquatLeftStanding);
  static const AngleTemplate right_squatting = MakeAngleTemplate(kSquatRightSquatting);
  static const AngleTemplate left_squatting = MakeAngleTemplate(kSquatLeftSquatting);
  return PostureSequence(keypoints, right_standing, &left_standing, right_squatting,
                         &left_squatting);
}

bool Action::actArmCircle(std::vector<float> keypoints) {
  static const AngleTemplate above = MakeAngleTemplate(kArmCircleAbove);
  static const AngleTemplate below = MakeAngleTemplate(kArmCircleBelow);
  return PostureSequence(keypoints, above, nullptr, below, nullptr);
}

bool Action::actUpdownStretching(std::vector<float> keypoints) {
  static const AngleTemplate up = MakeAngleTemplate(kStretchArmsUp);
  static const AngleTemplate down = MakeAngleTemplate(kStretchArmsDown);
  return PostureSequence(keypoints, up, nullptr, down, nullptr);
}

bool Action::actChestExpanding(std::vector<float> keypoints) {
  static const AngleTemplate level = MakeAngleTemplate(kChestArmsLevel);
  const Joint ls = JointNamed(keypoints, "l_shoulder"), rs = JointNamed(keypoints, "r_shoulder");
  const Joint lw = JointNamed(keypoints, "l_wrist"), rw = JointNamed(keypoints, "r_wrist");
  // The negated tests also turn away a NaN score. These early returns leave phase as it is, so a
  // dropped frame does not lose the wrists-together step.
  if (!(ls.score > 0) || !(rs.score > 0) || !(lw.score > 0) || !(rw.score > 0)) return false;
  if (!isAnglesMatched(calLimbAngles(keypoints), level)) return false;
  const double shoulders = SegmentLength(ls.x - rs.x, ls.y - rs.y);
  const double wrists = SegmentLength(lw.x - rw.x, lw.y - rw.y);
  // With shoulders 50 apart, wrists nearer than 55 set phase 1 and wrists then farther than 100
  // set phase 2; in between nothing changes.
  if (phase == 1) {
    if (wrists > kWristsSpread * shoulders) phase = 2;
  } else if (phase == 0) {
    if (wrists < kWristsTogether * shoulders) phase = 1;
  }
  return phase == 2;
}

// Drives the same three phases as PostureSequence from a single angle, neck to the middle of a
// left and a right joint.
bool Action::TrunkAngle(const std::vector<float>& keypoints, const char* left, const char* right,
                        float start_below, float complete_above) {
  const Joint neck = JointNamed(keypoints, "neck");
  const Joint a = JointNamed(keypoints, left), b = JointNamed(keypoints, right);
  if (neck.score == 0) return false;
  if (a.score == 0 && b.score == 0) return false;
  float mx, my;
  if (a.score != 0 && b.score != 0) {
    mx = (a.x + b.x) / 2;
    my = (a.y + b.y) / 2;
  } else {
    // With one side missing, the joint that was found stands in for the midpoint.
    const Joint& only = a.score != 0 ? a : b;
    mx = only.x;
    my = only.y;
  }
  const float angle = SegmentAngle(mx - neck.x, my - neck.y);
  // Has to come before the phase tests: without it an angle of 60 would complete a repetition in
  // phase 1.
  if (angle > kTrunkIgnoreAbove) return false;
  // With the sit-up limits of 5 and 10, angles of 3, 7 and 12 in successive frames give phase 1,
  // no change, then phase 2. The gap keeps an angle wavering around one limit from completing a
  // repetition.
  if (angle < start_below && phase == 0) {
    phase = 1;
  } else if (angle > complete_above && phase == 1) {
    phase = 2;
  }
  return phase == 2;
}

bool Action::actSitUp(std::vector<float> keypoints) {
  return TrunkAngle(keypoints, "l_hip", "r_hip", kSitUpStartBelow, kSitUpCompleteAbove);
}

bool Action::actPushUp(std::vector<float> keypoints) {
  return TrunkAngle(keypoints, "l_ankle", "r_ankle", kPushUpStartBelow, kPushUpCompleteAbove);
}

bool Action::actKneelPushUp(std::vector<float> keypoints) {
  return TrunkAngle(keypoints, "l_knee", "r_knee", kKneelPushUpStartBelow,
                    kKneelPushUpCompleteAbove);
}

bool Action::actRopeSkipping(std::vector<float> keypoints) {
  const Joint neck = JointNamed(keypoints, "neck");
  const Joint lh = JointNamed(keypoints, "l_hip"), rh = JointNamed(keypoints, "r_hip");
  if (!(neck.score > 0) || !(lh.score > 0) || !(rh.score > 0)) return false;
  // Pushed only after the joint checks, so the position of a missing neck stays out of the
  // history, and before isPeak, so the test comes after this frame is in.
  peakQueue.push(neck.y);
  // The height is taken along y and scales with the person's size in the picture: hips at 300 and
  // 310 with a neck at 200 give |-305 + 200| * 0.1 = 10.5.
  const float threshold = std::fabs((lh.y + rh.y) * -0.5f + neck.y) * kJumpShareOfTrunk;
  return peakQueue.isPeak(threshold);
}

}  // namespace pose
