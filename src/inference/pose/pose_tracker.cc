/*
 * Carries persons from one frame to the next. update() turns the flat keypoints into one detection
 * per person, pairs each with the last frame's track by box overlap, smooths the paired track and
 * writes the tracks back over the caller's keypoints and result. On the way it compares raw
 * detections with the old tracks to decide whether the next frame may skip the network. Tracks,
 * the id counter and the still-frame count live between calls, so frames must arrive in order.
 */
#include "inference/pose/pose_tracker.h"

#include <algorithm>
#include <cmath>

#include "inference/pose/keypoint_decoding.h"

namespace pose {
namespace {

constexpr float kFar = 10000;
constexpr int kRightHip = 8;
constexpr int kLeftHip = 11;
constexpr double kFreshScore = 0.1;  // a track score at most this takes the detection as it is

float SmallerSide(const Box& box) {
  // The absolute values matter for a person without visible box joints, whose box is {10000,
  // 10000, 0, 0}: the side comes out as 10000, not negative.
  return std::min(std::fabs(box[2] - box[0]), std::fabs(box[3] - box[1]));
}

}  // namespace

float calBoxIoU(const Box& a, const Box& b) {
  // Written as negated comparisons so that NaN coordinates also count as an empty box.
  if (!(a[0] < a[2]) || !(a[1] < a[3]) || !(b[0] < b[2]) || !(b[1] < b[3])) return 0;
  const float width = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f);
  const float height = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
  const float intersection = width * height;
  const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
  const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
  // Boxes {0, 0, 10, 10} and {5, 0, 15, 10} share 50 of 150, which gives 0.33. Both areas are
  // positive here, so the divisor is not zero.
  return intersection / (area_a + area_b - intersection);
}

float calDistance(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1, dy = y2 - y1;
  return std::sqrt(dx * dx + dy * dy);
}

