// The plain convolution operators of the aai compute graph: convolution with one group (3),
// depthwise (4), pointwise (5), dilated (7) and transposed (8). Each node resolves its input and
// its constant weights node, sizes its output, converts the weights for a fixed-point graph and
// builds the plan of its convolution algorithm once at prepare; a run is only the kernel and the
// bias. Operators 7 and 8 compute on the CPU in float32 only.
//
// The rows of these operators and of the fused convolutions reach the graph through
// aai_cg_register_conv_operators(), which a model calls once before it creates its graphs. Graph
// thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Node record of operators 3, 4, 5, 7 and 8, owned by the graph.
typedef struct aai_conv_node {
  int32_t type;
  aai_tensor* input;    // borrowed
  aai_tensor* output;   // owned, made at prepare
  aai_tensor* weights;  // the constant node's; fixed point: an owned int16 copy
  int32_t input_shift;
  int32_t output_shift;
  int32_t weight_shift;
  int32_t algorithm;        // AAI_CONV_* of the graph at bind
  int32_t kernels_rotated;  // operator 8: 1 once `rotated` holds the turned kernels
  aai_conv_params params;
  int32_t threads;
  int32_t fixed_point;  // operators 3, 4, 5: the graph's flag at bind; 0 for 7 and 8
  int32_t backend;
  void* plan;         // algorithm 2: the packed plan; algorithm 1: the weight pack; owned
  void* metal_layer;  // GPU backend: the convolution layer; owned
  // Operator 8: the node's own copy of the weights, every kernel turned by 180 degrees on the
  // first run (the model's weights are never changed). Owned.
  aai_tensor* rotated;
} aai_conv_node;

int32_t aai_cg_conv_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_dwconv_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_pwconv_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_dilconv_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_deconv_bind(aai_computation_graph* graph, int32_t id, const void* params);

int32_t aai_cg_conv_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_dwconv_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_pwconv_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_dilconv_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_deconv_prepare(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_conv_run(void* record);
int32_t aai_cg_dwconv_run(void* record);
int32_t aai_cg_pwconv_run(void* record);
int32_t aai_cg_dilconv_run(void* record);
int32_t aai_cg_deconv_run(void* record);

int32_t aai_cg_conv_destroy(void** record);
int32_t aai_cg_dwconv_destroy(void** record);
int32_t aai_cg_pwconv_destroy(void** record);
int32_t aai_cg_dilconv_destroy(void** record);
int32_t aai_cg_deconv_destroy(void** record);

// The output of a node of type 3, 4, 5, 7 or 8, else null.
aai_tensor* aai_cg_conv_output(aai_computation_graph* graph, int32_t id);

// Registers the rows of operators 3, 4, 5, 7, 8, 12 and 13 with the graph library. Idempotent,
// safe from any thread; 0, or the graph's status when a row is refused.
int32_t aai_cg_register_conv_operators(void);

#ifdef __cplusplus
}  // extern "C"
#endif
