/*
 * Adds a convolution's channel bias and applies its activation, in float32 or in int16 fixed
 * point, and folds batch normalisation into convolution weights. The two BiasActivation functions
 * check shapes and weights first, then walk the image by channel; the bias entry points with C
 * linkage only reject null parameters and fix the activation and layout. A float activation is
 * resolved once per call into a template instance, while the fixed-point path picks its formula
 * per value, after the sum has reached the destination shift. Nothing is kept between calls, and a
 * failed check returns before the destination is written.
 */
#include "inference/aai/convops/conv_epilogue.h"

#include <algorithm>
#include <cmath>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/cpu/channel_blocks.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/tensor_view.h"
#include "inference/aai/toolkit/status.h"

namespace aai_convops {
namespace {

constexpr float kSixth = 0.16666667f;  // the float32 nearest to 1/6
constexpr float kLeak = 0.1f;
// The exact quotient is 5461.33, so multiplying by this and shifting right by 15 divides by six
// without an integer division.
constexpr int32_t kSixthQ15 = 5461;  // 2^15 / 6, rounded down
// Half of 2^15, added before the shift by 15 so that the result rounds to nearest instead of down.
constexpr int32_t kHalfQ15 = 16384;

// Shifting as uint32_t drops the high bits without touching signed overflow rules. The count must
// stay below 32, which BiasActivationFixed ensures by limiting its shifts to 0..30.
int32_t Left(int32_t v, int64_t bits) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << bits);
}
// Wraps modulo 2^32, where plain int32_t addition would be undefined on overflow.
int32_t Add(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}
// Keeps the low 32 bits of the product, again without signed overflow.
int32_t Mul(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
}

// The biased value exactly as the fixed-point bias kernel forms it: the bias is aligned to the
// finer of the source and weight shifts, added, and the sum moved to the destination shift
// (rounded, ties upward, only when it moves right from the weight shift).
int32_t Biased(int32_t x, int32_t b, int64_t s, int64_t t, int64_t a) {
  // The source shift is the finer one, so the bias moves up to it. With x = 100, s = 8, b = 3, t =
  // 6 and a = 7, the sum is 100 + 12 = 112 and the result 112 >> 1 = 56. The right shift here
  // rounds down, with no half added.
  if (t < s) {
    const int32_t sum = Add(x, Left(b, s - t));
    return s < a ? Left(sum, a - s) : sum >> (s - a);
  }
  // The weight shift is at least as fine, so the source moves up instead. With x = 10, s = 4, b =
  // 5, t = 6 and a = 5, the sum is 40 + 5 = 45, and (45 + 1) >> 1 = 23, the tie 22.5 rounded
  // upward.
  const int32_t sum = Add(Left(x, t - s), b);
  if (t < a) return Left(sum, a - t);
  // When t equals a there is nothing to round, and the guard also avoids a shift count of -1.
  const int32_t half = t > a ? (int32_t{1} << (t - a - 1)) : 0;
  return Add(sum, half) >> (t - a);
}

// Compares extents only. The data pointers are left out, so a destination that is also the source
// passes.
bool SameDims(const aai_cpu::ImageView<const void>& a, const aai_cpu::ImageView<const void>& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

// Erases the element type and its constness, so that a float and a const float view, or the int16
// pair, can both be passed to SameDims.
template <typename T>
aai_cpu::ImageView<const void> Shape(const aai_cpu::ImageView<T>& v) {
  return {v.data, v.width, v.height, v.channels};
}

// Calls visit(first_element, first_channel, width) for every plane (width 1) or channel block of
// a planar or blocked image; pixel q of channel first_channel + j lies at first + q x width + j.
template <typename Visit>
void ForEachChannel(int channels, int64_t plane, bool blocked, Visit&& visit) {
  // A plane acts as a block of width 1, so the formula first + q x width + j reduces to first + q
  // and one loop body serves both layouts.
  if (!blocked) {
    for (int c = 0; c < channels; ++c) visit(int64_t{c} * plane, c, 1);
    return;
  }
  aai_cpu::ForEachChannelBlock(channels,
                               [&](int c0, int width) { visit(int64_t{c0} * plane, c0, width); });
}

}  // namespace

