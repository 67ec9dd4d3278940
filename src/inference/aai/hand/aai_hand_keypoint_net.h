// The hand keypoint networks: from the square crop of one hand, its 21 keypoints, three
// handedness probabilities, 30 gesture class scores and, for the AR-writing variant, a writing
// score. Variant 0 (80 x 80 input, "hand_keypoint_fast.model") serves gesture detection;
// variants 1 and 2 (224 x 224) differ only in the writing head, which variant 2
// ("ar_writing.model") has. Each is built in code on the aai compute graph and reads its
// weights from a weight file whose digest is checked; the GPU serves variant 0 only, since the
// GPU layers lack what the heads of variants 1 and 2 need.
//
// A model belongs to one thread at a time; everything is allocated at creation and a run
// allocates only its resized and converted crops.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/hand/aai_hand_types.h"
#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_HAND_KEYPOINT_FAST = 0,     // 80 x 80, affine-refined keypoints
  AAI_HAND_KEYPOINT_LARGE = 1,    // 224 x 224, heat-map keypoints
  AAI_HAND_KEYPOINT_WRITING = 2,  // variant 1 with the writing score
};

typedef struct aai_hand_keypoint_model aai_hand_keypoint_model;

typedef struct aai_hand_keypoint_config {
  int32_t threads;         // clamped to 1..16
  const char* model_path;  // the weight file
  void* metal_context;     // null for the CPU; ignored by variants 1 and 2
  int32_t conv_algorithm;  // 0, the direct kernels the models use; 1 and 2 for comparisons
} aai_hand_keypoint_config;

// The float32 values that the weight file of a variant holds; 0 for an unknown variant.
int64_t aai_hand_keypoint_weight_count(int32_t variant);
// The side of the square network input of a variant; 0 for an unknown variant.
int32_t aai_hand_keypoint_input_size(int32_t variant);

// Null for a null config or path, an unknown variant, an unreadable or damaged weight file, or
// a graph that cannot be built.
aai_hand_keypoint_model* aai_hand_create_keypoint_model(const aai_hand_keypoint_config* config,
                                                        int32_t variant);
// 0; 1 for a null pointer or a variant other than 0, 1, 2. Clears *model.
int32_t aai_hand_destroy_keypoint_model(aai_hand_keypoint_model** model, int32_t variant);
// Fills the keypoints (crop pixels), handedness, gesture scores and writing score of `result`
// for a crop of colour format 0, 1 or 5. 0; 1 for null arguments, a variant other than 0, 1, 2,
// another format or an output of the wrong size; 2 for an allocation; else the graph's code.
int32_t aai_hand_run_keypoint_model(aai_hand_keypoint_result* result, const aai_matrix* crop,
                                    aai_hand_keypoint_model* model, int32_t variant);

// Whether the model's graph runs on the GPU (backend 3); 0 for null.
int32_t aai_hand_keypoint_model_backend(const aai_hand_keypoint_model* model);
// The model's compute graph, for inspecting its nodes after a run; null for null.
aai_computation_graph* aai_hand_keypoint_model_graph(const aai_hand_keypoint_model* model);

#ifdef __cplusplus
}  // extern "C"
#endif
