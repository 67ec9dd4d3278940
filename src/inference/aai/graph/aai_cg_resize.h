// The resize operator (30): resamples float32 feature maps to a new width and height by fixed
// scale factors, nearest-neighbour or bilinear (corner-aligned or pixel-centre grid). CPU only.
// Graph thread only.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_RESIZE_NEAREST = 0, AAI_RESIZE_BILINEAR = 1 };

typedef struct aai_resize_params {
  int32_t mode;           // AAI_RESIZE_*; bind refuses values above 2, runs refuse all but 0 and 1
  float scale_w;          // output width = trunc(input width x scale_w)
  float scale_h;          // output height = trunc(input height x scale_h)
  int32_t reserved0;      // not read
  int32_t align_corners;  // 1: corner-aligned grid in bilinear mode
  int32_t reserved1;      // not read
} aai_resize_params;

typedef struct aai_resize_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  aai_resize_params params;
  int32_t backend;
} aai_resize_node;

int32_t aai_cg_resize_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_resize_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_resize_run(void* record);
int32_t aai_cg_resize_destroy(void** record);
aai_tensor* aai_cg_resize_output(aai_computation_graph* graph, int32_t id);

#ifdef __cplusplus
}  // extern "C"
#endif