namespace {

template <int32_t kCode>
float ActivateAs(float y) {
  if constexpr (kCode == AAI_ACT_RELU) {
    // The argument order decides the NaN case: std::max returns its first argument when the
    // comparison is false, so NaN becomes 0. The RELU6 branch below passes NaN through.
    return std::max(0.0f, y);
  } else if constexpr (kCode == AAI_ACT_HSWISH) {
    // The ramp clamp(y + 3, 0, 6) is zero up to y = -3 and six from y = 3. For y = 1 it is 4,
    // giving 4 x 1 / 6, about 0.667.
    const float t = std::min(std::max(y + 3.0f, 0.0f), 6.0f);
    return (t * y) * kSixth;
  } else if constexpr (kCode == AAI_ACT_RELU6) {
    return y < 0.0f ? 0.0f : std::min(y, 6.0f);
  } else if constexpr (kCode == AAI_ACT_HSIGMOID) {
    const float t = std::max(y + 3.0f, 0.0f);
    return std::min(t, 6.0f) * kSixth;
  } else if constexpr (kCode == AAI_ACT_LEAKY_RELU) {
    // The larger of the two is y itself when y is positive and y / 10 when it is negative: 3 stays
    // 3, and -2 becomes -0.2.
    return std::max(y * kLeak, y);
  } else if constexpr (kCode == AAI_ACT_TANH) {
    // Uses tanh(y) = (e^2y - 1) / (e^2y + 1), so a single exponential is enough. For a very
    // negative y the exponential goes to 0 and the quotient to -1.
    const float e = std::exp(y + y);
    // Beyond about 44.4 the exponential overflows and the quotient would be NaN.
    if (std::isinf(e)) return 1.0f;
    return (e - 1.0f) / (e + 1.0f);
  } else {
    return y;
  }
}

// Calls body.template operator()<code>() with the activation as a compile-time constant, so the
// per-element loops carry no switch.
template <typename Body>
auto WithActivation(int32_t code, Body&& body) {
  switch (code) {
    case AAI_ACT_RELU:
      return body.template operator()<AAI_ACT_RELU>();
    case AAI_ACT_HSWISH:
      return body.template operator()<AAI_ACT_HSWISH>();
    case AAI_ACT_RELU6:
      return body.template operator()<AAI_ACT_RELU6>();
    case AAI_ACT_HSIGMOID:
      return body.template operator()<AAI_ACT_HSIGMOID>();
    case AAI_ACT_LEAKY_RELU:
      return body.template operator()<AAI_ACT_LEAKY_RELU>();
    case AAI_ACT_TANH:
      return body.template operator()<AAI_ACT_TANH>();
    // Unknown codes share the identity instance with AAI_ACT_NONE, so a bad code is not reported
    // as an error.
    default:
      return body.template operator()<AAI_ACT_NONE>();
  }
}

}  // namespace

// Dispatches on the code for this one value; loops over many values should enter WithActivation
// once, as BiasActivationReal32 does.
float Activate(int32_t code, float y) {
  return WithActivation(code, [y]<int32_t kCode>() { return ActivateAs<kCode>(y); });
}