bool find(std::vector<int> values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

PoseTracker::PoseTracker(int part_count, float blend_weight, float overlap_threshold)
    : blend_weight_(blend_weight), overlap_threshold_(overlap_threshold), part_count_(part_count) {}

void PoseTracker::update(std::vector<float>& keypoints, std::vector<int>& result) {
  result.clear();
  if (keypoints.empty()) {
    // An empty frame forgets everybody, and ids start again from 0.
    next_id_ = 0;
    result.push_back(0);
    tracks_.clear();
    skip_ = true;
    PeriodStep();
    return;
  }
  matchTracks(buildTracks(keypoints));
  writeResult(keypoints, result);
  if (skip_) PeriodStep();
}

void PoseTracker::PeriodStep() {
  ++still_frames_;
  // With a period of 2 the first still frame counts 1 and withdraws the skip, the second counts 2,
  // keeps it and restarts the count. So the network runs at least every other frame.
  if (still_frames_ % skip_period_ != 0) {
    skip_ = false;
  } else {
    still_frames_ = 0;
  }
}

std::vector<PersonTrack> PoseTracker::buildTracks(const std::vector<float>& keypoints) const {
  const size_t person_size = static_cast<size_t>(part_count_) * kValuesPerPart;
  // Whole persons only: with 18 parts, 108 floats give 2, and a shorter remainder is dropped.
  const size_t persons = person_size == 0 ? 0 : keypoints.size() / part_count_ / kValuesPerPart;
  std::vector<PersonTrack> detections(persons);
  for (size_t p = 0; p < persons; ++p) {
    const float* person = keypoints.data() + p * person_size;
    Box box{kFar, kFar, 0, 0};
    // Head, neck, shoulders and hips only, so that a swinging arm or leg does not disturb the
    // overlap between frames.
    for (int joint : boxJoints) {
      if (joint >= part_count_) continue;
      const float* triple = person + joint * kValuesPerPart;
      if (!(triple[2] > 0)) continue;
      box = {std::min(box[0], triple[0]), std::min(box[1], triple[1]), std::max(box[2], triple[0]),
             std::max(box[3], triple[1])};
    }
    detections[p].box = box;
    detections[p].keypoints.assign(person, person + person_size);
  }
  return detections;
}

void PoseTracker::matchTracks(std::vector<PersonTrack> detections) {
  skip_ = true;
  std::vector<int> matched;
  std::vector<PersonTrack> next;
  next.reserve(detections.size());
  for (PersonTrack& detection : detections) {
    int best_index = -1;
    float best = overlap_threshold_;
    for (size_t t = 0; t < tracks_.size(); ++t) {
      // Each track serves one detection. Pairing is greedy: an earlier detection takes its best
      // track even if a later one overlaps it more.
      if (find(matched, static_cast<int>(t))) continue;
      const float overlap = calBoxIoU(detection.box, tracks_[t].box);
      if (overlap > best) {
        best = overlap;
        best_index = static_cast<int>(t);
      }
    }
    if (best_index >= 0) {
      matched.push_back(best_index);
      PersonTrack& track = tracks_[best_index];
      // smoothKeypoints() changes the track in place, so the stillness test needs this copy of the
      // old keypoints.
      const PersonTrack previous = track;
      smoothKeypoints(track, detection.keypoints);
      if (skip_) skip_ = isStill(detection.keypoints, previous);
      next.push_back({detection.box, track.keypoints, track.id});
    } else {
      skip_ = false;
      detection.id = next_id_++;
      next.push_back(std::move(detection));
    }
  }
  // Tracks without a detection end here; a person missed for one frame comes back under a new id.
  tracks_ = std::move(next);
}

void PoseTracker::smoothKeypoints(PersonTrack& track, const std::vector<float>& detection) const {
  // Still the previous frame's box. A smaller side of 100 gives a gate of 30 pixels, and for face
  // joints 6 with a hip seen or 15 without.
  const float gate = gate_factor_ * SmallerSide(track.box);
  const bool hips_seen = track.keypoints[kRightHip * kValuesPerPart + 2] > 0 ||
                         track.keypoints[kLeftHip * kValuesPerPart + 2] > 0;
  const float face_gate = (hips_seen ? 0.2f : 0.5f) * gate;
  const float w = blend_weight_;
  for (int i = 0; i < part_count_; ++i) {
    float* mine = &track.keypoints[i * kValuesPerPart];
    const float* seen = &detection[i * kValuesPerPart];
    const float s = seen[2];
    const float t = mine[2];
    if (!(s > 0)) {
      if (t > keep_threshold_) {
        // An unseen joint stays in place while its score fades: from 1.0 it falls to 0.599 after
        // ten misses, and the eleventh clears it.
        mine[2] = t * score_decay_;
      } else {
        mine[0] = mine[1] = mine[2] = 0;
      }
    } else if (static_cast<double>(t) <= kFreshScore) {
      std::copy(seen, seen + kValuesPerPart, mine);
    } else {
      const float limit = find(faceJoints, i) ? face_gate : gate;
      // Within the limit the old position and score stay untouched, which removes jitter. Beyond
      // it the joint moves only part of the way, by the blend weight.
      if (calDistance(mine[0], mine[1], seen[0], seen[1]) > limit) {
        mine[0] = w * seen[0] + (1 - w) * mine[0];
        mine[1] = w * seen[1] + (1 - w) * mine[1];
        mine[2] = std::min((w * s + (1 - w) * t) * score_gain_, 1.0f);
      }
    }
  }
}

bool PoseTracker::isStill(const std::vector<float>& detection, const PersonTrack& previous) const {
  if (detection.empty()) return true;
  const float allowance = stillness_factor_ * SmallerSide(previous.box);
  int moved = 0;
  for (int i = 0; i < part_count_; ++i) {
    const float* seen = &detection[i * kValuesPerPart];
    const float* was = &previous.keypoints[i * kValuesPerPart];
    if (seen[2] > 0 && calDistance(was[0], was[1], seen[0], seen[1]) > allowance) {
      // One joint beyond the allowance is tolerated as noise; the second settles it. A box side of
      // 100 allows 20 pixels.
      if (++moved == 2) return false;
    }
  }
  return true;
}

void PoseTracker::writeResult(std::vector<float>& keypoints, std::vector<int>& result) const {
  keypoints.clear();
  // The count plus five ints per track, so two persons take 11.
  result.assign(1 + kTrackResultInts * tracks_.size(), 0);
  result[0] = static_cast<int>(tracks_.size());
  int* out = result.data() + 1;
  for (const PersonTrack& track : tracks_) {
    // A track with no visible keypoint writes 10000, 10000, -10000, -10000.
    int min_x = 10000, min_y = 10000, max_x = 0, max_y = 0;
    for (int i = 0; i < part_count_; ++i) {
      const float* triple = &track.keypoints[i * kValuesPerPart];
      if (triple[2] > 0) {
        keypoints.insert(keypoints.end(), triple, triple + kValuesPerPart);
        // This box spans every visible joint, wrists and ankles included, unlike the one used for
        // matching.
        const int x = static_cast<int>(triple[0]), y = static_cast<int>(triple[1]);
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
      } else {
        // Zeros hold the place of an unseen joint, so joint i of person p stays at triple p * part
        // count + i.
        keypoints.insert(keypoints.end(), {0.0f, 0.0f, 0.0f});
      }
    }
    *out++ = track.id;
    *out++ = min_x;
    *out++ = min_y;
    *out++ = max_x - min_x;
    *out++ = max_y - min_y;
  }
}

}  // namespace pose
