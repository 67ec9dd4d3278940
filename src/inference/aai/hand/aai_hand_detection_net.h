// The hand detection network: hand boxes in a whole frame from a small single-shot detector
// with four heads at strides 8 to 64, three classes (background and two hand classes), prior
// boxes and suppression. Built in code on the aai compute graph from "hand.model". One per
// hand detector context; one thread at a time.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand_types.h"
#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_hand_detection_model aai_hand_detection_model;

typedef struct aai_hand_detection_config {
  int32_t threads;         // clamped to 1..16
  float score_threshold;   // clamped to [0.5, 1]
  int32_t min_size;        // pixels, raised to at least 10
  int32_t input_preset;    // 0: 128 x 96, 1: 160 x 120, 2: 240 x 180, 3 and above: 320 x 240
  int32_t portrait;        // 1: width and height of the input exchanged
  const char* model_path;  // the weight file
  void* metal_context;     // null for the CPU
} aai_hand_detection_config;

enum { AAI_HAND_DETECTION_WEIGHTS = 272614, AAI_HAND_DETECTION_MAX_BOXES = 32 };

aai_hand_detection_model* aai_hand_create_detection_model(const aai_hand_detection_config* config);
// 0; 1 for null. Clears *model.
int32_t aai_hand_destroy_detection_model(aai_hand_detection_model** model);
// Up to max_boxes (1..32) hand boxes in frame pixels for an image of colour format 0, 1 or 5.
// 0; 1 for bad arguments; 2 for an allocation; else the graph's code (no boxes then).
int32_t aai_hand_run_detection_model(aai_hand_box* boxes, int32_t* count, int32_t max_boxes,
                                     const aai_matrix* image, aai_hand_detection_model* model);

typedef struct aai_detection_net aai_detection_net;
typedef struct aai_detection_net_desc aai_detection_net_desc;

// The layer table of the network, for tools and tests that evaluate it themselves.
const aai_detection_net_desc* aai_hand_detection_network(void);
// The model's network, whose scores and boxes hold the last run's values; null for null.
const aai_detection_net* aai_hand_detection_model_net(const aai_hand_detection_model* model);

// The backend code of the model's graph (3 on the GPU); 0 for null.
int32_t aai_hand_detection_model_backend(const aai_hand_detection_model* model);

#ifdef __cplusplus
}  // extern "C"
#endif
