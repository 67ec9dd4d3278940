// Convolution parameters of square kernels, strides and pads without dilation, for the aai
// kernel and operator tests.
#pragma once

#include "inference/aai/cpu/conv_geometry.h"

namespace aai_test {

inline aai_conv_params Params(int in, int out, int k, int stride, int pad, int groups = 1,
                              int has_bias = 0) {
  return aai_cpu::SquareConv(in, out, k, stride, pad, groups, has_bias);
}

}  // namespace aai_test
