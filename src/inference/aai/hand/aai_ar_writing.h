// AR writing: turns a hand held like a pen into strokes. For every tracked hand it follows a pen
// point midway between the thumb and index fingertips and decides each frame whether the pen is
// down, from the writing score of the AR-writing keypoint network, the hand's turn and its
// speed. The AR-writing vision detector makes one context and one result list, processes every
// frame and hands the items to its subscribers, which draw the strokes. One thread at a time.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_AR_WRITING_MAX_STROKES = 32, AAI_AR_WRITING_MAX_STROKE_AGE = 5 };

typedef struct aai_ar_writing_config {
  int32_t reserved;  // not read
  int32_t detection_preset;
  int32_t detection_interval;
  const char* detection_model_path;
  const char* keypoint_model_path;
  const char* metal_library_path;  // empty: CPU
} aai_ar_writing_config;

// One stroke of a tracked hand.
typedef struct aai_ar_writing_stroke {
  aai_hand_point keypoints[AAI_HAND_KEYPOINT_COUNT];
  float pen_x;
  float pen_y;
  int32_t pen_state;  // 1 down
  int32_t pen_down;   // 1 only on the update at which the pen went down
  int32_t frames_since_update;
  int32_t track_id;
  double time_ms;  // of the last update
} aai_ar_writing_stroke;

typedef struct aai_ar_writing_item {
  aai_hand_point keypoints[AAI_HAND_KEYPOINT_COUNT];
  float pen_x;
  float pen_y;
  int32_t pen_state;
  int32_t pen_down;
  int32_t track_id;
} aai_ar_writing_item;

typedef struct aai_ar_writing_info {
  aai_ar_writing_item* items;
  int32_t count;
  int32_t capacity;
} aai_ar_writing_info;

typedef struct aai_ar_writing_context aai_ar_writing_context;

// A list of capacity min(capacity, 32); null for a capacity below 1 or no memory.
aai_ar_writing_info* aai_create_ar_writing_info(int32_t capacity);
// 0; 1 when the pointer or the list is null. The caller's pointer is left as it was.
int32_t aai_destroy_ar_writing_info(aai_ar_writing_info** info);

// Null for a null config, no memory or a hand detector that cannot be made.
aai_ar_writing_context* aai_create_ar_writing_context(const aai_ar_writing_config* config);
// As above over a hand detector with the given network stages (the model paths are not read).
aai_ar_writing_context* aai_create_ar_writing_context_with_networks(
    const aai_ar_writing_config* config, const aai_hand_networks* networks);
// As above over a hand detector on the given hand backend (the model paths are not read).
aai_ar_writing_context* aai_create_ar_writing_context_with_backend(
    const aai_ar_writing_config* config, const aai_hand_backend* backend);
// 0; 1 when the pointer or the context is null. The caller's pointer is left as it was.
int32_t aai_destroy_ar_writing_context(aai_ar_writing_context** context);
// Replaces the monotonic clock of the context and of its hand detector (null restores it).
void aai_ar_writing_set_clock(aai_ar_writing_context* context, aai_hand_clock clock, void* user);

// One frame. 0; 1 for a null argument; a hand detector's code unchanged, with the strokes and
// the list untouched.
int32_t aai_ar_writing_process(aai_ar_writing_info* info, const aai_matrix* image,
                               aai_ar_writing_context* context);

// Pen-down threshold of the writing score at a speed (hand-size hundredths per millisecond).
float aai_ar_writing_threshold(float speed, int32_t pen_state);

#ifdef __cplusplus
}  // extern "C"
#endif
