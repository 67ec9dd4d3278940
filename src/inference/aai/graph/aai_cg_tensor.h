// Data-movement operators: reshape (32), concatenation (33), channel slice (34) and channel
// gather (35), and the two layout conversions that the detection models call on their outputs
// (planar or channel-blocked into interleaved order). Graph thread only; the conversions are
// stateless.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_RESHAPE_MAX_DIMS = 6 };

// Target shape of a reshape: `ndims` dims (1..5 at prepare), one of which may be -1.
typedef struct aai_reshape_params {
  int32_t ndims;
  int32_t dims[AAI_RESHAPE_MAX_DIMS];
} aai_reshape_params;

typedef struct aai_concat_params {
  int32_t axis;             // 0 is the fastest-varying dim
  int32_t count;            // number of inputs
  const int32_t* node_ids;  // `count` node ids in joining order; copied at bind
} aai_concat_params;

typedef struct aai_channel_slice_params {
  int32_t reserved0;  // not read
  int32_t groups;     // the output keeps C / groups channels
  int32_t first;      // first input channel taken
  int32_t step;       // channel step
  int32_t reserved1;  // not read
} aai_channel_slice_params;

typedef struct aai_channel_gather_params {
  int32_t reserved;         // not read
  int32_t count;            // entries of `channels`
  const int32_t* channels;  // output channel i is input channel channels[i]; copied at bind
} aai_channel_gather_params;

typedef struct aai_reshape_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  int32_t input_shift;
  int32_t output_shift;
  int32_t target_ndims;
  int32_t target_dims[AAI_RESHAPE_MAX_DIMS];
  int32_t fixed_point;
  int32_t backend;
  void* converter;  // owned GPU converter record
} aai_reshape_node;

typedef struct aai_concat_node {
  int32_t type;
  aai_tensor** inputs;    // owned array of `count` borrowed tensors, in node_ids order
  aai_tensor* output;     // owned
  int32_t* input_shifts;  // owned, fixed point only
  int32_t output_shift;
  int32_t count;
  int32_t* node_ids;  // owned copy
  int32_t axis;
  int32_t fixed_point;
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_concat_node;

typedef struct aai_channel_slice_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  aai_channel_slice_params params;
  int32_t backend;
} aai_channel_slice_node;

typedef struct aai_channel_gather_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // owned
  int32_t* channels;   // owned copy
  int32_t count;       // entries of `channels`
  int32_t backend;
} aai_channel_gather_node;

int32_t aai_cg_reshape_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_reshape_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_reshape_run(void* record);
int32_t aai_cg_reshape_destroy(void** record);
aai_tensor* aai_cg_reshape_output(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_concat_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_concat_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_concat_run(void* record);
int32_t aai_cg_concat_destroy(void** record);
aai_tensor* aai_cg_concat_output(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_channel_slice_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_channel_slice_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_channel_slice_run(void* record);
int32_t aai_cg_channel_slice_destroy(void** record);
aai_tensor* aai_cg_channel_slice_output(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_channel_gather_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_channel_gather_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_channel_gather_run(void* record);
int32_t aai_cg_channel_gather_destroy(void** record);
aai_tensor* aai_cg_channel_gather_output(aai_computation_graph* graph, int32_t id);

// Fixed-point concatenation of int16 inputs; each input is shifted to the output shift. 0; 1 on
// bad arguments or shapes.
int32_t aai_concat_fixed(aai_tensor* output, int32_t output_shift, aai_tensor* const* inputs,
                         const int32_t* input_shifts, int32_t axis, int32_t count);

// Rewrite a planar (layout 0) or channel-blocked (layout 3) tensor of at least three dims into
// interleaved order in the destination, which then has layout 2. 0; 1 on bad arguments.
int32_t aai_tensor_planar_to_interleaved(aai_tensor* destination, const aai_tensor* source);
int32_t aai_tensor_blocked_to_interleaved(aai_tensor* destination, const aai_tensor* source);

#ifdef __cplusplus
}  // extern "C"
#endif