int32_t ActivateFixed(int32_t code, int32_t d, int32_t s) {
  // The constant 6 in the scale of d: with s = 8 it is 1536, so RELU6 turns d = 2000 into 1536.
  const int32_t six = Left(6, s);
  switch (code) {
    case AAI_ACT_NONE:
      return d;
    case AAI_ACT_RELU:
      return std::max(d, 0);
    // Integer form of y x clamp(y + 3, 0, 6) / 6. For d = 256 and s = 8, which is 1.0, r = 1024
    // and v = (262144 + 128) >> 8 = 1024, and the last step gives 171, or about 0.668.
    case AAI_ACT_HSWISH: {
      const int32_t three = Left(3, s);
      const int32_t half = s > 0 ? (int32_t{1} << (s - 1)) : 0;
      const int32_t r = std::min(std::max(Add(d, three), 0), six);
      // Both factors carry the shift s, so their product carries 2s and is shifted back by s,
      // rounded by the half added first. For s = 0 there is nothing to round.
      const int32_t v = Add(Mul(d, r), half) >> s;
      return Add(Mul(v, kSixthQ15), kHalfQ15) >> 15;
    }
    case AAI_ACT_RELU6:
      return d < 0 ? 0 : std::min(d, six);
    case AAI_ACT_HSIGMOID:
    case AAI_ACT_LEAKY_RELU:
    case AAI_ACT_TANH: {
      // Converts d to its real value, applies the float activation and scales back. LEAKY_RELU
      // with d = -100 and s = 8 computes -0.390625 x 0.1 x 256 and returns -10.
      const float unit = std::ldexp(1.0f, s);
      const float y = Activate(code, static_cast<float>(d) / unit) * unit;
      // |y| stays within |d| or 2^s for these three; a float |d| may round up to 2^31, which
      // wraps as the 32-bit arithmetic does.
      return static_cast<int32_t>(static_cast<int64_t>(std::nearbyint(y)));
    }
    default:
      return d;
  }
}

int32_t BiasActivationReal32(aai_tensor* destination, const aai_tensor* source,
                             const aai_tensor* weights, const aai_conv_params& params,
                             bool with_bias, int32_t code, bool blocked) {
  const auto dst = aai_cpu::ViewOf<float>(destination);
  const auto src = aai_cpu::ViewOf<const float>(source);
  // The views are tested before their extents are used. The channel count must match because the
  // bias is indexed by it below.
  if (!dst || !src || !SameDims(Shape(dst), Shape(src)) || dst.channels != params.out_channels) {
    return AAI_RET_ERR_PARA;
  }
  const float* bias = nullptr;
  if (with_bias) {
    const int64_t offset = aai_cpu::BiasOffset(params);
    // Requests the elements up to the end of the bias, not just its start, so a weight tensor too
    // short for the whole bias is refused.
    const float* all = aai_cpu::ElementsOf<float>(weights, offset + params.out_channels);
    if (offset < 0 || all == nullptr) return AAI_RET_ERR_PARA;
    bias = all + offset;
  }
  const int64_t plane = dst.plane();
  // Comes after the weight check, so an empty image with unusable weights still returns an error.
  if (dst.channels <= 0 || plane <= 0) return AAI_RET_OK;
  WithActivation(code, [&]<int32_t kCode>() {
    ForEachChannel(dst.channels, plane, blocked, [&](int64_t first, int c0, int width) {
      float* out = dst.data + first;
      const float* in = src.data + first;
      const int64_t values = plane * width;
      // Without a bias the value does not depend on its channel, so a whole block is handled as
      // one flat run.
      if (bias == nullptr) {
        for (int64_t i = 0; i < values; ++i) out[i] = ActivateAs<kCode>(in[i]);
        return;
      }
      // Within a block the channels of one pixel are adjacent. With width 4, pixel 3 and j = 1,
      // the index is 13 and the bias is that of channel c0 + 1. Each element is read before the
      // same index is written, which is what allows running in place.
      for (int64_t q = 0; q < plane; ++q) {
        for (int j = 0; j < width; ++j) {
          const int64_t i = q * width + j;
          out[i] = ActivateAs<kCode>(in[i] + bias[c0 + j]);
        }
      }
    });
  });
  return AAI_RET_OK;
}

