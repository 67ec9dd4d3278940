#include "vision/hand/hand_pose_scores.h"

#include <cmath>

namespace bellis::algorithm {
namespace {

float Distance(const aai_hand_point& a, const aai_hand_point& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// A finger of base b (its knuckle), middle joint m, last joint l and tip t is stretched when its
// tip lies farther from the wrist than its other joints, and its joints nearly on one line.
bool FingerStretched(const aai_hand_point (&k)[AAI_HAND_KEYPOINT_COUNT], int b) {
  const aai_hand_point& w = k[AAI_HAND_WRIST];
  const float tip = Distance(w, k[b + 3]);
  const float straight =
      Distance(k[b], k[b + 1]) + Distance(k[b + 1], k[b + 2]) + Distance(k[b + 2], k[b + 3]);
  return tip > Distance(w, k[b + 2]) && tip > Distance(w, k[b + 1]) &&
         Distance(k[b], k[b + 3]) > 0.8f * straight;
}

// The thumb is stretched when its tip stands away from every joint of the index finger by more
// than a third of the palm (wrist to the middle finger's knuckle).
bool ThumbStretched(const aai_hand_point (&k)[AAI_HAND_KEYPOINT_COUNT]) {
  const float palm = Distance(k[AAI_HAND_WRIST], k[AAI_HAND_MIDDLE_BASE]);
  for (int j = AAI_HAND_INDEX_BASE; j <= AAI_HAND_INDEX_TIP; ++j) {
    if (Distance(k[AAI_HAND_THUMB_TIP], k[j]) <= palm / 3) return false;
  }
  return true;
}

}  // namespace

std::array<bool, 5> StretchedFingers(const aai_hand_point (&k)[AAI_HAND_KEYPOINT_COUNT]) {
  return {ThumbStretched(k), FingerStretched(k, 5), FingerStretched(k, 9), FingerStretched(k, 13),
          FingerStretched(k, 17)};
}

void HandPoseScores(const aai_hand_point (&k)[AAI_HAND_KEYPOINT_COUNT],
                    float (&scores)[AAI_HAND_GESTURE_CLASSES]) {
  for (float& s : scores) s = 0.0f;
  const std::array<bool, 5> f = StretchedFingers(k);
  // thumb, index, middle, ring, little -> class
  struct Pose {
    std::array<bool, 5> fingers;
    int class_index;
  };
  constexpr Pose kPoses[] = {
      {{false, true, false, false, false}, 1}, {{false, true, true, false, false}, 2},
      {{false, true, true, true, false}, 3},   {{false, true, true, true, true}, 4},
      {{true, true, true, true, true}, 5},
  };
  // With the four fingers folded the thumb does not matter: lying along the fist it looks
  // stretched.
  if (!f[1] && !f[2] && !f[3] && !f[4]) {
    scores[kFistClass] = 1.0f;
    return;
  }
  for (const Pose& pose : kPoses) {
    if (pose.fingers == f) scores[pose.class_index] = 1.0f;
  }
}

}  // namespace bellis::algorithm
