// An independent double-precision evaluation of a hand keypoint network from its layer table:
// plain loops over planar maps, batch normalisation applied after the convolution (never folded
// into the kernels), every activation and resampling written from its definition.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "inference/aai/activation_reference.h"
#include "inference/aai/hand/keypoint_layers.h"

namespace aai_hand_test {

// Values are stored plane by plane, row by row, with x running fastest, and flat code below relies
// on that order. With w = 4 and h = 3, at(1, 2, 3) reads index (1 * 3 + 2) * 4 + 3 = 23. The
// accessors check no bounds, and a fresh Map has size 1 x 1 x 1 but an empty v, so v must be
// assigned before at() is used.
struct Map {
  int w = 1, h = 1, c = 1;  // a vector of n values is (n, rows, 1) with h = rows
  std::vector<double> v;
  double& at(int ch, int y, int x) { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
  double at(int ch, int y, int x) const { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
};

// The layer's weight slice is read as kernels, then out_channels biases if has_bias is 1, then for
// AAI_OP_CONV_BN_ACT four runs of out_channels values: scale, shift, mean and variance.
inline Map Convolve(const Map& in, const aai_hand::Layer& l, const float* w) {
  const aai_conv_params& p = l.conv;
  Map out;
  out.c = p.out_channels;
  // Integer division drops a last partial step: width 8, kernel 3, padding 1 and stride 2 give (2
  // + 8 - 3) / 2 + 1 = 4.
  out.w = (2 * p.pad_w + in.w - p.kernel_w) / p.stride_w + 1;
  out.h = (2 * p.pad_h + in.h - p.kernel_h) / p.stride_h + 1;
  out.v.assign(static_cast<size_t>(out.c) * out.w * out.h, 0.0);
  const int per_group = p.in_channels / p.groups;
  const int outs_per_group = p.out_channels / p.groups;
  const int64_t kernels = int64_t{p.out_channels} * per_group * p.kernel_w * p.kernel_h;
  const float* bias = w + kernels;
  const float* bn = bias + (p.has_bias == 1 ? p.out_channels : 0);
  for (int o = 0; o < out.c; ++o) {
    // Each group reads only its own input channels. With 8 outputs in 2 groups, output 5 is in
    // group 1 and its inputs start at channel per_group.
    const int group = o / outs_per_group;
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        double sum = 0.0;
        for (int i = 0; i < per_group; ++i) {
          for (int ky = 0; ky < p.kernel_h; ++ky) {
            for (int kx = 0; kx < p.kernel_w; ++kx) {
              const int sy = y * p.stride_h - p.pad_h + ky;
              const int sx = x * p.stride_w - p.pad_w + kx;
              // Skipping a tap outside the map is the same as padding with zeros.
              if (sy < 0 || sy >= in.h || sx < 0 || sx >= in.w) continue;
              const double k =
                  w[((static_cast<int64_t>(o) * per_group + i) * p.kernel_h + ky) * p.kernel_w +
                    kx];
              sum += k * in.at(group * per_group + i, sy, sx);
            }
          }
        }
        if (p.has_bias == 1) sum += bias[o];
        // The bias is already in the sum here, so it is normalised too. Epsilon sits under the
        // root, next to the variance.
        if (l.op == AAI_OP_CONV_BN_ACT) {
          const double gamma = bn[o], beta = bn[out.c + o], mean = bn[2 * out.c + o],
                       var = bn[3 * out.c + o];
          sum = (sum - mean) * gamma / std::sqrt(var + static_cast<double>(l.epsilon)) + beta;
        }
        // The plain convolution ops pass activation code 0 whatever l.activation holds.
        out.at(o, y, x) = aai_test::ActivateReference(
            sum, l.op == AAI_OP_CONV_BN_ACT || l.op == AAI_OP_CONV_ACT ? l.activation : 0);
      }
    }
  }
  return out;
}

// Whole coordinates are pixel centres, and neighbours outside the map count as 0, so samples fade
// out across the border. floor is needed for negative positions: sx = -0.25 gives x0 = -1 and fx =
// 0.75, while a bare cast would give x0 = 0.
inline double Bilinear(const Map& in, int ch, double sx, double sy) {
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  auto px = [&](int x, int y) {
    return x >= 0 && x < in.w && y >= 0 && y < in.h ? in.at(ch, y, x) : 0.0;
  };
  const double fx = sx - x0, fy = sy - y0;
  return (1 - fx) * (1 - fy) * px(x0, y0) + fx * (1 - fy) * px(x0 + 1, y0) +
         (1 - fx) * fy * px(x0, y0 + 1) + fx * fy * px(x0 + 1, y0 + 1);
}

// Every node's output for a planar input (3, side, side); the weight slices follow one another
// in layer order unless `offsets` gives each layer's.
inline std::map<int32_t, Map> Evaluate(const aai_hand::Network& net,
                                       const std::vector<float>& weights, const Map& input,
                                       const std::vector<int64_t>* offsets = nullptr) {
  std::map<int32_t, Map> out;
  // Node 0 is the network input. Layers must come after the layers they read, since out.at throws
  // for an id that has not been stored yet.
  out[0] = input;
  int64_t offset = 0;
  for (size_t index = 0; index < net.layers.size(); ++index) {
    const aai_hand::Layer& l = net.layers[index];
    const float* w = weights.data() + (offsets != nullptr ? (*offsets)[index] : offset);
    offset += l.weights;
    // References into a std::map survive later insertions, so inputs can be held without copying.
    const Map& a = out.at(l.inputs[0]);
    Map r;
    switch (l.op) {
      case AAI_OP_CONV:
      case AAI_OP_DWCONV:
      case AAI_OP_PWCONV:
      case AAI_OP_CONV_ACT:
      case AAI_OP_CONV_BN_ACT:
        r = Convolve(a, l, w);
        break;
      case AAI_OP_AVGPOOL: {
        r.c = a.c;
        // Pooling has no padding, and a window that would run past the edge is dropped, so the
        // divisor below is always the full kernel area.
        r.w = (a.w - l.pool.kernel_w) / l.pool.stride_w + 1;
        r.h = (a.h - l.pool.kernel_h) / l.pool.stride_h + 1;
        r.v.assign(static_cast<size_t>(r.c) * r.w * r.h, 0.0);
        for (int ch = 0; ch < r.c; ++ch)
          for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
              double s = 0;
              for (int ky = 0; ky < l.pool.kernel_h; ++ky)
                for (int kx = 0; kx < l.pool.kernel_w; ++kx)
                  s += a.at(ch, y * l.pool.stride_h + ky, x * l.pool.stride_w + kx);
              r.at(ch, y, x) = s / (l.pool.kernel_w * l.pool.kernel_h);
            }
        break;
      }
      case AAI_OP_RESHAPE:
        // Only the shape changes; the flat order of the values stays, with dims[0] as the
        // fastest-running size.
        r.v = a.v;
        r.w = l.reshape.dims[0];
        r.h = l.reshape.dims[1];
        r.c = 1;
        break;
      case AAI_OP_LINEAR: {
        const int in = l.linear.in_features, n = l.linear.out_features;
        // The input's own shape is ignored: every run of in_features values is one row, multiplied
        // by the same matrix.
        const int rows = static_cast<int>(a.v.size()) / in;
        r.w = n;
        r.h = rows;
        r.v.assign(static_cast<size_t>(n) * rows, 0.0);
        for (int row = 0; row < rows; ++row)
          for (int o = 0; o < n; ++o) {
            // The matrix is stored one output after another, n * in values, and the biases follow
            // it.
            double s = l.linear.has_bias == 1 ? w[static_cast<int64_t>(n) * in + o] : 0.0;
            for (int i = 0; i < in; ++i)
              s += w[static_cast<int64_t>(o) * in + i] * a.v[row * in + i];
            r.v[static_cast<size_t>(row) * n + o] = s;
          }
        break;
      }
      case AAI_OP_BN1D: {
        r = a;
        const int n = l.features;
        for (size_t i = 0; i < r.v.size(); ++i) {
          // The feature index repeats along the flat values: with n = 4, value 6 uses feature 2.
          // The slice holds scale, shift, mean and variance, n values each.
          const size_t k = i % n;
          r.v[i] = (r.v[i] - w[2 * n + k]) * w[k] / std::sqrt(w[3 * n + k] + double{l.epsilon}) +
                   w[n + k];
        }
        break;
      }
      case AAI_OP_HSWISH:
        r = a;
        for (double& x : r.v) x = aai_test::ActivateReference(x, AAI_ACT_HSWISH);
        break;
      case AAI_OP_SOFTMAX: {
        r = a;
        for (size_t g = 0; g < r.v.size(); g += r.w) {
          // Taking the largest value off first keeps every exponent at or below 0, so exp cannot
          // overflow, and the quotients are unchanged. Each run of r.w values is normalised on its
          // own.
          double top = r.v[g], sum = 0;
          for (int i = 1; i < r.w; ++i) top = std::max(top, r.v[g + i]);
          for (int i = 0; i < r.w; ++i) sum += (r.v[g + i] = std::exp(r.v[g + i] - top));
          for (int i = 0; i < r.w; ++i) r.v[g + i] /= sum;
        }
        break;
      }
      case AAI_OP_ADD: {
        r = a;
        const Map& b = out.at(l.inputs[1]);
        // There is no broadcasting: the second input needs at least as many values as the first.
        for (size_t i = 0; i < r.v.size(); ++i) r.v[i] += b.v[i];
        break;
      }
      case AAI_OP_MUL: {
        r = a;
        const Map& b = out.at(l.inputs[1]);
        const size_t plane = static_cast<size_t>(a.w) * a.h;
        // The second input holds one factor per channel. For 4 x 2 planes, value 17 lies in
        // channel 17 / 8 = 2.
        for (size_t i = 0; i < r.v.size(); ++i) r.v[i] *= b.v[i / plane];
        break;
      }
      case AAI_OP_CONCAT: {
        r.h = 1;
        r.c = 1;
        // Inputs are flattened and joined in their listed order, which fixes the feature order for
        // the next layer.
        for (int32_t id : l.inputs) {
          const Map& m = out.at(id);
          r.v.insert(r.v.end(), m.v.begin(), m.v.end());
        }
        r.w = static_cast<int>(r.v.size());
        break;
      }
      case AAI_OP_AFFINE: {
        const Map& m = out.at(l.inputs[1]);
        r.w = a.w;
        r.h = a.h;
        r.c = a.c;
        r.v.assign(a.v.size(), 0.0);
        for (int ch = 0; ch < a.c; ++ch)
          for (int i = 0; i < r.h; ++i)
            for (int j = 0; j < r.w; ++j) {
              // Pixel centres map to the range -1 to 1, and the 2 x 3 matrix in the second input
              // takes output positions to input positions. With width 4, j = 0 gives x = -0.75;
              // under the identity matrix the sampling position is (-0.75 + 1) / 2 * 4 - 0.5 = 0,
              // the same pixel.
              const double x = (j + 0.5) / r.w * 2 - 1, y = (i + 0.5) / r.h * 2 - 1;
              const double gx = m.v[0] * x + m.v[1] * y + m.v[2];
              const double gy = m.v[3] * x + m.v[4] * y + m.v[5];
              r.at(ch, i, j) = Bilinear(a, ch, (gx + 1) / 2 * a.w - 0.5, (gy + 1) / 2 * a.h - 0.5);
            }
        break;
      }
      default:
        break;
    }
    out[l.id] = std::move(r);
  }
  return out;
}

}  // namespace aai_hand_test