int32_t BiasActivationFixed(aai_tensor* destination, int32_t a, const aai_tensor* source, int32_t s,
                            const aai_tensor* weights, int32_t t, const aai_conv_params& params,
                            bool with_bias, int32_t code) {
  const auto dst = aai_cpu::ViewOf<int16_t>(destination);
  const auto src = aai_cpu::ViewOf<const int16_t>(source);
  if (!dst || !src || !SameDims(Shape(dst), Shape(src)) || dst.channels != params.out_channels) {
    return AAI_RET_ERR_PARA;
  }
  // Keeps every shift count and difference in Biased and ActivateFixed below 32. The weight shift
  // is tested even without a bias, so callers must still pass one in range.
  if (a < 0 || a > 30 || s < 0 || s > 30 || t < 0 || t > 30) return AAI_RET_ERR_PARA;
  // Only Biased moves values between shifts, and it is skipped when there is no bias; the source
  // must then already be in the destination's scale.
  if (!with_bias && a != s) return AAI_RET_ERR_PARA;
  const int16_t* bias = nullptr;
  if (with_bias) {
    const int64_t offset = aai_cpu::BiasOffset(params);
    const int16_t* all = aai_cpu::ElementsOf<int16_t>(weights, offset + params.out_channels);
    if (offset < 0 || all == nullptr) return AAI_RET_ERR_PARA;
    bias = all + offset;
  }
  const int64_t plane = dst.plane();
  if (dst.channels <= 0 || plane <= 0) return AAI_RET_OK;
  for (int c = 0; c < dst.channels; ++c) {
    int16_t* out = dst.channel(c);
    const int16_t* in = src.channel(c);
    for (int64_t q = 0; q < plane; ++q) {
      // Biased returns a value in shift a, which is why the activation is given a and not s.
      const int32_t d = bias != nullptr ? Biased(in[q], bias[c], s, t, a) : in[q];
      // Stores the low 16 bits and does not saturate: 40000 would be stored as -25536.
      out[q] = static_cast<int16_t>(static_cast<uint16_t>(ActivateFixed(code, d, a)));
    }
  }
  return AAI_RET_OK;
}

}  // namespace aai_convops

extern "C" {

// The unnamed last parameter is ignored; the pass runs on the calling thread.
int32_t aai_add_channel_bias_hswish_planar(aai_tensor* destination, const aai_tensor* source,
                                           const aai_tensor* weights, const aai_conv_params* params,
                                           const int32_t*) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationReal32(destination, source, weights, *params, true,
                                           AAI_ACT_HSWISH, false);
}

int32_t aai_add_channel_bias_hsigmoid_planar(aai_tensor* destination, const aai_tensor* source,
                                             const aai_tensor* weights,
                                             const aai_conv_params* params, const int32_t*) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationReal32(destination, source, weights, *params, true,
                                           AAI_ACT_HSIGMOID, false);
}

int32_t aai_add_channel_bias_tanh_planar(aai_tensor* destination, const aai_tensor* source,
                                         const aai_tensor* weights, const aai_conv_params* params,
                                         const int32_t*) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationReal32(destination, source, weights, *params, true,
                                           AAI_ACT_TANH, false);
}

// Both tensors must already hold channel blocks, since the layout is chosen by this entry point
// and not read from the tensor.
int32_t aai_add_channel_bias_relu_blocked(aai_tensor* destination, const aai_tensor* source,
                                          const aai_tensor* weights, const aai_conv_params* params,
                                          const int32_t*) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationReal32(destination, source, weights, *params, true,
                                           AAI_ACT_RELU, true);
}

int32_t aai_add_channel_bias_hswish_blocked(aai_tensor* destination, const aai_tensor* source,
                                            const aai_tensor* weights,
                                            const aai_conv_params* params, const int32_t*) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationReal32(destination, source, weights, *params, true,
                                           AAI_ACT_HSWISH, true);
}

