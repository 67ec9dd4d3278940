// Facts about a convolution that several kernel families need: where the bias starts in the
// weights, and which kind of convolution a parameter record describes. Pure functions for the
// kernels and the convolution operators, callable from any thread.
#pragma once

#include <cstdint>

#include "inference/aai/cpu/conv_params.h"

namespace aai_cpu {

// The record of a convolution with square kernel, stride and pad and no dilation, as every
// model network binds them; the other fields zero.
inline aai_conv_params SquareConv(int32_t in, int32_t out, int32_t kernel, int32_t stride,
                                  int32_t pad, int32_t groups, int32_t has_bias) {
  aai_conv_params p{};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = kernel;
  p.stride_w = p.stride_h = stride;
  p.pad_w = p.pad_h = pad;
  p.dilation_w = p.dilation_h = 1;
  p.groups = groups;
  p.has_bias = has_bias;
  return p;
}

inline bool IsDepthwise(const aai_conv_params& p) {
  return p.in_channels == p.out_channels && p.out_channels == p.groups;
}

inline int64_t KernelArea(const aai_conv_params& p) { return int64_t{p.kernel_w} * p.kernel_h; }

// The number of kernel values, which is also where the bias values begin.
inline int64_t BiasOffset(const aai_conv_params& p) {
  const int64_t per_output = IsDepthwise(p) ? 1 : int64_t{p.in_channels};
  return per_output * p.out_channels * KernelArea(p);
}

// Output extent along one axis with a zero border of `pad`, as the operators size outputs.
inline int64_t ConvOutputExtent(int input, int kernel, int stride, int pad, int dilation = 1) {
  return (int64_t{input} + 2 * int64_t{pad} - int64_t{kernel - 1} * dilation - 1) / stride + 1;
}

inline int CeilDiv(int value, int divisor) { return (value + divisor - 1) / divisor; }

}  // namespace aai_cpu
