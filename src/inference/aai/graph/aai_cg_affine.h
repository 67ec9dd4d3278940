// Affine resampling (operator 31): an affine sampling grid from a 2x3 matrix input, then bilinear
// sampling of the image input with zero padding; a spatial transformer inside a network. Float32,
// fixed point, and the GPU. Graph thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_affine_params {
  int32_t mode;           // copied, not read
  int32_t channels_mode;  // copied, not read
  float scale_w;          // output width = trunc(input width x scale_w)
  float scale_h;          // output height = trunc(input height x scale_h)
  float reserved;         // copied, not read
  int32_t align_corners;  // 1: corner-aligned grid; otherwise pixel-centre
} aai_affine_params;

typedef struct aai_affine_node {
  int32_t type;
  aai_tensor* image;   // borrowed
  aai_tensor* matrix;  // borrowed; six values m00 m01 m02 m10 m11 m12
  aai_tensor* output;  // owned
  int32_t image_shift;
  int32_t matrix_shift;
  int32_t output_shift;
  int32_t fixed_point;
  aai_affine_params params;
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_affine_node;

int32_t aai_cg_affine_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_affine_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_affine_run(void* record);
int32_t aai_cg_affine_destroy(void** record);
aai_tensor* aai_cg_affine_output(aai_computation_graph* graph, int32_t id);

// Fixed-point kernel: int16 image in Q(image_shift), matrix in Q(matrix_shift). 0; 1 for missing
// tensors, data or params, or a matrix of other than six values.
int32_t aai_affine_resample_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* image,
                                  int32_t image_shift, const aai_tensor* matrix,
                                  int32_t matrix_shift, const aai_affine_params* params);

#ifdef __cplusplus
}  // extern "C"
#endif
