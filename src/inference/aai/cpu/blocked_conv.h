// The channel-blocked convolutions of convolution algorithm 1. They compute on the channel-blocked
// layout (layout tag 3: blocks of 8 channels, then one of 4 if 4 remain, then single planes, a
// pixel's values side by side inside a block) from the weight pack of packed_plan.h, and leave
// their output tagged 3. A planar input is converted into a temporary blocked copy on every
// call; the caller's tensor is not changed. The raw weights are not read (the bias routine takes
// its bias from them).
//
//   aai_conv3_blocked_real32: full 3x3, stride 1 or 2, one pixel of zero padding
//   aai_conv4_blocked_real32: depthwise 3x3, stride 1 or 2, one pixel of zero padding
//   aai_conv5_blocked_real32: pointwise, stride 1, no padding
//
// Statuses: 0; 1 for a null argument or data, channel counts other than the parameters' (and,
// depthwise, unequal ones), or a pack too small for them; 2 when the temporary cannot be
// allocated; 4 for a kernel other than 3x3, strides other than (1, 1) or (2, 2), a padding other
// than 1, or an output whose size differs from the one the stride gives (the input's for the
// pointwise driver). Any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/cpu/packed_plan.h"
#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

int aai_conv3_blocked_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                             const aai_conv_params* params, const aai_conv_weight_pack* pack);
int aai_conv4_blocked_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                             const aai_conv_params* params, const aai_conv_weight_pack* pack);
int aai_conv5_blocked_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                             const aai_conv_params* params, const aai_conv_weight_pack* pack);

// Writes the channel-blocked form of a planar float32 image of `channels` planes of height x
// width into `destination`, a buffer of the same size that does not overlap the source. Values
// are moved as 32-bit patterns.
void aai_tensor_planar_to_blocked(uint32_t* destination, const uint32_t* source, int channels,
                                  int height, int width);

#ifdef __cplusplus
}  // extern "C"
#endif
