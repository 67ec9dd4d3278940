// The per-hand rules of the hand detector that need no network: the static gesture and
// handedness decision over the keypoint network's scores, the image-space angles of the hand,
// the rule gesture 25 built on them, and the camera distance from the three-point pose of a
// template hand. Stateless; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The gesture code that a rule assigns: all four fingers parallel with the thumb along them.
enum { AAI_HAND_GESTURE_RULE = 25, AAI_HAND_DISTANCE_UNSOLVED = -100 };

// The direction from a to b in degrees: single-precision atan2 of (dy, dx), scaled in double.
float aai_hand_direction(const aai_hand_point* a, const aai_hand_point* b);

// The distance from a to b in the image plane, in single precision.
float aai_hand_keypoint_distance(const aai_hand_point* a, const aai_hand_point* b);

// The size of the palm: the longer of wrist to middle-finger base and index-finger base to
// little-finger base.
float aai_hand_palm_span(const aai_hand_point* keypoints);

// Gesture by arg-max over the 30 class scores (ties keep the lower class) through the class
// table, and hand type 2 when the third handedness probability beats the second, else 1.
void aai_hand_classify_scores(aai_hand_keypoint_result* hand);

// Fills the direction fields, the palm spread and size, the position of keypoint 9 and the
// frame time; applies rule gesture 25 unless the gesture is 4.
void aai_hand_analyse_pose(aai_hand_keypoint_result* hand, double time_ms);

// Mean depth of the template hand's three-point pose for a frame of the given size and
// horizontal field of view (degrees), or -100 when no pose is found.
float aai_hand_distance(const aai_hand_keypoint_result* hand, int32_t width, int32_t height,
                        float field_of_view);

#ifdef __cplusplus
}  // extern "C"
#endif
