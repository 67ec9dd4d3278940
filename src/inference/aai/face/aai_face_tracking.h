// Face tracking for the detector's tracking mode: the box tracker (Kalman tracks with IoU
// association) that gives each face an identity, the landmark history of the last frame's faces,
// and the adaptive low-pass filter that steadies landmarks and head pose against that history.
// Caller's thread only; the tracker lives in the detector context.
#pragma once

#include <stdint.h>

#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/toolkit/tracking.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_FACE_TRACK_HISTORY = 64 };

typedef struct aai_face_tracker_config {
  int32_t min_face_size;
  int32_t points;  // 106
  int32_t points_40;
  int32_t points_134;
  int32_t input_width;
  int32_t input_height;
  int32_t track_min_hits;
  int32_t track_max_age;
  float smooth_moving;
  float smooth_still;
  float smooth_pose;
} aai_face_tracker_config;

typedef struct aai_face_track_history {
  float points[2 * AAI_FACE_POINTS_ALL];
  float pitch, yaw, roll;
  float motion[2 * AAI_FACE_POINTS_ALL];  // (dx, dy) since the frame before
  float pose_change[3];
  int32_t matched;  // 1: motion and pose_change are valid
  int32_t point_count;
} aai_face_track_history;

typedef struct aai_face_tracker {
  aai_face_track_history* history;  // AAI_FACE_TRACK_HISTORY records
  int32_t* history_ids;
  int32_t min_face_size;
  int32_t points;
  int32_t points_40;
  int32_t points_134;
  int32_t history_count;
  int32_t history_capacity;
  int32_t input_width;
  int32_t input_height;
  float still_distance;  // pixels; a point that moved less keeps its place
  float moving_d_cutoff, moving_beta, moving_min_cutoff, rate_moving;
  float rate_pose;
  float rate_still, still_min_cutoff, still_d_cutoff, still_beta;
  aai_multi_tracker_params multi_tracker_config;
  aai_multi_tracker* multi_tracker;
} aai_face_tracker;

// Null config: minimum size 10, 106 points, no extensions.
aai_face_tracker* aai_face_tracker_create(const aai_face_tracker_config* config);
int32_t aai_face_tracker_destroy(aai_face_tracker** tracker);
aai_track_list* aai_face_tracker_predict(aai_face_tracker* tracker);
int32_t aai_face_tracker_find_new_faces(aai_scored_box* out, int32_t* out_count,
                                        const aai_scored_box* detections, int32_t detection_count,
                                        const float* tracked, int32_t tracked_count,
                                        aai_face_tracker* tracker);
int32_t aai_face_tracker_smooth(aai_face_landmark_slot* out, const aai_face_landmark_slot* in,
                                const int32_t* track_ids, int32_t count, aai_face_tracker* tracker);
int32_t aai_face_boxes_from_landmarks(aai_scored_box* boxes, const aai_face_landmark_slot* slots,
                                      int32_t count);
void aai_face_copy_landmark_slots(aai_face_landmark_slot* destination,
                                  const aai_face_landmark_slot* source, int32_t count);
int32_t aai_face_tracker_update(const aai_scored_box* boxes, const aai_face_landmark_slot* slots,
                                int32_t count, const aai_track_matches* matches, int32_t* track_ids,
                                uint8_t* valid, aai_face_tracker* tracker);
int32_t aai_face_tracker_store_history(const aai_face_landmark_slot* slots,
                                       const int32_t* track_ids, int32_t count,
                                       aai_face_tracker* tracker);

#ifdef __cplusplus
}  // extern "C"
#endif
