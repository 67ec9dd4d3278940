// The direct float32 convolution kernels: convolutions computed straight from planar tensors,
// without patch matrices or packed weights, and the per-channel bias that follows them. The
// convolution operators call them under convolution algorithm 0.
//
// Every kernel sums in one fixed order on all of its paths: one-group kernels clear the output
// and add, for each input channel in ascending order, that channel's sum of products (kernel
// row, then tap, each product rounded, the sum starting at zero); depthwise kernels assign the
// sum of their products; the pointwise kernel adds its products to the element one input channel
// at a time. So every path gives the same bits. The 3x3 and 5x5 paths serve the zero border of
// (k - 1) / 2 and the output size it gives; other pads and sizes take the general kernels.
//
// Statuses: 0; 1 for a null or too small tensor, a null parameter record, a channel count that
// differs from the parameters, a kernel size below 0, a stride or dilation below 1, or weights
// shorter than their kernels; 2 when the row ring cannot be allocated. The thread count is not
// read. Weights: kernels of kernel_h rows by kernel_w taps, output channel first, then input
// channel (one kernel per channel when depthwise). Any thread; calls that share no output may
// run at once.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// One group: every output channel reads every input channel.
int aai_conv3_direct_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                            const aai_conv_params* params, const int32_t* threads);
int aai_conv_generic_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                            const aai_conv_params* params);

// Depthwise: output channel c reads input channel c only.
int aai_conv4_direct_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                            const aai_conv_params* params, const int32_t* threads);
int aai_conv_depthwise_generic_real32(aai_tensor* output, const aai_tensor* input,
                                      const aai_tensor* weights, const aai_conv_params* params);

// Pointwise: output pixel q of channel o is the sum over i of input (i, q) x weight (o, i). With
// 1 x 1 input and output it is a plain product of the weight matrix with the input vector.
int aai_conv5_direct_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                            const aai_conv_params* params, const int32_t* threads);

// Dilated: depthwise when in_channels = groups = out_channels, one group otherwise.
int aai_conv7_direct_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                            const aai_conv_params* params, const int32_t* threads);

// Transposed. Reads every stored kernel rotated by 180 degrees: its operator rotates a copy of
// the model's kernels once, before the first run.
int aai_deconv_direct_real32(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
                             const aai_conv_params* params);

// destination = source + the bias of each channel, planar or channel-blocked. The bias
// follows the kernels in the weights. Destination and source may be one tensor.
int aai_add_channel_bias_planar(aai_tensor* destination, const aai_tensor* source,
                                const aai_tensor* weights, const aai_conv_params* params,
                                const int32_t* threads);
int aai_add_channel_bias_blocked(aai_tensor* destination, const aai_tensor* source,
                                 const aai_tensor* weights, const aai_conv_params* params,
                                 const int32_t* threads);

#ifdef __cplusplus
}  // extern "C"
#endif
