// Multi-object box tracking: each track is a Kalman filter over a constant-velocity box model
// (centre, area, aspect ratio and the velocities of centre and area). Per frame the caller runs
// aai_multi_tracker_predict, aai_track_associate with the predicted boxes, one of the two
// updates, then aai_multi_tracker_get_tracks. The one-euro step smooths scalar keypoints.
// Boxes are f32 corners x1, y1, x2, y2. A tracker belongs to one thread at a time.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/kalman.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_scored_box {
  float x1, y1, x2, y2;
  float score;  // not read by the tracker
} aai_scored_box;

typedef struct aai_box_tracker {
  aai_kalman_filter* filter;  // 7 states, 4 measurements, f32
  aai_matrix* measurement;    // 4 x 1, the latest measurement
  int32_t time_since_update;  // frames since the last correction
  int32_t id;
  int32_t hits;        // corrections so far
  int32_t hit_streak;  // corrections since the last missed frame
  int32_t age;         // predictions so far
} aai_box_tracker;

typedef struct aai_multi_tracker_params {
  int32_t max_age;      // >= 0
  int32_t min_hits;     // > 0
  float iou_threshold;  // 0 <= t < 1; kept for the caller
  float extra_size;     // bytes of caller data per track, truncated
} aai_multi_tracker_params;

typedef struct aai_multi_tracker {
  int32_t max_age;
  int32_t min_hits;
  float iou_threshold;
  aai_box_tracker** slots;  // count trackers in creation order
  int32_t count;
  int32_t capacity;  // 128, doubling
  int64_t frame_count;
  int64_t next_id;
  uint8_t* extra_rows;  // capacity rows of extra_size bytes; row k belongs to slot k
  int64_t extra_size;
} aai_multi_tracker;

typedef struct aai_track_match {
  int32_t detection;
  int32_t track;
} aai_track_match;

typedef struct aai_track_matches {
  int32_t match_count;
  int32_t unmatched_count;
  aai_track_match* matches;  // null for a count of 0
  int32_t* unmatched;        // detection indexes, null for a count of 0
} aai_track_matches;

typedef struct aai_track_list {
  float* boxes;  // count x 4
  int32_t* ids;
  int32_t* times_since_update;
  int32_t count;
  uint8_t* extra_rows;  // count x extra size bytes, null without extra data
} aai_track_list;

typedef struct aai_one_euro_params {
  float te;  // sample period
  float derivative_cutoff;
  float min_cutoff;
  float beta;
} aai_one_euro_params;

aai_box_tracker* aai_box_tracker_create(const float box[4], int32_t id);
void aai_box_tracker_destroy(aai_box_tracker** tracker);
// Advances the track by one frame and writes its predicted box. 0; 1 for a null argument; 32
// when the prediction fails.
int aai_box_tracker_predict(float box[4], aai_box_tracker* tracker);
// Corrects the track with a detection. 0; 1; 32 when the correction fails.
int aai_box_tracker_update(aai_box_tracker* tracker, const float box[4]);

aai_multi_tracker* aai_multi_tracker_create(aai_multi_tracker_params params);
int aai_multi_tracker_destroy(aai_multi_tracker** tracker);
aai_track_list* aai_multi_tracker_predict(aai_multi_tracker* tracker);
int64_t aai_multi_tracker_frame_count(const aai_multi_tracker* tracker);

// Matches detections to predicted boxes by the overlap of the boxes scaled by 5 about their
// centres; a pair counts when its overlap exceeds `iou_threshold`. Null for a null or empty list.
aai_track_matches* aai_track_associate(const aai_scored_box* detections, int32_t detection_count,
                                       const float* boxes, int32_t box_count, float iou_threshold);
aai_track_matches* aai_track_matches_create(int32_t match_count, int32_t unmatched_count);
void aai_track_matches_destroy(aai_track_matches** matches);

// Starts tracks for unmatched detections (flag set or no flags) and corrects matched ones (flag
// exactly 1 or no flags); `ids` (optional) receives each detection's track id or -1. Then drops
// tracks idle for more than max age. 0, 1, 2 or 32.
int aai_multi_tracker_update(const aai_scored_box* detections, int32_t* ids, const uint8_t* flags,
                             int32_t detection_count, const aai_track_matches* matches,
                             aai_multi_tracker* tracker);
// As the caller has already associated: a negative id starts a track, any other id corrects
// every track of that id; extra rows (optional) replace the tracks' rows. 0, 1, 2 or 32.
int aai_multi_tracker_update_keyed(const aai_scored_box* detections, const int32_t* ids,
                                   const uint8_t* flags, int32_t detection_count,
                                   const uint8_t* extra_rows, aai_multi_tracker* tracker);
// The confirmed tracks, updated this frame, with their corrected boxes.
aai_track_list* aai_multi_tracker_get_tracks(const aai_multi_tracker* tracker);

aai_track_list* aai_track_list_create(int32_t count, int64_t extra_size);
void aai_track_list_destroy(aai_track_list** list);

// One step of the one-euro filter: stores the smoothed derivative into *derivative_state and
// returns the filtered value.
float aai_one_euro_filter_step(aai_one_euro_params params, float* derivative_state, float x,
                               float previous_value, float previous_derivative);

#ifdef __cplusplus
}  // extern "C"
#endif
