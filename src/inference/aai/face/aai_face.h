// The face detector: the C interface through which the effects engine's face algorithms find
// faces in camera frames. The caller creates one face-info list and one detector context, hands
// every frame to aai_face_detector_process and reads per face a rectangle, 106 landmarks with
// their scores, optionally 40 and 134 further points, and the head pose. Mode 1 detects on every
// frame; mode 0 tracks faces between scheduled detections and smooths their landmarks.
//
// Everything runs synchronously on the caller's thread; a context and a list belong to one
// thread at a time. Failures print the library's error line and return its status.
#pragma once

#include <stdint.h>

#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/face/aai_face_tracking.h"
#include "inference/aai/toolkit/matrix.h"
#include "nexo/effects/aai_time.h"  // get_current_time, exported

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_FACE_MODE_TRACK = 0, AAI_FACE_MODE_DETECT = 1, AAI_FACE_INFO_CAPACITY = 32 };

typedef struct aai_face_detector_config {
  int32_t mode;               // 0 detect and track, 1 detect on every frame; others are 0
  int32_t size_preset;        // 0, 1; others 2
  float score_threshold;      // clamped to [0.5, 1]
  int32_t detect_interval;    // mode 0: frames between detections; negative fails, 0 means 1
  int32_t max_faces;          // > 0; used clamped to 1..256
  int32_t min_face_size;      // pixels; negative fails
  int32_t enable_points_40;   // report the 40-point extension from the start
  int32_t enable_points_134;  // report the 134-point extension from the start
  int32_t portrait;           // 0 or 1; others fail
  float smooth_moving;        // >= 0
  float smooth_still;         // >= 0
  float smooth_pose;          // >= 0
  float track_min_hits;       // truncated; >= 0
  float track_max_age;        // truncated; > 0
  const char* face_model_path;
  const char* landmark_model_path;
  const char* metallib_path;  // null or unloadable: every graph on the CPU
  int32_t use_gpu;
} aai_face_detector_config;

typedef struct aai_face_record {
  float x1, y1, x2, y2;  // bounding box of all reported points
  float points_106[2 * AAI_FACE_POINTS];
  float points_134[2 * AAI_FACE_POINTS_134];
  float points_40[2 * AAI_FACE_POINTS_40];
  float scores_106[AAI_FACE_POINTS];
  float scores_134[AAI_FACE_POINTS_134];
  float scores_40[AAI_FACE_POINTS_40];
  float pitch, yaw, roll;  // radians
} aai_face_record;

typedef struct aai_face_info {
  aai_face_record* faces;
  int32_t count;  // faces of the last successful process call
  int32_t points;
  int32_t points_134;
  int32_t points_40;
  int32_t capacity;
} aai_face_info;

// Another face finder that the detector answers from in place of its own networks and tracker:
// `process` fills up to `capacity` records (rectangle, 106 points and scores, the 40 and 134
// points when asked, the angles) with the faces of one RGB or I420 frame, sets their count and
// returns 0, or a status of this library. `self` is the backend's own and outlives the context.
typedef struct aai_face_backend {
  void* self;
  int32_t (*process)(void* self, const aai_matrix* image, int32_t want_40, int32_t want_134,
                     aai_face_record* faces, int32_t capacity, int32_t* count);
} aai_face_backend;

typedef struct aai_face_detector_context {
  aai_face_detection_model* detection_model;
  aai_face_landmark_model* landmark_model;
  aai_face_tracker* tracker;  // mode 0 only
  int32_t mode;
  int32_t points;
  int32_t points_40;
  int32_t points_134;
  int32_t frame_counter;  // mode 0 detection schedule, 0..65535
  int32_t min_face_size;  // mode 0 only; 0 in mode 1
  int32_t max_faces;
  int32_t detect_interval;
  float smooth_moving, smooth_pose;
  float track_min_hits, track_max_age;
  aai_scored_box* boxes;                   // N (mode 1) or 5 N (mode 0)
  aai_face_landmark_slot* landmark_slots;  // N (mode 1) or 4 N (mode 0)
  float* slot_points;                      // 280 (x, y) pairs per slot
  float* slot_scores;                      // 280 scores per slot
  uint8_t* face_valid;                     // N, mode 0
  int32_t* track_ids;                      // N, mode 0
  void* metal_context;
  aai_face_backend backend;  // process null: the context's own networks
} aai_face_detector_context;

aai_face_info* aai_face_create_detector_info(void);
int32_t aai_face_destroy_detector_info(aai_face_info** list);
aai_face_detector_context* aai_face_create_detector_context(const aai_face_detector_config* config);
// A context that finds faces through `backend` (its process function not null): the
// configuration's mode, model paths, tracker and smoothing settings are not used; max_faces and
// the extension flags are.
aai_face_detector_context* aai_face_create_detector_context_with_backend(
    const aai_face_detector_config* config, const aai_face_backend* backend);
int32_t aai_face_destroy_detector_context(aai_face_detector_context** ctx);
int32_t aai_face_detector_process(aai_face_info* list, const aai_matrix* image,
                                  aai_face_detector_context* ctx);
int32_t aai_face_enable_extra_points_40(int32_t enable, aai_face_detector_context* ctx);
int32_t aai_face_enable_extra_points_134(int32_t enable, aai_face_detector_context* ctx);
int32_t aai_face_alloc_work_buffers(aai_face_detector_context* ctx);
// Destroys the context's detection model and clears the field. 0; 1 for null.
int32_t aai_face_destroy_detection_model(aai_face_detector_context* ctx);

// Runs the landmark network on the square crop around each of the n boxes: slot i receives face
// i's points in frame pixels and box i becomes their bounding box. A box that cannot be a face
// crop (not finite, or far larger than the frame) leaves its slot without points and scores.
int32_t aai_face_landmark_on_face(aai_face_landmark_slot* slots, aai_scored_box* boxes, int32_t n,
                                  const aai_matrix* image, aai_face_landmark_model* model);

// One frame of tracking mode.
int32_t aai_face_detect_and_track(aai_face_info* list, const aai_matrix* image,
                                  aai_face_detector_context* ctx);

#ifdef __cplusplus
}  // extern "C"
#endif
