// Outside judges for the convolution operators: a naive double-precision convolution (gather),
// the transposed convolution by its scatter definition, the channel-blocked order, and a graph
// of one convolution node over an input and a weights node.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/graph/graph_fixture.h"
#include "inference/aai/square_conv_params.h"

namespace aai_conv_test {

using aai_test::Data;
using aai_test::GraphHarness;
using aai_test::TensorPtr;

using aai_test::Params;

// Each value with the sum of the magnitudes of its products, which bounds its rounding error.
struct Reference {
  std::vector<double> value;
  std::vector<double> magnitude;
};

inline bool Depthwise(const aai_conv_params& p) {
  return p.groups == p.in_channels && p.in_channels == p.out_channels && p.groups > 1;
}

inline int64_t KernelValues(const aai_conv_params& p) {
  return (Depthwise(p) ? 1 : int64_t{p.in_channels}) * p.out_channels * p.kernel_w * p.kernel_h;
}

// Output (x, y, o) = bias[o] + sum over i, m, n of in(x sw - pw + n dw, y sh - ph + m dh, i) w.
inline Reference NaiveConv(const aai_tensor* input, const std::vector<float>& w,
                           const aai_conv_params& p, int out_w, int out_h) {
  const int in_w = input->dims[0];
  const int in_h = input->dims[1];
  const float* in = Data<float>(input);
  const bool dw = Depthwise(p);
  const int dil_w = p.dilation_w < 1 ? 1 : p.dilation_w;
  const int dil_h = p.dilation_h < 1 ? 1 : p.dilation_h;
  Reference r;
  r.value.assign(static_cast<size_t>(out_w) * out_h * p.out_channels, 0.0);
  r.magnitude = r.value;
  const int64_t k = KernelValues(p);
  for (int o = 0; o < p.out_channels; ++o) {
    for (int y = 0; y < out_h; ++y) {
      for (int x = 0; x < out_w; ++x) {
        double s = p.has_bias == 1 ? w[k + o] : 0.0;
        double a = std::fabs(s);
        for (int i = dw ? o : 0; i < (dw ? o + 1 : p.in_channels); ++i) {
          for (int m = 0; m < p.kernel_h; ++m) {
            const int row = y * p.stride_h - p.pad_h + m * dil_h;
            if (row < 0 || row >= in_h) continue;
            for (int n = 0; n < p.kernel_w; ++n) {
              const int col = x * p.stride_w - p.pad_w + n * dil_w;
              if (col < 0 || col >= in_w) continue;
              const int64_t wi =
                  ((dw ? int64_t{o} : int64_t{o} * p.in_channels + i) * p.kernel_h + m) *
                      p.kernel_w +
                  n;
              const double prod = double{in[(int64_t{i} * in_h + row) * in_w + col]} * w[wi];
              s += prod;
              a += std::fabs(prod);
            }
          }
        }
        const size_t at = (static_cast<size_t>(o) * out_h + y) * out_w + x;
        r.value[at] = s;
        r.magnitude[at] = a;
      }
    }
  }
  return r;
}

// The transposed convolution by scattering: input (x, y, i) adds in x w(o, i, m, n) to output
// (x sw - pw + n, y sh - ph + m, o).
inline Reference NaiveDeconv(const aai_tensor* input, const std::vector<float>& w,
                             const aai_conv_params& p, int out_w, int out_h) {
  const int in_w = input->dims[0];
  const int in_h = input->dims[1];
  const float* in = Data<float>(input);
  Reference r;
  r.value.assign(static_cast<size_t>(out_w) * out_h * p.out_channels, 0.0);
  r.magnitude = r.value;
  for (int o = 0; o < p.out_channels; ++o) {
    for (int i = 0; i < p.in_channels; ++i) {
      for (int y = 0; y < in_h; ++y) {
        for (int x = 0; x < in_w; ++x) {
          for (int m = 0; m < p.kernel_h; ++m) {
            for (int n = 0; n < p.kernel_w; ++n) {
              const int oy = y * p.stride_h - p.pad_h + m;
              const int ox = x * p.stride_w - p.pad_w + n;
              if (oy < 0 || oy >= out_h || ox < 0 || ox >= out_w) continue;
              const double prod =
                  double{in[(int64_t{i} * in_h + y) * in_w + x]} *
                  w[((int64_t{o} * p.in_channels + i) * p.kernel_h + m) * p.kernel_w + n];
              const size_t at = (static_cast<size_t>(o) * out_h + oy) * out_w + ox;
              r.value[at] += prod;
              r.magnitude[at] += std::fabs(prod);
            }
          }
        }
      }
    }
  }
  return r;
}

// Value (x, y, c) of a planar or channel-blocked float32 tensor.
inline float At(const aai_tensor* t, int x, int y, int c) {
  const int w = t->dims[0];
  const int h = t->dims[1];
  const int channels = t->dims[2];
  const int64_t plane = int64_t{w} * h;
  const int64_t pixel = int64_t{y} * w + x;
  if (t->layout != AAI_LAYOUT_BLOCKED) return Data<float>(t)[c * plane + pixel];
  int first = 0;
  int width = 1;
  if (c < channels / 8 * 8) {
    first = c / 8 * 8;
    width = 8;
  } else if (channels - channels / 8 * 8 >= 4 && c < channels / 8 * 8 + 4) {
    first = channels / 8 * 8;
    width = 4;
  } else {
    first = c;
  }
  return Data<float>(t)[first * plane + pixel * width + (c - first)];
}

inline std::vector<float> RandomValues(int64_t count, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = dist(rng);
  return v;
}

inline TensorPtr WeightsTensor(const std::vector<float>& values) {
  return aai_test::FloatTensor({static_cast<int32_t>(values.size())}, values);
}

// input (node 0) and weights (node 1) -> one operator (node 2) of `type`, bound under
// `algorithm`.
inline void WireConv(GraphHarness& h, aai_tensor* input, aai_tensor* weights, int32_t type,
                     const void* params, int32_t algorithm) {
  ASSERT_EQ(aai_cg_register_conv_operators(), 0);
  ASSERT_EQ(aai_set_conv_algorithm(h.graph(), algorithm), 0);
  aai_test::WireSingleOperator(h, {{AAI_OP_INPUT, input}, {AAI_OP_CONSTANT, weights}}, type,
                               params);
}

// Compares every output value with the reference within `relative` of its magnitude.
inline void ExpectNear(const aai_tensor* out, const Reference& r, double relative,
                       double absolute = 1e-6) {
  const int w = out->dims[0];
  const int h = out->dims[1];
  const int c = out->dims[2];
  ASSERT_EQ(r.value.size(), static_cast<size_t>(w) * h * c);
  for (int o = 0; o < c; ++o) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t at = (static_cast<size_t>(o) * h + y) * w + x;
        const float got = At(out, x, y, o);
        ASSERT_NEAR(got, r.value[at], relative * r.magnitude[at] + absolute)
            << "x " << x << " y " << y << " c " << o;
      }
    }
  }
}

}  // namespace aai_conv_test