int32_t aai_relu_real32(aai_tensor* destination, const aai_tensor* source, const int32_t*) {
  const auto dst = aai_cpu::ViewOf<float>(destination);
  const auto src = aai_cpu::ViewOf<const float>(source);
  if (!dst || !src || dst.width != src.width || dst.height != src.height ||
      dst.channels != src.channels) {
    return AAI_RET_ERR_PARA;
  }
  const int64_t count = dst.size();
  // Each element maps to the same index, so this flat loop serves planar and blocked data alike,
  // provided both tensors share one layout.
  for (int64_t i = 0; i < count; ++i) dst.data[i] = std::max(0.0f, src.data[i]);
  return AAI_RET_OK;
}

// The bias is required here, so the three shifts may differ; Biased reconciles them.
int32_t aai_add_channel_bias_relu_fixed(aai_tensor* destination, int32_t destination_shift,
                                        const aai_tensor* source, int32_t source_shift,
                                        const aai_tensor* weights, int32_t weight_shift,
                                        const aai_conv_params* params) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationFixed(destination, destination_shift, source, source_shift,
                                          weights, weight_shift, *params, true, AAI_ACT_RELU);
}

int32_t aai_add_channel_bias_hswish_fixed(aai_tensor* destination, int32_t destination_shift,
                                          const aai_tensor* source, int32_t source_shift,
                                          const aai_tensor* weights, int32_t weight_shift,
                                          const aai_conv_params* params) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return aai_convops::BiasActivationFixed(destination, destination_shift, source, source_shift,
                                          weights, weight_shift, *params, true, AAI_ACT_HSWISH);
}

// Rewrites gamma x (conv + bias - mean) / sqrt(variance + eps) + beta as one convolution with
// scaled kernels and a new bias. It returns nothing, so a rejected argument shows only in folded
// staying unchanged.
void aai_fold_batchnorm_into_conv(aai_tensor* folded, const aai_tensor* weights,
                                  const aai_conv_bn_act_params* params) {
  if (folded == nullptr || weights == nullptr || params == nullptr || folded->data == nullptr ||
      weights->data == nullptr || folded->count != weights->count ||
      folded->type != weights->type || (weights->type & 7) != aai_cpu::kTypeFloat32) {
    return;
  }
  const aai_conv_params& p = params->conv;
  const int64_t n = p.out_channels;
  if (n < 1 || p.in_channels < 0 || p.kernel_w < 0 || p.kernel_h < 0) return;
  const int64_t k = aai_cpu::BiasOffset(p);
  const int64_t b = p.has_bias == 1 ? n : 0;
  // The tensor holds k kernel values, the optional bias, then gamma, beta, mean and variance with
  // n values each. For k = 18, n = 2 and a bias, the count must be exactly 18 + 8 + 2 = 28.
  if (weights->count != k + 4 * n + b) return;
  const int64_t inner = aai_cpu::IsDepthwise(p) ? 1 : p.in_channels;
  const int64_t block = inner * aai_cpu::KernelArea(p);
  // An epsilon of zero means unset and selects 1e-5.
  const float eps = params->epsilon == 0.0f ? 1e-5f : params->epsilon;
  const float* w = static_cast<const float*>(weights->data);
  float* out = static_cast<float*>(folded->data);
  const float* gamma = w + k + b;
  const float* beta = gamma + n;
  const float* mean = beta + n;
  const float* variance = mean + n;
  for (int64_t c = 0; c < n; ++c) {
    // Read before out[k + c] is written: without a convolution bias that slot is gamma[c] when
    // both tensors share their data.
    const float scale = gamma[c] / std::sqrt(variance[c] + eps);
    const float conv_bias = p.has_bias == 1 ? w[k + c] : 0.0f;
    // The folded tensor gains a bias at offset k even when the convolution had none, so its user
    // must apply one. With scale 1, bias 5, mean 3 and beta 1 it is (5 - 3) x 1 + 1 = 3.
    out[k + c] = (conv_bias - mean[c]) * scale + beta[c];
    for (int64_t j = 0; j < block; ++j) out[c * block + j] = w[c * block + j] * scale;
  }
}

}  // extern "C"
