#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "inference/pose/keypoint_decoding.h"

// Test figures: 18 joints of a person facing the camera (its right on the picture's left), as
// (x, y) in pixels with y downwards, and the flat (x, y, score) list the decoder produces.
namespace pose::test {

struct Point {
  float x, y;
};
using Figure = std::array<Point, kPartCount>;

inline std::vector<float> Keypoints(const std::vector<Figure>& figures, float score = 0.9f) {
  std::vector<float> out;
  for (const Figure& figure : figures) {
    for (const Point& p : figure) out.insert(out.end(), {p.x, p.y, score});
  }
  return out;
}

// A segment from `from` of `length` at `degrees` above the horizontal, towards +x (`outward`
// +1) or -x (-1).
inline Point Towards(Point from, float length, float degrees, int direction) {
  const double radians = degrees * 3.14159265358979 / 180;
  return {static_cast<float>(from.x + direction * length * std::cos(radians)),
          static_cast<float>(from.y - length * std::sin(radians))};
}

// One arm or leg: the angle of its upper and lower segment, the lower one's direction against
// the upper's (+1 the same way, -1 folded back), and the lower segment's length.
struct Limb {
  float upper_degrees;
  float lower_degrees;
  int fold = 1;
  float lower_length = 40;
};

// A figure whose right and left arms and legs take the given angles; shoulders 60 apart, hips
// 40 apart, upper segments 40 long.
inline Figure Pose(Limb right_arm, Limb left_arm, Limb right_leg, Limb left_leg) {
  Figure f{};
  f[1] = {200, 150};                       // neck
  f[0] = {200, 110};                       // nose
  f[14] = {190, 100}, f[15] = {210, 100};  // eyes
  f[16] = {180, 105}, f[17] = {220, 105};  // ears
  f[2] = {170, 150}, f[5] = {230, 150};    // shoulders
  f[8] = {180, 260}, f[11] = {220, 260};   // hips
  auto limb = [&](int root, int mid, int end, Limb l, int outward) {
    f[mid] = Towards(f[root], 40, l.upper_degrees, outward);
    f[end] = Towards(f[mid], l.lower_length, l.lower_degrees, outward * l.fold);
  };
  limb(2, 3, 4, right_arm, -1);
  limb(5, 6, 7, left_arm, +1);
  limb(8, 9, 10, right_leg, -1);
  limb(11, 12, 13, left_leg, +1);
  return f;
}

inline Limb Straight(float degrees) { return {degrees, degrees}; }

}  // namespace pose::test
