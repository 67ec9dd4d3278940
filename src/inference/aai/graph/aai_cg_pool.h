// Pooling operators: maximum (22, float32 on the CPU) and average (23, float32, fixed point and
// the GPU) over kernel_w x kernel_h windows moved by the strides, with the windows of the first
// row and column starting `pad` values before the input (padding values count as 0 in an
// average and are skipped by the maximum). Output size per axis: (input - kernel) / stride + 1.
// Graph thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_pool_params {
  int32_t kernel_w;
  int32_t kernel_h;
  int32_t stride_w;
  int32_t stride_h;
  int32_t pad_w;
  int32_t pad_h;
} aai_pool_params;

typedef struct aai_pool_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  int32_t input_shift;
  int32_t output_shift;
  int32_t fixed_point;  // operator 23 only
  aai_pool_params params;
  int32_t backend;
  void* metal_layer;  // owned, operator 23 on the GPU only
} aai_pool_node;

int32_t aai_cg_avgpool_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_maxpool_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_avgpool_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_maxpool_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_avgpool_run(void* record);
int32_t aai_cg_maxpool_run(void* record);
int32_t aai_cg_avgpool_destroy(void** record);
int32_t aai_cg_maxpool_destroy(void** record);
aai_tensor* aai_cg_pool_output(aai_computation_graph* graph, int32_t id);

// Fixed-point average pooling over k x k windows moved by k, without padding. 0; 1 for missing
// tensors or data, an input shift below 0, an output shift outside 0..15, a window below 1 or
// mismatched channel counts.
int32_t aai_avgpool_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                          int32_t input_shift, int32_t k);

#ifdef __cplusplus
}  // extern "C"
#endif
