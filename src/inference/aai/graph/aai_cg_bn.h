// Batch normalisation operators: per element of a feature vector (10, also in fixed point and on
// the GPU) and per channel of planar feature maps (11, float32 on the CPU). The parameter tensor
// is a constant data node of 4C float32 values: C gammas, C betas, C means, C variances. Graph
// thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bind parameters of operators 10 and 11.
typedef struct aai_bn_params {
  int32_t mode;   // copied, not read (the models pass 1)
  float epsilon;  // added to the variance
} aai_bn_params;

typedef struct aai_bn_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  aai_tensor* params;  // float: the constant's tensor (borrowed); fixed point: owned int16 copy
  int32_t input_shift;
  int32_t output_shift;
  int32_t group_shifts[4];  // gamma, beta, mean, variance
  int32_t fixed_point;
  aai_bn_params bn;
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_bn_node;

int32_t aai_cg_bn1d_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_bn2d_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_bn_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_bn1d_run(void* record);
int32_t aai_cg_bn2d_run(void* record);
int32_t aai_cg_bn_destroy(void** record);
aai_tensor* aai_cg_bn_output(aai_computation_graph* graph, int32_t id);

// Fixed-point kernel of operator 10: int16 input in Q(input_shift), parameters in Q(their group
// shift), output in Q(output_shift). A null `params` means epsilon 1e-5. 0; 1 for missing
// tensors or data, negative group shifts or mismatched dims.
int32_t aai_batchnorm_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                            int32_t input_shift, const aai_tensor* bn, int32_t gamma_shift,
                            int32_t beta_shift, int32_t mean_shift, int32_t var_shift,
                            const aai_bn_params* params);

#ifdef __cplusplus
}  // extern "C"
#endif
