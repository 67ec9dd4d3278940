// The fully-connected layer (operator 25): every output value is the dot product of one input
// row with one row of the weight matrix, plus the bias when `has_bias` is 1. The weights are a
// constant data node of out_features rows of in_features values, then out_features biases.
// Float32, fixed point, and the GPU. Graph thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_linear_params {
  int32_t in_features;
  int32_t out_features;
  int32_t has_bias;  // exactly 0 or 1
} aai_linear_params;

typedef struct aai_linear_node {
  int32_t type;
  aai_tensor* input;    // borrowed
  aai_tensor* weights;  // float: the constant's tensor (borrowed); fixed point: owned int16 copy
  aai_tensor* output;   // owned
  int32_t input_shift;
  int32_t weight_shift;
  int32_t output_shift;
  int32_t fixed_point;
  aai_linear_params params;
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_linear_node;

int32_t aai_cg_linear_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_linear_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_linear_run(void* record);
int32_t aai_cg_linear_destroy(void** record);
aai_tensor* aai_cg_linear_output(aai_computation_graph* graph, int32_t id);
aai_tensor* aai_cg_linear_extra(aai_computation_graph* graph, int32_t id);

// Fixed-point kernel. 0; 1 for missing tensors or data, inputs or outputs of other than two
// dims, weights too short for the parameters, or a combined shift outside 0..30.
int32_t aai_linear_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                         int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                         const aai_linear_params* params);

#ifdef __cplusplus
}  // extern "C"
#endif
