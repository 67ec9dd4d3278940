// The records of the hand models: one hand's keypoint-stage result, the per-track state that the
// tracker carries for each hand (with its 32-frame history), and the result list that the vision
// detectors read. Plain C records of fixed layout: the tracker copies a track state in and out
// of its opaque per-track bytes whole. Values without behaviour, passed between the hand
// detector and its callers on the detector's thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_HAND_KEYPOINT_COUNT = 21,
  AAI_HAND_GESTURE_CLASSES = 30,
  AAI_HAND_HISTORY_LENGTH = 32,  // ring entries of a track's history, also the segment cap
  AAI_HAND_MAX_HANDS = 32,       // capacity cap of a result list and of one frame's hands
};

// Keypoint numbering: 0 wrist; 1-4 thumb base to tip; 5-8 index knuckle to tip; 9-12 middle;
// 13-16 ring; 17-20 little finger. x and y in frame pixels, z the network's third value.
enum {
  AAI_HAND_WRIST = 0,
  AAI_HAND_THUMB_TIP = 4,
  AAI_HAND_INDEX_BASE = 5,
  AAI_HAND_INDEX_TIP = 8,
  AAI_HAND_MIDDLE_BASE = 9,
  AAI_HAND_RING_TIP = 16,
  AAI_HAND_LITTLE_BASE = 17,
};
typedef struct aai_hand_point {
  float x;
  float y;
  float z;
} aai_hand_point;

// One hand after the keypoint stage, and one entry of a track's history. Angles are degrees.
typedef struct aai_hand_keypoint_result {
  aai_hand_point keypoints[AAI_HAND_KEYPOINT_COUNT];
  float handedness[3];  // probabilities; the first is not used for the decision
  float gesture_scores[AAI_HAND_GESTURE_CLASSES];
  int32_t hand_type;  // 1 or 2
  float hand_type_score;
  int32_t gesture;
  float gesture_score;
  float distance;
  int32_t action;
  float writing_score;
  float palm_directions[4];    // wrist->5, wrist->9, wrist->13, wrist->17
  float thumb_direction;       // 2->4
  float finger_directions[4];  // 5->8, 9->12, 13->16, 17->20
  float tip_directions[4];     // 7->8, 11->12, 15->16, 19->20
  float direction_5_17;
  float palm_spread;  // direction wrist->17 minus direction wrist->5
  float palm_size;    // larger side of the box of keypoints 0, 5, 9, 13, 17
  float position_9[2];
  // Motion fields, filled only in history entries.
  float motion_9[2];  // displacement of keypoint 9 since the previous entry
  float motion_9_cosine;
  aai_hand_point displacements[AAI_HAND_KEYPOINT_COUNT];  // z not computed
  float cosines[AAI_HAND_KEYPOINT_COUNT];
  aai_hand_point segments[AAI_HAND_KEYPOINT_COUNT][AAI_HAND_HISTORY_LENGTH];  // palm units
  int32_t segment_starts[AAI_HAND_KEYPOINT_COUNT][AAI_HAND_HISTORY_LENGTH];   // entry indices
  int32_t segment_ends[AAI_HAND_KEYPOINT_COUNT][AAI_HAND_HISTORY_LENGTH];
  int32_t segment_counts[AAI_HAND_KEYPOINT_COUNT];
  double time_ms;
  double time_step;  // seconds since the previous entry
} aai_hand_keypoint_result;

// One tracked hand, kept by the multi-tracker as the track's extra data.
typedef struct aai_hand_track_state {
  aai_hand_keypoint_result current;
  aai_hand_point derivatives[AAI_HAND_KEYPOINT_COUNT];  // one-euro state; z not filtered
  float smoothing_scale;                                // larger side of the hand's tracking box
  int32_t action;
  int32_t history_count;  // entries ever written
  aai_hand_keypoint_result history[AAI_HAND_HISTORY_LENGTH];
} aai_hand_track_state;

// A detected hand: corners in frame pixels, then its score.
typedef struct aai_hand_box {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
} aai_hand_box;

// One hand of the result list.
typedef struct aai_hand_record {
  float box[4];  // x1, y1, x2, y2 in frame pixels
  aai_hand_point keypoints[AAI_HAND_KEYPOINT_COUNT];
  int32_t hand_type;
  float hand_type_score;
  int32_t gesture;
  float gesture_score;
  int32_t action;       // -1 none
  float distance;       // 0 without pose analysis, -100 when the pose cannot be solved
  float writing_score;  // -1 for keypoint variants 0 and 1
  int32_t track_id;     // -1 without tracking
} aai_hand_record;

// The result list; the caller creates it once and passes it to every process call. Records
// beyond the count are left as they were.
typedef struct aai_hand_info {
  aai_hand_record* records;
  int32_t count;
  int32_t capacity;  // 1..32
} aai_hand_info;

#ifdef __cplusplus
}  // extern "C"
#endif
