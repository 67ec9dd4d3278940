// The face detection network: a single-shot detector with prior boxes on four feature levels
// (strides 8, 16, 32 and 64), 85,644 float32 weights read from "face.model". The face detector
// context creates one and runs it on every detection frame; it reports face boxes in the
// caller's frame pixels with their face probability. Caller's thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_FACE_DETECTION_WEIGHTS = 85644,
  AAI_FACE_DETECTION_NODES = 85,
  AAI_FACE_MAX_FACES = 256,       // most faces one run reports
  AAI_FACE_MAX_CANDIDATES = 256,  // most priors that enter suppression
};

typedef struct aai_face_detection_config {
  int32_t threads;        // clamped to 1..16
  float score_threshold;  // clamped to [0.5, 1]
  int32_t min_face_size;  // raised to at least 10
  int32_t size_preset;    // 0: 240 x 180, 1: 320 x 240, anything else 480 x 360 (landscape)
  int32_t portrait;       // non-zero: width and height of the input exchanged
  const char* model_path;
  const char* metallib_path;  // carried along, not read
  void* metal_context;
  int32_t use_gpu;
} aai_face_detection_config;

typedef struct aai_face_detection_model {
  aai_detection_net* net;  // graph, weights, weight slices, input tensor, priors, outputs
  int32_t input_height;
  int32_t input_width;
  float score_threshold;
  int32_t min_face_size;
  int32_t size_preset;
  int32_t portrait;
} aai_face_detection_model;

// The network's table, for tests and tools: 42 layer rows in edge order and the 42 slice lengths.
const aai_detection_net_desc* aai_face_detection_net_desc(void);

// Null config: threads 1, threshold 0.6, minimum size 10, preset 1, landscape, no path (fails).
aai_face_detection_model* aai_face_create_detection_model(const aai_face_detection_config* config);
// Frees the model and clears the pointer. 0; 1 for a null address or model.
int32_t aai_face_destroy_detection_model_record(aai_face_detection_model** model);
int32_t aai_face_get_detection_input_size(int32_t* width, int32_t* height,
                                          const aai_face_detection_model* model);
// Finds up to max_faces (1..256) faces in an image of colour format 0, 1 or 5 and stores them,
// in score order, with their count. 0; 1 for bad arguments; 2 when memory runs out; the graph's
// and the conversions' statuses.
int32_t aai_face_run_detection_model(aai_scored_box* boxes, int32_t* count, int32_t max_faces,
                                     const aai_matrix* image, aai_face_detection_model* model);

#ifdef __cplusplus
}  // extern "C"
#endif
