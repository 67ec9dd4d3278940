// What convolution algorithms 1 and 2 prepare once per node: the weight pack that the
// channel-blocked kernels read (algorithm 1), and the packed plan (algorithm 2), which computes
// a convolution one output row at a time as a product of the packed weights with an im2col band
// of the input, through the blocked matrix multiply. The node's prepare step creates the pack or
// plan, its destroy step destroys it; both are read-only while the node runs. The bias that
// follows the kernels in the weights is never packed: the operator adds it afterwards.
//
// Float32 planar tensors; any thread, one call at a time per output.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/toolkit/tensor.h"
#include "nexo/effects/aai_kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

// The weights reordered into channel blocks (8s, then a 4, then singles). One group: for each
// output block and, inside it, each input block, ob x taps x ib values ordered
// [o_local][tap][c_local]. Depthwise (in = out = groups): each block of width w at channel c0
// holds w x taps values from c0 x taps, ordered [tap][c_local].
typedef struct aai_conv_weight_pack {
  aai_tensor* packed_weights;  // owned; the weights' shape, only the kernel values written
  int32_t threads;             // the configured count clamped to 1..16; recorded only
} aai_conv_weight_pack;

// Plan kinds, chosen by groups, kernel, pad and stride (all equal along both axes).
enum {
  AAI_PLAN_GENERIC = 0,    // one group, any other geometry: full im2col and blocked multiply
  AAI_PLAN_3X3_S1 = 1,     // one group, pad 1
  AAI_PLAN_3X3_S2 = 2,     // one group, pad 1
  AAI_PLAN_5X5_S1 = 3,     // one group, pad 2
  AAI_PLAN_5X5_S2 = 4,     // one group, pad 2
  AAI_PLAN_1X1 = 5,        // one group, pad 0, stride 1
  AAI_PLAN_DW_3X3_S1 = 6,  // depthwise, pad 1
  AAI_PLAN_DW_3X3_S2 = 7,  // depthwise, pad 1
  AAI_PLAN_DW_5X5_S1 = 8,  // depthwise, pad 2
  AAI_PLAN_DW_5X5_S2 = 9,  // depthwise, pad 2
};

typedef struct aai_conv_packed_plan {
  int32_t panel_rows;                 // 8 (kinds 0-5)
  int32_t panel_columns;              // 8 (kinds 0-5)
  mat_mul_micro_kernel micro_kernel;  // the 8x8 micro-kernel (kinds 0-5)
  int32_t spatial_size;               // N = out_w x out_h (kinds 0-5)
  int32_t im2col_depth;               // K = in_channels x kernel^2 (kinds 0-5)
  int32_t out_w;
  int32_t out_h;
  int32_t depth;          // K again, the depth of the multiply (kinds 0-5)
  int32_t out_channels;   // M (kinds 0-5)
  int32_t packed_depth;   // in_channels x kernel^2
  int32_t packed_rows;    // M rounded up to 8 (kinds 1-5), M (kind 0), 1 (kinds 6-9)
  float* packed_weights;  // owned, packed_depth x packed_rows values
  int32_t kind;           // AAI_PLAN_*
  int32_t threads;        // as configured; sizes the row-band scratch
  // Where the geometry came from, so that a run can refuse tensors of another size.
  int32_t in_channels;
  int32_t in_w;
  int32_t in_h;
  int32_t kernel;
  int32_t pad;
  int32_t stride;
} aai_conv_packed_plan;

// The pack for a one-group or depthwise convolution, or null for null arguments, any other
// grouping, weights shorter than their kernels, or no memory.
aai_conv_weight_pack* aai_conv_create_weight_pack(const aai_tensor* input,
                                                  const aai_tensor* weights,
                                                  const aai_conv_params* params,
                                                  const int32_t* threads);
// 0, destroying the pack and clearing the pointer; 1 for a null address or pack.
int aai_conv_destroy_weight_pack(aai_conv_weight_pack** pack);

// The plan, or null for null arguments, unequal kernel sides, strides or pads, a dilation other
// than 1, a kernel larger than the padded input, a grouping without a plan kind (depthwise
// needs as many outputs as inputs), weights shorter than their kernels, or no memory.
aai_conv_packed_plan* aai_conv_create_packed_plan(const aai_tensor* input,
                                                  const aai_tensor* weights,
                                                  const aai_conv_params* params,
                                                  const int32_t* threads);
// 0 after freeing the plan and clearing the pointer; 1, freeing nothing, when the address, the
// plan or its packed weights are null.
int aai_conv_destroy_packed_plan(aai_conv_packed_plan** plan);

// The runs of operators 3, 4 and 5: every output value is written (no accumulation). 1 for a null
// argument or data, or tensors whose sizes differ from the plan's; 2 when the scratch cannot be
// allocated. The pointwise run takes kernel 1, pad 0 and stride 1 whatever the parameters say.
int aai_conv3_packed_run(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                         const aai_conv_params* params, const aai_conv_packed_plan* plan);
int aai_conv4_packed_run(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                         const aai_conv_params* params, const aai_conv_packed_plan* plan);
int aai_conv5_packed_run(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                         const aai_conv_params* params, const aai_conv_packed_plan* plan);

// The run on raw planes: out_channels x out_h x out_w outputs from in_channels x in_h x in_w
// inputs. Kernel, pad and stride are read by the generic kind only; the others take their
// geometry from the plan, which must have been made for this input size (else 1).
int aai_conv_packed_plan_run(float* output, const float* packed_weights, const float* input,
                             int32_t in_channels, int32_t out_channels, int32_t in_w, int32_t in_h,
                             int32_t kernel, int32_t pad, int32_t stride,
                             const aai_conv_packed_plan* plan);

// The steps of creation. The packers write the two weight-pack layouts; the plan init fills the
// geometry and kind (0, or 1 when no kind fits); the plan packer fills the packed weights (0, or
// 1 for a null argument).
void aai_conv_pack_weights_blocked(float* destination, const float* weights, int32_t in_channels,
                                   int32_t out_channels, int32_t kernel_w, int32_t kernel_h);
void aai_conv_pack_weights_depthwise_blocked(float* destination, const float* weights,
                                             int32_t channels, int32_t kernel_w, int32_t kernel_h);
int aai_conv_packed_plan_init(int32_t in_channels, int32_t out_channels, int32_t in_w, int32_t in_h,
                              int32_t kernel, int32_t pad, int32_t stride, int32_t groups,
                              int32_t threads, aai_conv_packed_plan* plan);
int aai_conv_packed_plan_pack_weights(float* destination, const float* weights,
                                      const aai_conv_packed_plan* plan);

#ifdef __cplusplus
}  // extern "C"
#endif
