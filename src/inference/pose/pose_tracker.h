#pragma once

#include <array>
#include <vector>

// Stable identities for the persons of consecutive frames, keypoints smoothed with a dead zone,
// and the decision whether the next frame may reuse the last keypoints instead of running the
// network. Owned by the pose frame step and called only under its lock.
namespace pose {

// Smallest x, smallest y, largest x, largest y, in frame pixels.
using Box = std::array<float, 4>;

struct PersonTrack {
  Box box{};
  std::vector<float> keypoints;  // part count (x, y, score) triples
  int id = 0;
};

// The overlap of two boxes, intersection over union; 0 when either is empty.
float calBoxIoU(const Box& a, const Box& b);
// The Euclidean distance, in single precision.
float calDistance(float x1, float y1, float x2, float y2);
// Whether `value` occurs in `values`.
bool find(std::vector<int> values, int value);

// Ints a track takes in the result after the count: id, left, top, width, height.
inline constexpr int kTrackResultInts = 5;

class PoseTracker {
 public:
  PoseTracker(int part_count, float blend_weight, float overlap_threshold);

  // Replaces `keypoints` (persons x part count triples, frame pixels) by the tracked, smoothed
  // keypoints and writes the person count, then id, left, top, width, height per person.
  void update(std::vector<float>& keypoints, std::vector<int>& result);
  // Whether the next frame may reuse the keypoints last written.
  bool canSkipForward() const { return skip_; }

 private:
  std::vector<PersonTrack> buildTracks(const std::vector<float>& keypoints) const;
  void matchTracks(std::vector<PersonTrack> detections);
  void smoothKeypoints(PersonTrack& track, const std::vector<float>& detection) const;
  bool isStill(const std::vector<float>& detection, const PersonTrack& previous) const;
  void writeResult(std::vector<float>& keypoints, std::vector<int>& result) const;
  void PeriodStep();

  std::vector<PersonTrack> tracks_;
  bool skip_ = false;
  int skip_period_ = 2;
  float stillness_factor_ = 0.2f;
  int still_frames_ = 0;
  float blend_weight_;
  float score_gain_ = 2.0f;
  float score_decay_ = 0.95f;
  float overlap_threshold_;
  int part_count_;
  float keep_threshold_ = 0.6f;
  float gate_factor_ = 0.3f;
  int next_id_ = 0;
  std::vector<int> boxJoints{0, 1, 14, 15, 16, 17, 2, 5, 8, 11};
  std::vector<int> faceJoints{0, 14, 15, 16, 17};
};

}  // namespace pose
