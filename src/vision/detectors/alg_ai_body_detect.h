// Body pose detection: the record it hands to subscribers of function type 0x2000 (the body
// shaping algorithm and the application's body delegate).

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

// Joints a person, in the pose runtime's order: 0 nose, 1 neck, 2 to 4 right shoulder, elbow and
// wrist, 5 to 7 left shoulder, elbow and wrist, 8 to 10 right hip, knee and ankle, 11 to 13 left
// hip, knee and ankle, 14 right eye, 15 left eye, 16 right ear, 17 left ear.
inline constexpr int kBodyJointCount = 18;
inline constexpr int kMaxBodyPersons = 10;

// The persons of one frame. Owns its values: a copy, not a view of the detector.
class BodyDetectData : public AlgResult {
 public:
  static SharedRef<BodyDetectData> Create(Engine* engine);

  int32_t person_count = 0;
  // The static pose class of the frame when counting is off, else 0.
  int32_t pose_type = 0;
  // The engine's sport type at the time of the frame: 0 none, 1 rope skipping, 2 jumping jack,
  // 3 deep squat, 4 arm circle, 5 up-down stretching, 6 chest expanding, 7 sit-up, 8 push-up,
  // 9 kneel push-up.
  int32_t sport_type = 0;
  // Exercise repetitions when counting is on, else 0.
  int32_t sport_count = 0;
  // kBodyJointCount a person, person by person, in render coordinates.
  std::vector<Vec2> joint_points;
  // kBodyJointCount a person: the runtime's score x 100.
  std::vector<int32_t> point_scores;
  // One a person.
  std::vector<int32_t> person_ids;
};

}  // namespace bellis::algorithm
