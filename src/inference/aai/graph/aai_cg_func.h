// Operators that combine or transform tensors value by value: constant add (9), add (27),
// multiply (28), and the one-input activations sigmoid (15), ReLU (16), ReLU6 (20), hard-swish
// (21) and softmax (24); the fixed-point kernels of the adds and of hard-swish; and the softmax
// that the models apply to their score tensors after a run. None of the operators takes
// parameters (the bind ignores the pointer). On the CPU the activations and the constant add work
// in place: their output is their input tensor. Graph thread only; the kernels are stateless.
#pragma once

#include <stdint.h>

#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Node record of operators 15, 16, 20, 21 and 24.
typedef struct aai_unary_node {
  int32_t type;
  aai_tensor* input;   // borrowed
  aai_tensor* output;  // the input itself on the CPU; an owned header on the GPU
  int32_t input_shift;
  int32_t output_shift;
  int32_t fixed_point;  // operators 15 and 21 only
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_unary_node;

// Node record of operators 9, 27 and 28.
typedef struct aai_binary_node {
  int32_t type;
  aai_tensor* a;       // borrowed
  aai_tensor* b;       // borrowed; operator 9 in fixed point: the node's own int16 constant
  aai_tensor* output;  // operator 9 on the CPU: `a` itself; otherwise owned
  int32_t a_shift;
  int32_t b_shift;
  int32_t output_shift;
  int32_t fixed_point;  // operators 9 and 27 only
  int32_t backend;
  void* metal_layer;  // owned, GPU only
} aai_binary_node;

int32_t aai_cg_const_add_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_add_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_mul_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_const_add_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_binary_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_add_run(void* record);
int32_t aai_cg_mul_run(void* record);
int32_t aai_cg_const_add_destroy(void** record);
int32_t aai_cg_binary_destroy(void** record);
aai_tensor* aai_cg_binary_output(aai_computation_graph* graph, int32_t id);
aai_tensor* aai_cg_binary_extra(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_sigmoid_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_relu_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_relu6_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_hswish_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_softmax_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_unary_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_sigmoid_run(void* record);
int32_t aai_cg_relu_run(void* record);
int32_t aai_cg_relu6_run(void* record);
int32_t aai_cg_hswish_run(void* record);
int32_t aai_cg_softmax_run(void* record);
int32_t aai_cg_unary_destroy(void** record);
aai_tensor* aai_cg_unary_output(aai_computation_graph* graph, int32_t id);

// Fixed-point sum of two int16 tensors with their shifts, elementwise or with one B value per
// channel of a three-dimensional A. 0; 1 for null tensors or data or mismatched sizes.
int32_t aai_add_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* a,
                      int32_t a_shift, const aai_tensor* b, int32_t b_shift);
// Fixed-point hard-swish. 0; 1 for null tensors or data.
int32_t aai_hswish_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                         int32_t input_shift);
// Softmax over consecutive groups of `group` float32 values (values after the last whole group
// are left alone); output and input may be one tensor. 0; 1 for null tensors, a group below 1,
// tensors of different shapes or fewer values than one group.
int32_t aai_softmax_real32(aai_tensor* output, const aai_tensor* input, int32_t group);

#ifdef __cplusplus
}  // extern "C"
#endif
