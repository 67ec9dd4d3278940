// The 16-bit fixed-point convolution kernels of a fixed-point graph (convolution algorithm 0)
// and the bias that follows them. A value q with shift s stands for q x 2^-s. With input shift
// s_in, weight shift s_w and output shift s_out, the product shift is d = s_in + s_w - s_out, and
// a sum t is rounded to the output as (t + 2^(d - 1)) >> d (no term when d is 0): to nearest,
// ties toward plus infinity.
//
//   full (conv3):      out[o] = sum over i of round(window sum of input channel i)
//   depthwise (conv4): out[c] = round(window sum of channel c)
//   pointwise (conv5): out[o][p] = sum over i of round(w[o][i] x in[i][p])
//
// Sums are 32-bit and wrap; results enter the int16 output as their low 16 bits and add with
// 16-bit wrap-around, so nothing saturates and every path gives the same values. The 3x3 paths
// serve a padding of 1 and inputs of at least 2 x 2; the 6x6 path a 6x6 input without padding;
// every other geometry takes the general kernels, the depthwise one following the output's
// size. Tensors are planar int16, weights int16 with the bias after the kernels (one shift).
//
// Statuses: 0; 1 for a null argument, a tensor too small for its shape, a channel count that
// differs from the parameters, weights shorter than their kernels, a stride below 1 or a
// product shift outside 0..30 (the output untouched); 2 when the row buffers of the 3x3
// stride-1 path cannot be allocated. The trailing thread count is not read. No state; nothing is
// printed; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/toolkit/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

int aai_conv3_direct_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                           int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                           const aai_conv_params* params, const int32_t* threads);
int aai_conv_generic_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                           int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                           const aai_conv_params* params, const int32_t* threads);
int aai_conv4_direct_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                           int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                           const aai_conv_params* params, const int32_t* threads);
int aai_conv_depthwise_generic_fixed(aai_tensor* output, int32_t output_shift,
                                     const aai_tensor* input, int32_t input_shift,
                                     const aai_tensor* weights, int32_t weight_shift,
                                     const aai_conv_params* params, const int32_t* threads);
int aai_conv5_direct_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                           int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                           const aai_conv_params* params, const int32_t* threads);

// destination = source + the bias of each channel, brought between the shifts: with weight
// shift t, source shift s and destination shift a, the bias is aligned to the finer of t and s,
// added, and the sum shifted to a (rounded, ties toward plus infinity, when it moves right from
// the weight shift). Destination and source may be one tensor. 1 for shapes that differ, a
// channel count other than out_channels, short weights or a shift difference outside 0..31.
int aai_add_channel_bias_fixed(aai_tensor* destination, int32_t destination_shift,
                               const aai_tensor* source, int32_t source_shift,
                               const aai_tensor* weights, int32_t weight_shift,
                               const aai_conv_params* params, const int32_t* threads);

#ifdef __cplusplus
}  // extern "C"
#endif
