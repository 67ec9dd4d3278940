/*
 * Turns one hand's keypoints and class scores into a gesture, a hand type, image angles and a
 * camera distance. aai_hand_classify_scores has to run before aai_hand_analyse_pose, which reads
 * the stored gesture and may replace it with the parallel-finger rule. Both write into the
 * caller's result, whose scores and keypoints must already be filled. aai_hand_distance needs only
 * the keypoints, from which it solves a three-point pose.
 */
#include "inference/aai/hand/aai_hand_gestures.h"

#include <array>
#include <cmath>

#include "inference/aai/model/aai_geometry.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;

// Gesture code of each class index of the keypoint network.
constexpr std::array<int32_t, AAI_HAND_GESTURE_CLASSES> kGestureOfClass = {
    0,  1,  2,  3, 4,  5,  6,  7,  8, 9,  11, 12, 13, 14, 10,
    15, 17, 18, 0, 19, 20, 21, 22, 0, 23, 0,  0,  16, 0,  24};

// Template hand (millimetres) matched to keypoints 5, 17 and 0.
constexpr float kTemplate[9] = {-35.538895f, -29.188995f, 0.0f,       28.461111f, -25.033514f,
                                0.0f,        7.0777826f,  54.222511f, 0.0f};

// Rule 25: the four fingers point within 15 degrees of each other, the thumb along the index
// finger, the palm open and the middle fingertip straight.
bool FingersParallel(const aai_hand_keypoint_result& h) {
  float lo = h.finger_directions[0];
  float hi = lo;
  for (float b : h.finger_directions) {
    lo = std::fmin(lo, b);
    hi = std::fmax(hi, b);
  }
  const float thumb = h.thumb_direction - h.finger_directions[0];
  return hi - lo < 15.0f && thumb > -30.0f && thumb < 30.0f && std::fabs(h.palm_spread) >= 5.0f &&
         std::fabs(h.tip_directions[1] - h.finger_directions[1]) <= 10.0f;
}

}  // namespace

extern "C" {

float aai_hand_direction(const aai_hand_point* a, const aai_hand_point* b) {
  // Image rows grow downwards, so a step from (10, 10) to (10, 20) gives 90 degrees.
  return static_cast<float>(std::atan2(b->y - a->y, b->x - a->x) * kDegreesPerRadian);
}

void aai_hand_classify_scores(aai_hand_keypoint_result* hand) {
  int32_t best = 0;
  for (int32_t i = 1; i < AAI_HAND_GESTURE_CLASSES; ++i) {
    if (hand->gesture_scores[i] > hand->gesture_scores[best]) best = i;
  }
  // Several classes share code 0, and codes do not follow class order: class 14 gives 10 and class
  // 27 gives 16.
  hand->gesture = kGestureOfClass[static_cast<size_t>(best)];
  hand->gesture_score = hand->gesture_scores[best];
  // Entry 0 takes no part: {0.8, 0.05, 0.15} gives type 2 with score 0.15.
  hand->hand_type = hand->handedness[2] > hand->handedness[1] ? 2 : 1;
  hand->hand_type_score = hand->handedness[hand->hand_type];
}

float aai_hand_keypoint_distance(const aai_hand_point* a, const aai_hand_point* b) {
  return std::sqrt((a->x - b->x) * (a->x - b->x) + (a->y - b->y) * (a->y - b->y));
}

float aai_hand_palm_span(const aai_hand_point* keypoints) {
  const aai_hand_point* k = keypoints;
  return std::fmax(aai_hand_keypoint_distance(&k[AAI_HAND_WRIST], &k[AAI_HAND_MIDDLE_BASE]),
                   aai_hand_keypoint_distance(&k[AAI_HAND_INDEX_BASE], &k[AAI_HAND_LITTLE_BASE]));
}

void aai_hand_analyse_pose(aai_hand_keypoint_result* hand, double time_ms) {
  const aai_hand_point* k = hand->keypoints;
  // Each finger holds four consecutive keypoints from its base, so base + 3 is the tip; 17 + 3 =
  // 20 is the last index.
  static constexpr int kPalm[4] = {5, 9, 13, 17};
  for (int i = 0; i < 4; ++i) {
    const int base = kPalm[i];
    hand->palm_directions[i] = aai_hand_direction(&k[0], &k[base]);
    hand->finger_directions[i] = aai_hand_direction(&k[base], &k[base + 3]);
    hand->tip_directions[i] = aai_hand_direction(&k[base + 2], &k[base + 3]);
  }
  hand->thumb_direction = aai_hand_direction(&k[2], &k[4]);
  hand->direction_5_17 = aai_hand_direction(&k[5], &k[17]);
  hand->palm_spread = hand->palm_directions[3] - hand->palm_directions[0];
  // Only the wrist and the finger bases enter the box, so curling the fingers leaves the size
  // alone.
  float x1 = k[0].x, x2 = k[0].x, y1 = k[0].y, y2 = k[0].y;
  for (int i : kPalm) {
    x1 = std::fmin(x1, k[i].x);
    x2 = std::fmax(x2, k[i].x);
    y1 = std::fmin(y1, k[i].y);
    y2 = std::fmax(y2, k[i].y);
  }
  hand->palm_size = std::fmax(x2 - x1, y2 - y1);
  hand->position_9[0] = k[9].x;
  hand->position_9[1] = k[9].y;
  hand->time_ms = time_ms;
  // The rule reads the angles set above, so it must come after them.
  if (hand->gesture != 4 && FingersParallel(*hand)) {
    hand->gesture = AAI_HAND_GESTURE_RULE;
    hand->gesture_score = 1.0f;
  }
}

float aai_hand_distance(const aai_hand_keypoint_result* hand, int32_t width, int32_t height,
                        float field_of_view) {
  const float half_width = static_cast<float>(width) / 2.0f;
  // Half the width over the tangent of half the angle: 640 pixels at 90 degrees give 320.
  const float focal = static_cast<float>(half_width / std::tan(field_of_view / 2.0 * kPi / 180.0));
  const float camera[9] = {focal, 0.0f, half_width, 0.0f, focal, static_cast<float>(height) / 2.0f,
                           0.0f,  0.0f, 1.0f};
  const aai_hand_point* k = hand->keypoints;
  // Same point order as the rows of kTemplate, which the solver pairs with these pixels.
  const float pixels[6] = {k[5].x, k[5].y, k[17].x, k[17].y, k[0].x, k[0].y};
  // A three-point pose has up to four solutions, hence the room for four.
  double rotations[4 * 9];
  double translations[4 * 3];
  int32_t count = 0;
  if (aai_p3p_from_pixels(rotations, translations, kTemplate, pixels, camera, nullptr, &count) !=
          0 ||
      count <= 0) {
    return AAI_HAND_DISTANCE_UNSOLVED;
  }
  float sum = 0.0f;
  // Averages the depth, the third translation value, over the solutions; count is above 0 here, so
  // the division is defined.
  for (int32_t i = 0; i < count; ++i) sum += static_cast<float>(translations[i * 3 + 2]);
  return sum / static_cast<float>(count);
}

}  // extern "C"
