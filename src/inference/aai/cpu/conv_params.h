// The parameter record of every convolution of the aai compute graph: the graph copies it into
// the node at bind time, and the kernels read the fields they need. Fused convolutions extend it
// by appending fields, so its layout (fourteen int32 values in this order) is fixed. A plain
// value: the graph, the kernels and the networks' builders share it on any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_conv_params {
  int32_t in_channels;
  int32_t out_channels;
  int32_t kernel_w;  // taps along the width, the first tensor dimension
  int32_t kernel_h;
  int32_t stride_w;
  int32_t stride_h;
  int32_t pad_w;         // zero columns on the left and on the right
  int32_t pad_h;         // zero rows at the top and at the bottom
  int32_t output_pad_w;  // read by nothing
  int32_t output_pad_h;  // rows added at the end of a transposed convolution's output
  int32_t dilation_w;    // read by the dilated convolution only
  int32_t dilation_h;
  int32_t groups;    // 1, or the channel count for a depthwise convolution
  int32_t has_bias;  // 1: out_channels bias values follow the kernel values
} aai_conv_params;

#ifdef __cplusplus
}  // extern "C"
#endif
