// The hand detector: finds hands in camera frames, puts 21 keypoints on each, classifies each
// hand's static gesture and handedness and, in tracking mode, follows every hand from frame to
// frame, smooths its keypoints and recognises motion gestures from its history. Called by the
// gesture and AR-writing vision detectors from their processing thread: create a context and a
// result list, process once per frame, destroy both. A context and its list belong to one thread
// at a time; the context holds no lock.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand_types.h"
#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_HAND_MODE_TRACKING = 0, AAI_HAND_MODE_EVERY_FRAME = 1 };

// Settings of a detector; a null config means all defaults (mode 1, CPU) and fails creation
// for want of model paths.
typedef struct aai_hand_detector_config {
  int32_t mode;                    // 1: detect on every frame; other values: tracking
  int32_t detection_preset;        // detection input size, see the detection network
  float detection_threshold;       // clamped to [0, 1]
  int32_t detection_interval;      // frames between scheduled detections, at least 1
  int32_t reserved;                // not read
  int32_t min_hand_size;           // pixels, > 0
  float keypoint_threshold;        // clamped to [0, 1]
  int32_t portrait;                // 1 selects the portrait detection input
  float smoothing_speed;           // clamped to [0.0001, 10]; the one-euro beta is 1 / this
  int32_t gesture_smoothing;       // nonzero blends gesture scores with the previous frame's
  float gesture_smoothing_weight;  // weight of the previous frame's scores, [0, 1]
  float tracker_min_hits;          // truncated
  float tracker_max_age;           // truncated
  int32_t pose_analysis;           // nonzero: distance, angles, rule gesture 25 and actions
  float field_of_view;             // horizontal degrees; values <= 0 become 60
  int32_t keypoint_variant;        // 0, 1 or 2
  const char* detection_model_path;
  const char* keypoint_model_path;
  const char* metal_library_path;  // empty or unloadable: CPU inference
} aai_hand_detector_config;

typedef struct aai_hand_detector_context aai_hand_detector_context;

// The two network stages of a detector. A detector made with its own networks runs these in
// place of the networks that the model files describe.
typedef struct aai_hand_networks {
  // Up to max_boxes hand boxes of the frame; 0 or an error code.
  int32_t (*detect)(void* user, aai_hand_box* boxes, int32_t* count, int32_t max_boxes,
                    const aai_matrix* image);
  // Keypoints (crop pixels), handedness, gesture scores and writing score of one crop.
  int32_t (*keypoints)(void* user, aai_hand_keypoint_result* result, const aai_matrix* crop);
  void* user;
} aai_hand_networks;

// One hand that a hand backend found in a whole frame.
typedef struct aai_hand_found {
  aai_hand_point keypoints[AAI_HAND_KEYPOINT_COUNT];  // frame pixels
  // As the keypoint networks give them: no hand, hand type 1 (the person's left hand), hand
  // type 2 (the right hand). The detector's keypoint threshold applies to the last two.
  float handedness[3];
  float gesture_scores[AAI_HAND_GESTURE_CLASSES];
  float writing_score;  // read by keypoint variant 2 only
} aai_hand_found;

// A whole hand road in place of the detection and keypoint networks and their crops: it finds
// the hands of a frame and their keypoints itself, following on each call the hands of the
// previous one. The detector still classifies, tracks, smooths and analyses what it finds.
typedef struct aai_hand_backend {
  // Up to max_hands hands of the frame (colour format 0, 1 or 5). follow = 0 forgets the hands
  // of earlier calls first; search = 1 asks it to look for new hands even while it follows some.
  // 0 or an error code.
  int32_t (*find)(void* user, const aai_matrix* image, int32_t follow, int32_t search,
                  aai_hand_found* hands, int32_t* count, int32_t max_hands);
  void* user;
} aai_hand_backend;

// A clock in milliseconds; the detector reads it once per frame.
typedef double (*aai_hand_clock)(void* user);

aai_hand_detector_context* aai_hand_create_detector_context(const aai_hand_detector_config* config);
// As above, with the given network stages in place of the model files (which are not read).
aai_hand_detector_context* aai_hand_create_detector_context_with_networks(
    const aai_hand_detector_config* config, const aai_hand_networks* networks);
// As above over a hand backend (the model paths are not read). The backend's user data must
// outlive the context.
aai_hand_detector_context* aai_hand_create_detector_context_with_backend(
    const aai_hand_detector_config* config, const aai_hand_backend* backend);
// 0; 1 when the pointer or the context is null. Clears *context.
int32_t aai_hand_destroy_detector_context(aai_hand_detector_context** context);
// Replaces the monotonic clock (null restores it).
void aai_hand_set_detector_clock(aai_hand_detector_context* context, aai_hand_clock clock,
                                 void* user);
// The frame time of the context's clock, in milliseconds.
double aai_hand_detector_now(const aai_hand_detector_context* context);

// A result list of capacity clamped to 1..32, records zeroed; null when memory runs out.
aai_hand_info* aai_hand_create_detector_info(int32_t capacity);
// 0; 1 when the pointer or the list is null. Clears *info.
int32_t aai_hand_destroy_detector_info(aai_hand_info** info);

// One frame (colour format 0, 1, 4 or 5). 0, or the error code (1 bad arguments, 2 memory, or
// a network's or the tracker's code), the list then unchanged.
int32_t aai_hand_detector_process(aai_hand_info* info, const aai_matrix* image,
                                  aai_hand_detector_context* context);

#ifdef __cplusplus
}  // extern "C"
#endif
