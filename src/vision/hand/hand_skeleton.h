// The hand skeleton: the rig matrices that anchor effects on a hand and the polyline that draws
// a hand's bones, over the 21 keypoints of each hand (0 the wrist, then four points a finger from
// its base to its tip).

#pragma once

#include <vector>

#include "effects/base/types.h"

namespace bellis::algorithm {

inline constexpr int kHandPointCount = 21;
inline constexpr int kHandSkeletonVertexCount = 45;

// The keypoint order of the skeleton polyline: out along each finger and back to the wrist.
extern const int kHandSkeletonOrder[kHandSkeletonVertexCount];

// What the rig needs of the frame, taken when the record is made.
struct HandRigFrame {
  bool flip_y = false;       // y is already bottom-up.
  float texture_height = 0;  // The input texture's height.
  float out_rect_y = 0;      // The output rectangle's y.
};

// One translation to (x, y', 0) a hand for the rig point of `rig_type` (0 to 5), with y' =
// (flip_y ? y : texture_height - y) - out_rect_y; `points` holds (x, y) pairs, 21 a hand, of
// which every whole hand is used. Another rig type logs once a hand and adds nothing for it.
std::vector<Mat4> HandRigMatrices(const std::vector<float>& points, int rig_type,
                                  const HandRigFrame& frame);

// One 45-vertex polyline a whole hand of `points`.
std::vector<std::vector<Vec2>> HandSkeletonLines(const std::vector<float>& points);

}  // namespace bellis::algorithm
