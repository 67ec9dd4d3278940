#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

// The vocabulary of static-pose and exercise recognition: joint names, the limbs whose angles are
// measured, the pose names and the angle templates of the defined poses. Each call builds a new
// container.
namespace pose {

// A range of angles in degrees; its two values may come in either order.
using AngleRange = std::vector<float>;
// One range per limb angle, in limb order.
using AngleTemplate = std::vector<AngleRange>;

inline constexpr int kLimbAngleCount = 12;
inline constexpr int kDefinedPoseCount = 13;

// A template as constant data: the two values of each range.
struct AngleSpan {
  float first, second;
};
using AngleRow = std::array<AngleSpan, kLimbAngleCount>;
AngleTemplate MakeAngleTemplate(const AngleRow& row);

// A range that admits every angle.
inline constexpr AngleSpan kAnyAngle{-100, 100};

// A template that constrains the six arm angles (right arm, then left) or the six leg angles
// only.
constexpr AngleRow ArmsOnly(const std::array<AngleSpan, 6>& arms) {
  AngleRow row{};
  for (int i = 0; i < kLimbAngleCount; ++i) row[i] = i < 6 ? arms[i] : kAnyAngle;
  return row;
}
constexpr AngleRow LegsOnly(const std::array<AngleSpan, 6>& legs) {
  AngleRow row{};
  for (int i = 0; i < kLimbAngleCount; ++i) row[i] = i < 6 ? kAnyAngle : legs[i - 6];
  return row;
}

std::map<std::string, int> getJointMap();
std::vector<std::vector<std::string>> getLimbsVec();
std::vector<std::string> getNameVector();
// Pose numbers 1 to 13 to their templates.
std::map<int, AngleTemplate> getDefinedAct();

}  // namespace pose
