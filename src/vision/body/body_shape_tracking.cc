// Key-point intake, gap filling and jitter suppression of the body-shape engine.

#include <cmath>

#include "vision/body/body_shape_engine.h"

namespace bellis::algorithm {
namespace {

// Gap filling and smoothing cover only these points. Elbows and wrists are not among them and keep
// their positions as read.
constexpr int kStablePoints[] = {
    kJointNose,    kJointNeck,     kJointRightShoulder, kJointLeftShoulder, kJointRightHip,
    kJointLeftHip, kJointRightEye, kJointLeftEye,       kJointRightEar,     kJointLeftEar};

// A motion that cannot be measured, and its distance.
constexpr Vec2 kNoMotion{-10000.0f, -10000.0f};
// A measured distance is never below 0, so SmoothPoints finds the unmeasured points by the sign
// alone.
constexpr float kNoDistance = -1.0f;

// Fractions of the body scale under which a body counts as still.
constexpr float kStillMotionLimit = 0.16f;
constexpr float kStillMeanLimit = 0.1f;
// Jitter: the share of the body scale under which a point counts as quiet, how much more the
// points must scatter than move together, and how far the smoothed copy follows each frame.
constexpr float kQuietLimit = 0.3f;
constexpr float kScatterOverDrift = 1.2f;
constexpr float kJitterLimit = 0.1f;
constexpr double kSmoothKeep = 0.8;
constexpr double kSmoothFollow = 0.2;
constexpr int kMinQuietPoints = 3;
constexpr int kMinValidPoints = 3;
constexpr int kMaxFaceCountWithoutTorso = 2;
constexpr int kMinTorsoCount = 3;

Vec2 Sub(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
float Length(Vec2 v) { return std::hypot(v.x, v.y); }

}  // namespace

BodyShapeEngine::BodyShapeEngine() = default;

void BodyShapeEngine::ClearOutput() {
  positions_.clear();
  texcoords_.clear();
  indices_.clear();
}

// ResetFrame clears the per-frame values but leaves previous_ and smoothed_, which ReadPoints
// measures against. Both are seeded only after reading, so a first frame has no distances. A frame
// refused here drops both, and the next usable one starts afresh.
void BodyShapeEngine::LoadKeyPoints(const std::vector<int32_t>& key_points, bool keep_y, int width,
                                    int height) {
  width_ = static_cast<float>(width);
  height_ = static_cast<float>(height);
  keep_y_ = keep_y;
  skip_ = 0;
  ResetFrame();

  int valid_count = 0;
  // ReadPoints skips one leading value and then takes x, y and score for each point, so the
  // highest index it reads is 3 * kBodyPointCount.
  if (key_points.size() <= static_cast<size_t>(kKeyPointValuesPerBody)) {
    skip_ = 1;
  } else {
    valid_count = ReadPoints(key_points);
    MeasureBodyScale();
    if (previous_.empty()) previous_ = current_;
    if (smoothed_.empty()) smoothed_ = current_;
  }

  if (valid_count < kMinValidPoints || body_scale_ == 0) skip_ = 1;
  if (skip_ != 0) {
    previous_.clear();
    smoothed_.clear();
  }
}

void BodyShapeEngine::ResetFrame() {
  current_.clear();
  valid_.clear();
  distance_previous_.clear();
  motion_previous_.clear();
  distance_smoothed_.clear();
  motion_smoothed_.clear();
  right_arm_.clear();
  left_arm_.clear();
  ClearOutput();
  mean_motion_ = {};
  max_distance_ = 0;
  mean_distance_ = 0;
  body_scale_ = 0;
}

// Each list gets one entry per point, accepted or not, so index k means the same joint in all of
// them. A refused point becomes {0, 0}, which is why later code tests x > 0 for presence.
int BodyShapeEngine::ReadPoints(const std::vector<int32_t>& key_points) {
  int valid_count = 0;
  Vec2 motion_sum;
  float distance_sum = 0;
  int compared = 0;
  const bool has_previous = previous_.size() == kBodyPointCount;
  const bool has_smoothed = smoothed_.size() == kBodyPointCount;
  for (int k = 0; k < kBodyPointCount; ++k) {
    const float x = static_cast<float>(key_points[1 + 3 * k]);
    const float y = static_cast<float>(key_points[2 + 3 * k]);
    const int32_t score = key_points[3 + 3 * k];
    if (score <= 0 || x <= 0 || x >= width_ - 1) {
      current_.push_back({});
      valid_.push_back(0);
      distance_previous_.push_back(kNoDistance);
      motion_previous_.push_back(kNoMotion);
      distance_smoothed_.push_back(kNoDistance);
      motion_smoothed_.push_back(kNoMotion);
      continue;
    }
    // Without keep_y_ the rows are flipped: at height 720, y = 0 becomes 719.
    const Vec2 point{x, keep_y_ ? y : height_ - 1 - y};
    current_.push_back(point);
    valid_.push_back(1);
    if (has_previous && previous_[k].x > 0) {
      const Vec2 motion = Sub(point, previous_[k]);
      const float distance = Length(motion);
      distance_previous_.push_back(distance);
      motion_previous_.push_back(motion);
      motion_sum.x += motion.x;
      motion_sum.y += motion.y;
      if (distance > max_distance_) max_distance_ = distance;
      distance_sum += distance;
      ++compared;
    } else {
      distance_previous_.push_back(kNoDistance);
      motion_previous_.push_back(kNoMotion);
    }
    if (has_smoothed && smoothed_[k].x > 0) {
      const Vec2 motion = Sub(point, smoothed_[k]);
      distance_smoothed_.push_back(Length(motion));
      motion_smoothed_.push_back(motion);
    } else {
      distance_smoothed_.push_back(kNoDistance);
      motion_smoothed_.push_back(kNoMotion);
    }
    ++valid_count;
  }
  if (compared > 0) {
    mean_motion_ = {motion_sum.x / compared, motion_sum.y / compared};
    mean_distance_ = distance_sum / compared;
  }
  return valid_count;
}

// Relies on valid_ from ReadPoints. With one shoulder missing, twice the distance from the neck to
// the other one stands in: 80 gives 160. If that fails too, the scale stays 0 and LoadKeyPoints
// skips the frame.
void BodyShapeEngine::MeasureBodyScale() {
  const auto valid = [this](int joint) { return valid_[joint] != 0; };
  if (valid(kJointRightShoulder) && valid(kJointLeftShoulder)) {
    body_scale_ = Vec2::Distance(current_[kJointRightShoulder], current_[kJointLeftShoulder]);
  } else if (valid(kJointNeck)) {
    if (valid(kJointLeftShoulder)) {
      body_scale_ = 2 * Vec2::Distance(current_[kJointNeck], current_[kJointLeftShoulder]);
    } else if (valid(kJointRightShoulder)) {
      body_scale_ = 2 * Vec2::Distance(current_[kJointNeck], current_[kJointRightShoulder]);
    }
  }
}

void BodyShapeEngine::TrackPoints() {
  if (current_.size() != kBodyPointCount) {
    skip_ = 1;
    return;
  }
  // At a body scale of 200, every compared point must have moved less than 32 and the mean must be
  // below 20. With so little movement, the mean motion is a fair estimate for a point that dropped
  // out.
  const bool still = max_distance_ < kStillMotionLimit * body_scale_ &&
                     mean_distance_ < kStillMeanLimit * body_scale_;
  if (still && previous_.size() == kBodyPointCount) {
    for (int k : kStablePoints) {
      if (valid_[k] != 0 || previous_[k].x <= 0) continue;
      // A filled point is marked valid and given its distances, so the counts below and
      // SmoothPoints treat it like one that was read. Filling must therefore come before counting.
      current_[k] = {previous_[k].x + mean_motion_.x, previous_[k].y + mean_motion_.y};
      valid_[k] = 1;
      distance_previous_[k] = Length(Sub(previous_[k], current_[k]));
      motion_previous_[k] = mean_motion_;
      if (smoothed_.size() == kBodyPointCount && smoothed_[k].x > 0) {
        const Vec2 motion = Sub(current_[k], smoothed_[k]);
        distance_smoothed_[k] = Length(motion);
        motion_smoothed_[k] = motion;
      }
    }
  }

  face_count_ = 0;
  for (int k : kFacePoints) face_count_ += valid_[k] != 0 ? 1 : 0;
  torso_count_ = 0;
  for (int k : kTorsoPoints) torso_count_ += valid_[k] != 0 ? 1 : 0;
  // Three face points or three torso points are enough to go on; two of each are not.
  if (face_count_ <= kMaxFaceCountWithoutTorso && torso_count_ < kMinTorsoCount) skip_ = 1;
}

// Tells jitter from movement by comparing the mean distance to the smoothed points (scatter) with
// the length of their mean shift (drift). Four points each 4 off, two to the left and two to the
// right, give scatter 4 and drift 0, which can be jitter; all four to the right give drift 4, and
// 4 is not above 1.2 * 4 = 4.8.
void BodyShapeEngine::SmoothPoints() {
  if (current_.size() != kBodyPointCount || previous_.size() != kBodyPointCount ||
      smoothed_.size() != kBodyPointCount) {
    return;
  }
  float scatter_sum = 0;
  Vec2 drift_sum;
  Vec2 motion_sum;
  int smoothed_count = 0;
  int previous_count = 0;
  int quiet = 0;
  for (int k : kStablePoints) {
    if (distance_smoothed_[k] >= 0) {
      scatter_sum += distance_smoothed_[k];
      drift_sum.x += motion_smoothed_[k].x;
      drift_sum.y += motion_smoothed_[k].y;
      ++smoothed_count;
    }
    if (distance_previous_[k] >= 0) {
      motion_sum.x += motion_previous_[k].x;
      motion_sum.y += motion_previous_[k].y;
      ++previous_count;
      if (distance_smoothed_[k] >= 0 && distance_previous_[k] < kQuietLimit * body_scale_) {
        ++quiet;
      }
    }
  }

  // With too few quiet points the history is replaced by the current frame. Passing this test also
  // means that both counts are at least 3, so the divisions below are never by 0.
  if (quiet < kMinQuietPoints) {
    previous_ = current_;
    smoothed_ = current_;
    return;
  }
  const float scatter = scatter_sum / smoothed_count;
  const float drift = Length({drift_sum.x / smoothed_count, drift_sum.y / smoothed_count});
  const float motion = Length({motion_sum.x / previous_count, motion_sum.y / previous_count});
  const bool jitter = scatter > kScatterOverDrift * drift && 2 * scatter > motion &&
                      scatter < kJitterLimit * body_scale_;
  if (!jitter) return;
  for (int k : kStablePoints) {
    if (current_[k].x <= 0) continue;
    Vec2& s = smoothed_[k];
    // The smoothed point must be updated before current_ is overwritten, because it follows the
    // new reading: 100 and 110 give 102. The frame then repeats the previous position, which hides
    // the jitter.
    s.x = static_cast<float>(kSmoothKeep * s.x) + static_cast<float>(kSmoothFollow * current_[k].x);
    s.y = static_cast<float>(kSmoothKeep * s.y) + static_cast<float>(kSmoothFollow * current_[k].y);
    current_[k] = previous_[k];
  }
}

}  // namespace bellis::algorithm
