// Gesture class scores made from a hand's 21 keypoints, for hands found by networks that have no
// gesture head: which fingers are stretched decides the class, scored 1, every other class 0.
// The classes, as the hand library turns them into gesture codes: 1 to 5 count the stretched
// fingers of the poses "index", "index and middle", "index, middle and ring", "four fingers, no
// thumb" and "all five"; 14 (gesture code 10) is the fist, the four fingers folded whatever the
// thumb does. Any other pose scores nothing (the library's gesture 0). Pure functions.

#pragma once

#include <array>

#include "inference/aai/hand/aai_hand_types.h"

namespace bellis::algorithm {

inline constexpr int kFistClass = 14;

// Whether each finger (thumb, index, middle, ring, little) is stretched out.
std::array<bool, 5> StretchedFingers(const aai_hand_point (&keypoints)[AAI_HAND_KEYPOINT_COUNT]);

// Fills the 30 class scores of the hand library.
void HandPoseScores(const aai_hand_point (&keypoints)[AAI_HAND_KEYPOINT_COUNT],
                    float (&scores)[AAI_HAND_GESTURE_CLASSES]);

}  // namespace bellis::algorithm
