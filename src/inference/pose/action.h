// Static-pose recognition and exercise counting over the keypoints that the body-pose frame step
// decodes: the pose context owns one Action and calls it under the process-wide pose lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inference/pose/peak_queue.h"
#include "inference/pose/pose_vocabulary.h"

namespace pose {

// Exercises that `countingDynamicAction` counts, by sport type.
enum SportType : int32_t {
  kNoSport = -1,
  kRopeSkipping = 1,
  kJumpingJack = 2,
  kDeepSquat = 3,
  kArmCircle = 4,
  kUpdownStretching = 5,
  kChestExpanding = 6,
  kSitUp = 7,
  kPushUp = 8,
  kKneelPushUp = 9,
};

// Turns the keypoints of the first person of a frame (18 (x, y, score) triples, frame
// coordinates, y downwards) into a static pose, one of 13 defined poses, or into an updated
// repetition count of the chosen exercise. One per body-pose context, used under its lock.
class Action {
 public:
  Action();

  // Reloads the vocabulary and forgets the exercise and its count.
  void init();
  // Forgets the count and the exercise's progress; keeps the exercise.
  void initCnt();
  // Chooses the exercise; a different one starts its count again.
  void setSportType(int32_t type);

  // The number (1 to 13) of the first defined pose that the first person takes, or -1.
  int32_t recognizeStaticAction(std::vector<float> keypoints);
  // The 12 limb angles in degrees of the person the list starts with.
  std::vector<float> calLimbAngles(std::vector<float> keypoints) const;
  // Whether every angle lies in its range (both ends included).
  static bool isAnglesMatched(std::vector<float> angles, std::vector<AngleRange> ranges);
  // Advances the chosen exercise by one frame and returns the count; -1 when none is chosen.
  int32_t countingDynamicAction(std::vector<float> keypoints);
  int32_t getSportCnt() const { return sportCnt; }
  // The pose name of a number; "Others" for a negative number or one past the list.
  std::string getNameByIdx(int32_t number) const;

  // The exercise counters: true when this frame completes a repetition.
  bool actRopeSkipping(std::vector<float> keypoints);
  bool actJumpingJack(std::vector<float> keypoints);
  bool actDeepSquat(std::vector<float> keypoints);
  bool actArmCircle(std::vector<float> keypoints);
  bool actUpdownStretching(std::vector<float> keypoints);
  bool actChestExpanding(std::vector<float> keypoints);
  bool actSitUp(std::vector<float> keypoints);
  bool actPushUp(std::vector<float> keypoints);
  bool actKneelPushUp(std::vector<float> keypoints);

 private:
  struct Joint {
    float x, y, score;
  };
  Joint JointNamed(const std::vector<float>& keypoints, const char* name) const;
  bool FirstPerson(std::vector<float>& keypoints) const;
  // The arm from `shoulder` is bent below 0 and straight above 0 (the shoulder-to-wrist distance
  // against 0.9 of the arm's length along the elbow); at 0 it is both.
  static int ArmReach(const std::vector<float>& keypoints, int shoulder);
  // A segment's length: differences in single precision, the root in double.
  static float SegmentLength(float dx, float dy);
  // A segment's angle in degrees against the horizontal, positive where its far end lies higher
  // in the picture; 0 for a segment of no length.
  static float SegmentAngle(float dx, float dy);
  bool PostureSequence(const std::vector<float>& keypoints, const AngleTemplate& first,
                       const AngleTemplate* first_alternative, const AngleTemplate& second,
                       const AngleTemplate* second_alternative);
  bool TrunkAngle(const std::vector<float>& keypoints, const char* left, const char* right,
                  float start_below, float complete_above);

  int32_t jointCount = 18;
  int32_t sportType = kNoSport;
  int32_t sportCnt = 0;
  int32_t phase = 0;
  PeakQueue peakQueue{10};
  std::map<int32_t, AngleTemplate> definedActs;
  std::vector<std::string> actNames;
  std::map<std::string, int32_t> jointMap;
  std::vector<std::vector<std::string>> limbsVec;
};

}  // namespace pose
