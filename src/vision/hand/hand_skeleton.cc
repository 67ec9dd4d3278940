/*
 * Turns flat lists of hand keypoints into rig translations and bone polylines. Both functions walk
 * the list one whole hand at a time, keep no state, and leave out a trailing part of a hand.
 */
#include "vision/hand/hand_skeleton.h"

#include "effects/base/log.h"

namespace bellis::algorithm {

// Nine entries a finger: the wrist, four points out and the same four back, so 5 * 9 = 45. The
// last run ends at point 17.
const int kHandSkeletonOrder[kHandSkeletonVertexCount] = {
    0,  1,  2,  3, 4, 4,  3,  2,  1,  0,  5,  6,  7,  8, 8,  7,  6,  5,  0,  9,  10, 11, 12,
    12, 11, 10, 9, 0, 13, 14, 15, 16, 16, 15, 14, 13, 0, 17, 18, 19, 20, 20, 19, 18, 17};

std::vector<Mat4> HandRigMatrices(const std::vector<float>& points, int rig_type,
                                  const HandRigFrame& frame) {
  std::vector<Mat4> matrices;
  const size_t hands = points.size() / (2 * kHandPointCount);
  for (size_t h = 0; h < hands; ++h) {
    const float* p = points.data() + h * 2 * kHandPointCount;
    float x = 0;
    float y = 0;
    if (rig_type >= 0 && rig_type <= 4) {
      // Rig type 1 gives 4 + 4 * 1 = 8, the second finger's tip.
      const int tip = 4 + 4 * rig_type;
      x = p[2 * tip];
      y = p[2 * tip + 1];
    } else if (rig_type == 5) {
      x = (p[2 * 4] + p[2 * 8]) / 2;
      y = (p[2 * 4 + 1] + p[2 * 8 + 1]) / 2;
    } else {
      BELLIS_LOGE("unknown hand rig type!!");
      continue;
    }
    // With height 720, y 200, out_rect_y 40 and no flip: 720 - 200 - 40 = 480.
    const float rig_y = (frame.flip_y ? y : frame.texture_height - y) - frame.out_rect_y;
    matrices.push_back(Mat4::Translation({x, rig_y, 0}));
  }
  return matrices;
}

std::vector<std::vector<Vec2>> HandSkeletonLines(const std::vector<float>& points) {
  std::vector<std::vector<Vec2>> lines;
  const size_t hands = points.size() / (2 * kHandPointCount);
  for (size_t h = 0; h < hands; ++h) {
    const float* p = points.data() + h * 2 * kHandPointCount;
    std::vector<Vec2> line;
    line.reserve(kHandSkeletonVertexCount);
    for (int k : kHandSkeletonOrder) line.push_back({p[2 * k], p[2 * k + 1]});
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace bellis::algorithm
