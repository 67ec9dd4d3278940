// Convolution parameters of square kernels, strides and pads without dilation, for the aai
// kernel and operator tests.
#pragma once

#include "inference/aai/cpu/conv_params.h"

namespace aai_test {

inline aai_conv_params Params(int in, int out, int k, int stride, int pad, int groups = 1,
                              int has_bias = 0) {
  aai_conv_params p{};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = k;
  p.stride_w = p.stride_h = stride;
  p.pad_w = p.pad_h = pad;
  p.dilation_w = p.dilation_h = 1;
  p.groups = groups;
  p.has_bias = has_bias;
  return p;
}

}  // namespace aai_test
