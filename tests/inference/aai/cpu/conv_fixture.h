// Tensors, random fills and naive reference convolutions for the kernel tests. The references
// follow the definitions directly: every tap tested, sums in the documented order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/square_conv_params.h"
#include "inference/aai/test_tensors.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_test {

// Dimensions run width, height, channels, and a fresh image is read plane by plane, each plane row
// by row.
inline TensorPtr MakeImage(int w, int h, int c, uint32_t type = kFloat32) {
  return MakeTensor({w, h, c}, type);
}

// The cast is unchecked, so T must match the type the tensor was made with.
template <typename T>
T* Data(const TensorPtr& t) {
  return static_cast<T*>(t->data);
}

inline float* F(const TensorPtr& t) { return Data<float>(t); }

// The generator is taken by reference, so successive fills continue one sequence and differ from
// each other.
inline void FillRandom(const TensorPtr& t, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  for (int64_t i = 0; i < t->count; ++i) F(t)[i] = d(rng);
}

// Writes floats whatever the tensor's type, so it is only for tensors with room for count floats.
// Elements a kernel never writes remain NaN.
inline void FillNaN(const TensorPtr& t) {
  for (int64_t i = 0; i < t->count; ++i) F(t)[i] = std::nanf("");
}

// Stricter than ==: 0.0 and -0.0 differ, and NaNs match only with equal bits. first_difference is
// set only when false is returned.
inline bool SameBits(const float* a, const float* b, int64_t n, int64_t* first_difference) {
  for (int64_t i = 0; i < n; ++i) {
    if (std::memcmp(a + i, b + i, sizeof(float)) != 0) {
      *first_difference = i;
      return false;
    }
  }
  return true;
}

inline int OutExtent(int in, int k, int s, int pad, int dilation = 1) {
  // The division drops a last partial step. With k 3, s 2 and pad 1, an extent of 9 gives 8 / 2 +
  // 1 = 5 and one of 8 gives 7 / 2 + 1 = 4.
  return (in + 2 * pad - (k - 1) * dilation - 1) / s + 1;
}

// A view that owns nothing, so the tensor behind data must outlive it.
struct Image {
  const float* data;
  int w, h, c;
  float at(int ch, int y, int x) const {
    // Reads outside the image give zero, which is how DoubleConv gets its padding without a test
    // of its own.
    if (y < 0 || y >= h || x < 0 || x >= w) return 0.0f;
    return data[(int64_t{ch} * h + y) * w + x];
  }
};

// One group (depthwise = false) or depthwise, with dilation; the order of the direct kernels.
inline std::vector<float> ReferenceConv(const Image& in, const float* w, const aai_conv_params& p,
                                        int out_w, int out_h, bool depthwise) {
  const int taps = p.kernel_w * p.kernel_h;
  std::vector<float> out(int64_t{out_w} * out_h * p.out_channels, 0.0f);
  for (int o = 0; o < p.out_channels; ++o) {
    for (int y = 0; y < out_h; ++y) {
      for (int x = 0; x < out_w; ++x) {
        float element = 0.0f;
        const int first = depthwise ? o : 0, last = depthwise ? o + 1 : p.in_channels;
        for (int i = first; i < last; ++i) {
          // Depthwise weights hold one kernel per channel; otherwise there is one per input
          // channel for each output. With 3 inputs, output 2 and input 1 use kernel 7.
          const float* k = w + (depthwise ? int64_t{o} : int64_t{o} * p.in_channels + i) * taps;
          // Each input channel is summed by itself and then added to the element. Float addition
          // depends on order, so merging the two sums would break the bit-for-bit comparisons.
          float s = 0.0f;
          for (int m = 0; m < p.kernel_h; ++m) {
            for (int n = 0; n < p.kernel_w; ++n) {
              // Dilation spreads the taps, not the outputs: with dilation 2, three taps read rows
              // 0, 2 and 4 from their start.
              const int r = y * p.stride_h - p.pad_h + m * p.dilation_h;
              const int c = x * p.stride_w - p.pad_w + n * p.dilation_w;
              if (r < 0 || r >= in.h || c < 0 || c >= in.w) continue;
              s += in.at(i, r, c) * k[m * p.kernel_w + n];
            }
          }
          element = depthwise ? s : element + s;
        }
        out[(int64_t{o} * out_h + y) * out_w + x] = element;
      }
    }
  }
  return out;
}

}  // namespace aai_test

namespace aai_test {

// A double-precision cross-correlation and the sum of the magnitudes of its products, the judge
// of kernels that sum in another order.
struct DoubleResult {
  // Both are planar, in output order. The magnitude gives the scale of rounding error even where
  // the value cancels to zero.
  std::vector<double> value, magnitude;
};

inline DoubleResult DoubleConv(const Image& in, const float* w, const aai_conv_params& p, int out_w,
                               int out_h, bool depthwise) {
  const int taps = p.kernel_w * p.kernel_h;
  DoubleResult r;
  r.value.assign(int64_t{out_w} * out_h * p.out_channels, 0.0);
  r.magnitude = r.value;
  for (int o = 0; o < p.out_channels; ++o) {
    const int first = depthwise ? o : 0, last = depthwise ? o + 1 : p.in_channels;
    for (int y = 0; y < out_h; ++y) {
      for (int x = 0; x < out_w; ++x) {
        const int64_t e = (int64_t{o} * out_h + y) * out_w + x;
        for (int i = first; i < last; ++i) {
          const float* k = w + (depthwise ? int64_t{o} : int64_t{o} * p.in_channels + i) * taps;
          for (int m = 0; m < p.kernel_h; ++m) {
            for (int n = 0; n < p.kernel_w; ++n) {
              // Widening first makes each product of two floats exact, so only the sums round.
              // Dilation is not applied, so this reference is for undilated kernels.
              const double product =
                  double{in.at(i, y * p.stride_h - p.pad_h + m, x * p.stride_w - p.pad_w + n)} *
                  k[m * p.kernel_w + n];
              r.value[e] += product;
              r.magnitude[e] += std::fabs(product);
            }
          }
        }
      }
    }
  }
  return r;
}

// Every value within 1e-5 of the magnitude of its products (and no NaN left over).
inline ::testing::AssertionResult NearDouble(const float* got, const DoubleResult& want) {
  for (size_t e = 0; e < want.value.size(); ++e) {
    // Written as a negated <= because any comparison with NaN is false, so a NaN lands in the
    // failure branch. The 1e-30 only keeps the bound above zero when every product is zero.
    if (!(std::fabs(got[e] - want.value[e]) <= 1e-5 * want.magnitude[e] + 1e-30)) {
      return ::testing::AssertionFailure()
             << "at " << e << ": " << got[e] << " against " << want.value[e];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace aai_test
