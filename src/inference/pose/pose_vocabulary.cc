/*
 * Holds the fixed tables that name joints, limbs and poses and give each pose its limb angles. The
 * tables are tied together by position alone: a limb's place in getLimbsVec() is its place in an
 * angle row, and a pose number indexes getNameVector() directly but the template table at one
 * less. Reordering one table therefore means reordering its partners. Each getter builds a fresh
 * container, so a caller may change its copy freely.
 */
#include "inference/pose/pose_vocabulary.h"

#include <array>

namespace pose {
namespace {

// Limb order: right upper arm, forearm, whole arm; the same left; right thigh, shin, whole leg;
// the same left. Angles are positive where the far joint lies higher in the picture.
// clang-format off
constexpr std::array<AngleRow, kDefinedPoseCount> kTemplates = {{
    // 1 "Normal"
    {{{-60, -90}, {-60, -90}, {-60, -90}, {-60, -90}, {-60, -90}, {-60, -90},
      {-70, -90}, {-70, -90}, {-70, -90}, {-70, -90}, {-70, -90}, {-70, -90}}},
    // 2 "HandsUp"
    ArmsOnly({{{30, 90}, {60, 90}, {50, 90}, {30, 90}, {60, 90}, {50, 90}}}),
    // 3 "HandsOnHead"
    ArmsOnly({{{20, 70}, {20, 60}, {60, 90}, {20, 70}, {20, 60}, {60, 90}}}),
    // 4 "LHandUp"
    ArmsOnly({{{-60, -90}, {-60, -90}, {-60, -90}, {30, 90}, {60, 90}, {50, 90}}}),
    // 5 "RHandUp"
    ArmsOnly({{{30, 90}, {60, 90}, {50, 90}, {-60, -90}, {-60, -90}, {-60, -90}}}),
    // 6 "HandLeft"
    ArmsOnly({{{-50, -90}, {-30, 30}, {-20, -90}, {-30, 30}, {-30, 30}, {-30, 30}}}),
    // 7 "HandRight"
    ArmsOnly({{{-30, 30}, {-30, 30}, {-30, 30}, {-50, -90}, {-30, 30}, {-20, -90}}}),
    // 8 "DaShape"
    {{{-30, 30}, {-30, 30}, {-30, 30}, {-30, 30}, {-30, 30}, {-30, 30},
      {-45, -90}, {-45, -85}, {-45, -85}, {-45, -90}, {-45, -85}, {-45, -85}}},
    // 9 "HandLeft2"
    ArmsOnly({{{-20, -60}, {-30, -80}, {-60, -90}, {-30, 30}, {-30, 30}, {-30, 30}}}),
    // 10 "HandRight2"
    ArmsOnly({{{-30, 30}, {-30, 30}, {-30, 30}, {-20, -60}, {-30, -80}, {-60, -90}}}),
    // 11 "SuperLeft"
    ArmsOnly({{{-30, 60}, {20, 80}, {60, 90}, {30, 90}, {40, 90}, {40, 90}}}),
    // 12 "SuperRight"
    ArmsOnly({{{30, 90}, {40, 90}, {40, 90}, {-30, 60}, {20, 80}, {60, 90}}}),
    // 13 "Akimbo"
    ArmsOnly({{{-20, -60}, {-30, -80}, {-60, -90}, {-20, -60}, {-30, -80}, {-60, -90}}}),
}};
// clang-format on

}  // namespace

AngleTemplate MakeAngleTemplate(const AngleRow& row) {
  AngleTemplate out;
  out.reserve(row.size());
  // The ends keep their written order: {-60, -90} becomes -60 then -90, so the first is not always
  // the smaller.
  for (const AngleSpan& span : row) out.push_back({span.first, span.second});
  return out;
}

// These numbers are positions in a person's keypoint triples. The tracker relies on the same ones,
// with 8 and 11 as the hips and 0 and 14 to 17 as the face.
std::map<std::string, int> getJointMap() {
  return {{"nose", 0},       {"neck", 1},    {"r_shoulder", 2}, {"r_elbow", 3},  {"r_wrist", 4},
          {"l_shoulder", 5}, {"l_elbow", 6}, {"l_wrist", 7},    {"r_hip", 8},    {"r_knee", 9},
          {"r_ankle", 10},   {"l_hip", 11},  {"l_knee", 12},    {"l_ankle", 13}, {"r_eye", 14},
          {"l_eye", 15},     {"r_ear", 16},  {"l_ear", 17}};
}

// Entry i names the two joints whose angle is span i of a template. Entry 2, right shoulder to
// right wrist, belongs to the third span, the whole right arm.
std::vector<std::vector<std::string>> getLimbsVec() {
  return {{"r_shoulder", "r_elbow"}, {"r_elbow", "r_wrist"}, {"r_shoulder", "r_wrist"},
          {"l_shoulder", "l_elbow"}, {"l_elbow", "l_wrist"}, {"l_shoulder", "l_wrist"},
          {"r_hip", "r_knee"},       {"r_knee", "r_ankle"},  {"r_hip", "r_ankle"},
          {"l_hip", "l_knee"},       {"l_knee", "l_ankle"},  {"l_hip", "l_ankle"}};
}

// Index 0, "Others", has no template and no key in getDefinedAct(). From 1 on the index is the
// pose number, so 13 gives "Akimbo".
std::vector<std::string> getNameVector() {
  return {"Others",    "Normal",  "HandsUp",   "HandsOnHead", "LHandUp",   "RHandUp",    "HandLeft",
          "HandRight", "DaShape", "HandLeft2", "HandRight2",  "SuperLeft", "SuperRight", "Akimbo"};
}

std::map<int, AngleTemplate> getDefinedAct() {
  std::map<int, AngleTemplate> acts;
  for (int number = 1; number <= kDefinedPoseCount; ++number) {
    // Pose numbers start at 1 and the array at 0: pose 2, "HandsUp", comes from kTemplates[1].
    acts[number] = MakeAngleTemplate(kTemplates[number - 1]);
  }
  return acts;
}

}  // namespace pose
