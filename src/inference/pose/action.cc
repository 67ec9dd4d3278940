/*
 * Recognises static poses from limb angles and counts repetitions of a chosen sport, from one flat
 * keypoint vector per call. Both entry points first cut their copy of the vector down to the first
 * person. The static path compares limb angles with definedActs, settles some acts by how far an
 * arm reaches, and changes no member. The counting path depends on setSportType having been called
 * and carries sportCnt and phase from one call to the next.
 */
#include "inference/pose/action.h"

#include <algorithm>
#include <cmath>

#include "inference/pose/keypoint_decoding.h"

namespace pose {
namespace {

// Shoulder keypoints. ArmReach takes the two keypoints after a shoulder as the rest of the arm, so
// 2 stands for 2, 3, 4 and 5 for 5, 6, 7.
constexpr int kRightShoulder = 2;
constexpr int kLeftShoulder = 5;
// Keys of definedActs whose angles alone do not decide: recognizeStaticAction also checks the arms
// for them.
constexpr int kHandsOnHead = 3;
constexpr int kSuperLeft = 11;
constexpr int kSuperRight = 12;
// Keeps the sine of a segment of no length defined.
constexpr double kLengthGuard = 0.0001;
constexpr double kPi = 3.14159265;
constexpr int kHalfTurnDegrees = 180;
// An arm counts as straight when shoulder to wrist reaches this share of its two segments.
constexpr float kStraightArmShare = 0.9f;

}  // namespace

float Action::SegmentLength(float dx, float dy) {
  return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// The angle to the horizontal in degrees, between -90 and 90. Only the sign of dy survives: (3, 4)
// and (-3, 4) both give about 53. A segment of no length gives 0.
float Action::SegmentAngle(float dx, float dy) {
  const float length = SegmentLength(dx, dy);
  return static_cast<float>(std::asin(dy / (length + kLengthGuard)) * kHalfTurnDegrees / kPi);
}

Action::Action() { init(); }

void Action::init() {
  definedActs = getDefinedAct();
  actNames = getNameVector();
  jointMap = getJointMap();
  limbsVec = getLimbsVec();
  sportType = kNoSport;
  initCnt();
}

void Action::initCnt() {
  sportCnt = 0;
  phase = 0;
  peakQueue.clear();
}

void Action::setSportType(int32_t type) {
  // Setting the same sport again keeps the running count; only a change clears it.
  if (type != sportType) initCnt();
  sportType = type;
}

bool Action::FirstPerson(std::vector<float>& keypoints) const {
  const int32_t values = static_cast<int32_t>(keypoints.size());
  // Whole division: a vector even one value short of a person gives 0 and is refused.
  if (values / (kValuesPerPart * jointCount) <= 0) return false;
  keypoints.resize(static_cast<size_t>(kValuesPerPart) * jointCount);
  return true;
}

// One angle per limb, in the order of limbsVec, which is the order isAnglesMatched expects of the
// ranges.
std::vector<float> Action::calLimbAngles(std::vector<float> keypoints) const {
  std::vector<float> angles;
  angles.reserve(limbsVec.size());
  for (const std::vector<std::string>& limb : limbsVec) {
    const int a = jointMap.at(limb[0]), b = jointMap.at(limb[1]);
    const float dx = keypoints[a * kValuesPerPart] - keypoints[b * kValuesPerPart];
    const float dy = keypoints[a * kValuesPerPart + 1] - keypoints[b * kValuesPerPart + 1];
    angles.push_back(SegmentAngle(dx, dy));
  }
  return angles;
}

// Angle i is tested against range i, so there must be at least as many ranges as angles. A range
// may give its ends in either order, both ends count as inside, and a NaN angle never matches.
bool Action::isAnglesMatched(std::vector<float> angles, std::vector<AngleRange> ranges) {
  for (size_t i = 0; i < angles.size(); ++i) {
    const float lo = std::min(ranges[i][0], ranges[i][1]);
    const float hi = std::max(ranges[i][0], ranges[i][1]);
    if (!(lo <= angles[i] && angles[i] <= hi)) return false;
  }
  return true;
}

// Returns 1 for a straight arm, -1 for a bent one and 0 exactly at the limit. With two segments of
// 10 the limit is 18: a reach of 20 gives 1, one of 15 gives -1.
int Action::ArmReach(const std::vector<float>& keypoints, int shoulder) {
  const float* s = &keypoints[shoulder * kValuesPerPart];
  const float* e = s + kValuesPerPart;
  const float* w = e + kValuesPerPart;
  auto distance = [](const float* a, const float* b) {
    return SegmentLength(a[0] - b[0], a[1] - b[1]);
  };
  const float limit = kStraightArmShare * (distance(s, e) + distance(e, w));
  const float reach = distance(s, w);
  return reach < limit ? -1 : reach > limit ? 1 : 0;
}

int32_t Action::recognizeStaticAction(std::vector<float> keypoints) {
  if (!FirstPerson(keypoints)) return -1;
  const std::vector<float> angles = calLimbAngles(keypoints);
  for (const auto& [number, ranges] : definedActs) {
    if (!isAnglesMatched(angles, ranges)) continue;
    switch (number) {
      case kHandsOnHead:
        // One bent arm is enough here. A reach exactly at the limit passes this test and the
        // straight-arm ones below.
        if (ArmReach(keypoints, kRightShoulder) <= 0 || ArmReach(keypoints, kLeftShoulder) <= 0) {
          return number;
        }
        // Leaves only the switch: when the arms do not fit, the search goes on with the next act.
        break;
      case kSuperLeft:
        if (ArmReach(keypoints, kLeftShoulder) >= 0) return number;
        break;
      case kSuperRight:
        if (ArmReach(keypoints, kRightShoulder) >= 0) return number;
        break;
      default:
        return number;
    }
  }
  return -1;
}

int32_t Action::countingDynamicAction(std::vector<float> keypoints) {
  // Too few keypoints leave the count as it is, and this is tested before the sport, so such a
  // frame returns the count even when no sport is set.
  if (!FirstPerson(keypoints)) return sportCnt;
  if (sportType <= 0) return -1;
  bool completed = false;
  switch (sportType) {
    case kRopeSkipping:
      completed = actRopeSkipping(keypoints);
      break;
    case kJumpingJack:
      completed = actJumpingJack(keypoints);
      break;
    case kDeepSquat:
      completed = actDeepSquat(keypoints);
      break;
    case kArmCircle:
      completed = actArmCircle(keypoints);
      break;
    case kUpdownStretching:
      completed = actUpdownStretching(keypoints);
      break;
    case kChestExpanding:
      completed = actChestExpanding(keypoints);
      break;
    case kSitUp:
      completed = actSitUp(keypoints);
      break;
    case kPushUp:
      completed = actPushUp(keypoints);
      break;
    case kKneelPushUp:
      completed = actKneelPushUp(keypoints);
      break;
    default:
      return sportCnt;
  }
  if (completed) {
    // The next repetition starts again from phase 0, while peakQueue is not cleared here.
    phase = 0;
    ++sportCnt;
  }
  return sportCnt;
}

std::string Action::getNameByIdx(int32_t number) const {
  // Any number out of range, including the -1 of recognizeStaticAction, gives the first name, so
  // actNames must not be empty.
  if (number < 0 || number >= static_cast<int32_t>(actNames.size())) return actNames[0];
  return actNames[number];
}

Action::Joint Action::JointNamed(const std::vector<float>& keypoints, const char* name) const {
  const int j = jointMap.at(name);
  return {keypoints[j * kValuesPerPart], keypoints[j * kValuesPerPart + 1],
          keypoints[j * kValuesPerPart + 2]};
}

}  // namespace pose
