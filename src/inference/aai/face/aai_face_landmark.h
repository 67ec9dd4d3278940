// The face landmark network: one square face crop in, 106 landmarks with a score each, the head
// pose and a face score out; when switched on, 40 and 134 further points from two refinement
// networks that read the main network's 12 x 12 x 32 features. Three compute graphs over the
// 342,528 float32 weights of "landmark.model". The face detector runs it on every face crop.
// Caller's thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_FACE_LANDMARK_WEIGHTS = 342528,
  AAI_FACE_POINTS = 106,
  AAI_FACE_POINTS_40 = 40,
  AAI_FACE_POINTS_134 = 134,
  AAI_FACE_POINTS_ALL = 280,
  AAI_FACE_SCORE_INDEX_40 = 106,   // where the 40 extension scores start in a slot
  AAI_FACE_SCORE_INDEX_134 = 146,  // where the 134 extension scores start in a slot
  AAI_FACE_LANDMARK_INPUT = 96,    // side of the network input
};

// The landmark result of one face crop: crop pixels from the network, frame pixels once mapped.
typedef struct aai_face_landmark_slot {
  float* points;  // (x, y) pairs: 106, then 40 when that extension ran, then 134 when it ran
  float* scores;  // fixed places: 106 at 0, 40 at 106, 134 at 146
  int32_t point_count;
  float pitch;  // radians
  float yaw;
  float roll;
  float face_score;  // the network's face probability; not reported
} aai_face_landmark_slot;

typedef struct aai_face_landmark_config {
  int32_t threads;  // clamped to 1..16
  int32_t enable_40;
  int32_t enable_134;
  const char* model_path;
  const char* metallib_path;  // not read
  void* metal_context;
  int32_t use_gpu;
  int32_t conv_algorithm;  // AAI_CONV_*; the detector runs AAI_CONV_DIRECT (0)
} aai_face_landmark_config;

typedef struct aai_face_landmark_model {
  aai_computation_graph* main_graph;
  aai_computation_graph* graph_134;
  aai_computation_graph* graph_40;
  float* weights;
  aai_tensor* weight_tensors;    // 59 headers over slices of weights
  aai_tensor* input;             // 96 x 96 x 3, planar
  aai_tensor* input_40;          // 12 x 12 x 32 header over the main network's features
  aai_tensor* input_134;         // the same for the 134-point network
  aai_tensor* input_134_points;  // (40, 1): raw coordinates of network points 84..103
  int32_t enable_40;
  int32_t enable_134;
  void* truncate_layer;    // GPU: cuts those 40 values out of the main network's points
  aai_tensor* outputs[8];  // main 103, 100, 101, 104; 40-point 19, 21; 134-point 23, 25
} aai_face_landmark_model;

aai_face_landmark_model* aai_face_create_landmark_model(const aai_face_landmark_config* config);
// 0; 1 for a null address or model.
int32_t aai_face_destroy_landmark_model(aai_face_landmark_model** model);
int32_t aai_face_set_landmark_40(int32_t flag, aai_face_landmark_model* model);
int32_t aai_face_set_landmark_134(int32_t flag, aai_face_landmark_model* model);
// Runs on one crop (colour format 0, 1 or 5) and fills the slot in crop pixels. 0; 1 for bad
// arguments or output sizes; 2 when a work image cannot be had; the graphs' statuses.
int32_t aai_face_run_landmark_model(aai_face_landmark_slot* slot, const aai_matrix* crop,
                                    aai_face_landmark_model* model);

// Network point of output landmark i.
int32_t aai_face_landmark_network_point(int32_t i);

#ifdef __cplusplus
}  // extern "C"
#endif
