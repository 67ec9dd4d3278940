// The fused convolution operators of the aai compute graph: convolution with activation (12) and
// convolution with batch normalisation and activation (13). The convolution writes the output
// once; one in-place pass then adds the channel bias and applies the activation. Operator 13
// folds its normalisation into its kernels and a bias once at prepare, so a run costs what
// operator 12 costs. The detectors use them for their 3x3 and depthwise-separable layers and
// detection heads, the keypoint and landmark models for their inverted-residual blocks.
//
// Every path (direct, channel-blocked, packed plan, fixed point) applies the activation of the
// table below, with or without a bias. Graph thread only; the routines below are stateless.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/graph/aai_cg_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// Activation codes; y is the convolution output plus its channel's bias.
typedef enum aai_active_type {
  AAI_ACT_NONE = 0,        // y
  AAI_ACT_RELU = 1,        // max(0, y)
  AAI_ACT_HSWISH = 2,      // y x min(max(y + 3, 0), 6) / 6
  AAI_ACT_RELU6 = 3,       // min(max(y, 0), 6)
  AAI_ACT_HSIGMOID = 4,    // min(max(y + 3, 0), 6) / 6
  AAI_ACT_LEAKY_RELU = 5,  // max(0.1 y, y)
  AAI_ACT_TANH = 6,        // (e^2y - 1) / (e^2y + 1), 1 where e^2y overflows
} aai_active_type;

// Parameters of operator 12: the convolution's, then the activation.
typedef struct aai_conv_act_params {
  aai_conv_params conv;
  int32_t active_type;
} aai_conv_act_params;

// Parameters of operator 13. The weights hold the kernels, the convolution bias when has_bias is
// 1, then gamma, beta, mean and variance, out_channels values each.
typedef struct aai_conv_bn_act_params {
  aai_conv_params conv;
  float epsilon;  // added to each variance; 0 stands for 1e-5
  int32_t active_type;
} aai_conv_bn_act_params;

typedef struct aai_conv_act_node {
  int32_t type;
  aai_tensor* input;    // borrowed
  aai_tensor* output;   // owned
  aai_tensor* weights;  // the constant node's; fixed point: an owned int16 copy
  int32_t input_shift;
  int32_t output_shift;
  int32_t weight_shift;
  int32_t threads;
  int32_t fixed_point;
  int32_t algorithm;
  aai_conv_act_params params;
  int32_t backend;
  void* plan;  // owned
  void* metal_layer;
} aai_conv_act_node;

typedef struct aai_conv_bn_act_node {
  int32_t type;
  aai_tensor* input;    // borrowed
  aai_tensor* output;   // owned
  aai_tensor* weights;  // the constant node's, always float32
  int32_t input_shift;
  int32_t output_shift;
  int32_t weight_shift;  // fixed point: the shift of `folded`
  aai_tensor* folded;    // owned: folded kernels, then the folded bias at the bias offset
  int32_t threads;
  int32_t fixed_point;
  int32_t algorithm;
  aai_conv_bn_act_params params;
  int32_t backend;
  void* plan;  // owned
  void* metal_layer;
} aai_conv_bn_act_node;

int32_t aai_cg_conv_act_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_conv_act_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_conv_act_run(void* record);
int32_t aai_cg_conv_act_destroy(void** record);
aai_tensor* aai_cg_conv_act_output(aai_computation_graph* graph, int32_t id);

int32_t aai_cg_conv_bn_act_bind(aai_computation_graph* graph, int32_t id, const void* params);
int32_t aai_cg_conv_bn_act_prepare(aai_computation_graph* graph, int32_t id);
int32_t aai_cg_conv_bn_act_run(void* record);
int32_t aai_cg_conv_bn_act_destroy(void** record);
aai_tensor* aai_cg_conv_bn_act_output(aai_computation_graph* graph, int32_t id);

// Fixed-point convolution with its epilogue (int16 tensors, one shift each). 0 or the kernel's
// or epilogue's status; 1 for a null argument.
int32_t aai_conv_act_run_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                               int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                               const aai_conv_act_params* params, const int32_t* threads);
int32_t aai_conv_bn_act_run_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                                  int32_t input_shift, const aai_tensor* folded,
                                  int32_t weight_shift, const aai_conv_bn_act_params* params,
                                  const int32_t* threads);

// destination = activation(source + channel bias) in float32, the bias read after the kernels
// in the weights. Planar or channel-blocked; destination and source may be one tensor. 0; 1 for
// null tensors or data, differing shapes or a channel count other than out_channels.
int32_t aai_add_channel_bias_hswish_planar(aai_tensor* destination, const aai_tensor* source,
                                           const aai_tensor* weights, const aai_conv_params* params,
                                           const int32_t* threads);
int32_t aai_add_channel_bias_hsigmoid_planar(aai_tensor* destination, const aai_tensor* source,
                                             const aai_tensor* weights,
                                             const aai_conv_params* params, const int32_t* threads);
int32_t aai_add_channel_bias_tanh_planar(aai_tensor* destination, const aai_tensor* source,
                                         const aai_tensor* weights, const aai_conv_params* params,
                                         const int32_t* threads);
int32_t aai_add_channel_bias_relu_blocked(aai_tensor* destination, const aai_tensor* source,
                                          const aai_tensor* weights, const aai_conv_params* params,
                                          const int32_t* threads);
int32_t aai_add_channel_bias_hswish_blocked(aai_tensor* destination, const aai_tensor* source,
                                            const aai_tensor* weights,
                                            const aai_conv_params* params, const int32_t* threads);
// destination = max(0, source), element by element. 0; 1 for null tensors or differing shapes.
int32_t aai_relu_real32(aai_tensor* destination, const aai_tensor* source, const int32_t* threads);

// The int16 bias with ReLU or hard-swish (destination and source with their shifts, weights with
// theirs). 0; 1 as for the float routines or for shifts the arithmetic cannot apply.
int32_t aai_add_channel_bias_relu_fixed(aai_tensor* destination, int32_t destination_shift,
                                        const aai_tensor* source, int32_t source_shift,
                                        const aai_tensor* weights, int32_t weight_shift,
                                        const aai_conv_params* params);
int32_t aai_add_channel_bias_hswish_fixed(aai_tensor* destination, int32_t destination_shift,
                                          const aai_tensor* source, int32_t source_shift,
                                          const aai_tensor* weights, int32_t weight_shift,
                                          const aai_conv_params* params);

// Writes into `folded` the kernels scaled by gamma / sqrt(variance + epsilon) and, at the bias
// offset, the folded bias (b - mean) x scale + beta. Writes nothing when the tensors differ in
// count or type, the weights' count does not fit the parameters, or there are no channels.
void aai_fold_batchnorm_into_conv(aai_tensor* folded, const aai_tensor* weights,
                                  const aai_conv_bn_act_params* params);

#ifdef __cplusplus
}  // extern "C"
#endif
