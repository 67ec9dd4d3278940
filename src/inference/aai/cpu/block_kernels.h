// The block kernels of the channel-blocked convolutions. One call convolves one pair (a block of
// OB output channels, a group of IB input channels) over the whole image and adds the result to
// the output block; the depthwise kernels assign instead. Values of a block are interleaved per
// pixel: channel k of a block of width B at pixel (y, x) is at (y x W + x) x B + k.
//
// Arguments: the output block, its height and row length (width x OB floats), the input group,
// its height and row length (width x IB floats), and the pair's weights: for the full kernels
// w[(o x 9 + tap) x IB + i], for the pointwise ones w[o x IB + i], for the depthwise ones
// w[tap x CB + c], taps numbered 3 x ky + kx. The 3x3 kernels read one pixel of zero padding
// around the input; output pixel (y, x) is centred on input (S x y, S x x).
#pragma once

#include <cstdint>

#include "inference/aai/cpu/float4.h"

namespace aai_cpu {

using BlockKernel = void (*)(float* out, int out_h, int out_row, const float* in, int in_h,
                             int in_row, const float* w);

// Adds the products of one input pixel's IB channels with their rows of OB lane weights
// (w_t[i x OB + o]) to the OB / 4 lane sums, channel by channel.
template <int OB, int IB>
inline void AccumulateLanes(F4* acc, const float* v, const float* w_t) {
  for (int i = 0; i < IB; ++i) {
    const F4 vi = Splat4(v[i]);
    for (int j = 0; j < OB / 4; ++j) acc[j] += vi * Load4(w_t + i * OB + 4 * j);
  }
}

// The lane sums added to the OB outputs of one pixel.
template <int OB>
inline void AddLanes(float* out, const F4* acc) {
  for (int j = 0; j < OB / 4; ++j) Store4(out + 4 * j, Load4(out + 4 * j) + acc[j]);
}

// `sum` plus the dot product of one input pixel's IB channels with one output's weights.
template <int IB>
inline float AccumulateDot(float sum, const float* v, const float* w) {
  for (int i = 0; i < IB; ++i) sum += v[i] * w[i];
  return sum;
}

// Calls visit(tap, pixel) for each tap of the 3x3 window of output pixel (y, x) that lies on the
// input, in tap order (tap = 3 x ky + kx; pixel = the input pixel's index, row-major).
template <int S, typename Visit>
inline void ForEachTap3x3(int y, int x, int in_w, int in_h, Visit&& visit) {
  for (int ky = 0; ky < 3; ++ky) {
    const int r = S * y + ky - 1;
    if (r < 0 || r >= in_h) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const int c = S * x + kx - 1;
      if (c < 0 || c >= in_w) continue;
      visit(3 * ky + kx, int64_t{r} * in_w + c);
    }
  }
}

// The OB lanes of the sum over the taps and the group's channels at one output pixel. The
// weights are given transposed, w_t[(tap x IB + i) x OB + o], so that the lanes are contiguous.
template <int OB, int IB, int S>
inline void FullPixel(float* out, const float* in, int in_w, int in_h, int y, int x,
                      const float* w_t) {
  if constexpr (OB >= 4) {
    F4 acc[OB / 4] = {};
    ForEachTap3x3<S>(y, x, in_w, in_h, [&](int tap, int64_t pixel) {
      AccumulateLanes<OB, IB>(acc, in + pixel * IB, w_t + tap * IB * OB);
    });
    AddLanes<OB>(out, acc);
  } else {
    float sum = 0.0f;
    ForEachTap3x3<S>(y, x, in_w, in_h, [&](int tap, int64_t pixel) {
      sum = AccumulateDot<IB>(sum, in + pixel * IB, w_t + tap * IB);
    });
    out[0] += sum;
  }
}

template <int OB, int IB, int S>
void Conv3x3Block(float* out, int out_h, int out_row, const float* in, int in_h, int in_row,
                  const float* w) {
  float w_t[9 * IB * OB];
  for (int o = 0; o < OB; ++o) {
    for (int t = 0; t < 9; ++t) {
      for (int i = 0; i < IB; ++i) w_t[(t * IB + i) * OB + o] = w[(o * 9 + t) * IB + i];
    }
  }
  const int out_w = out_row / OB, in_w = in_row / IB;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      FullPixel<OB, IB, S>(out + (int64_t{y} * out_w + x) * OB, in, in_w, in_h, y, x, w_t);
    }
  }
}

template <int CB, int S>
void DepthwiseConv3x3Block(float* out, int out_h, int out_row, const float* in, int in_h,
                           int in_row, const float* w) {
  const int out_w = out_row / CB, in_w = in_row / CB;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      float* o = out + (int64_t{y} * out_w + x) * CB;
      F4 acc[CB >= 4 ? CB / 4 : 1] = {};
      float sum = 0.0f;
      ForEachTap3x3<S>(y, x, in_w, in_h, [&](int tap, int64_t pixel) {
        const float* v = in + pixel * CB;
        const float* wt = w + tap * CB;
        if constexpr (CB >= 4) {
          for (int j = 0; j < CB / 4; ++j) acc[j] += Load4(v + 4 * j) * Load4(wt + 4 * j);
        } else {
          sum += v[0] * wt[0];
        }
      });
      if constexpr (CB >= 4) {
        for (int j = 0; j < CB / 4; ++j) Store4(o + 4 * j, acc[j]);
      } else {
        o[0] = sum;
      }
    }
  }
}

template <int OB, int IB>
void Conv1x1Block(float* out, int out_h, int out_row, const float* in, int, int, const float* w) {
  float w_t[IB * OB];
  for (int o = 0; o < OB; ++o) {
    for (int i = 0; i < IB; ++i) w_t[i * OB + o] = w[o * IB + i];
  }
  const int64_t pixels = int64_t{out_h} * (out_row / OB);
  for (int64_t p = 0; p < pixels; ++p) {
    const float* v = in + p * IB;
    float* o = out + p * OB;
    if constexpr (OB >= 4) {
      F4 acc[OB / 4] = {};
      AccumulateLanes<OB, IB>(acc, v, w_t);
      AddLanes<OB>(o, acc);
    } else {
      o[0] += AccumulateDot<IB>(0.0f, v, w_t);
    }
  }
}

#define AAI_3X3_BLOCK_KERNELS(S)                                                            \
  inline constexpr BlockKernel aai_conv3x3s##S##_o8i8_real32 = Conv3x3Block<8, 8, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o8i4_real32 = Conv3x3Block<8, 4, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o8i1_real32 = Conv3x3Block<8, 1, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o4i8_real32 = Conv3x3Block<4, 8, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o4i4_real32 = Conv3x3Block<4, 4, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o4i1_real32 = Conv3x3Block<4, 1, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o1i8_real32 = Conv3x3Block<1, 8, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o1i4_real32 = Conv3x3Block<1, 4, S>;       \
  inline constexpr BlockKernel aai_conv3x3s##S##_o1i1_real32 = Conv3x3Block<1, 1, S>;       \
  inline constexpr BlockKernel aai_dwconv3x3s##S##_c8_real32 = DepthwiseConv3x3Block<8, S>; \
  inline constexpr BlockKernel aai_dwconv3x3s##S##_c4_real32 = DepthwiseConv3x3Block<4, S>; \
  inline constexpr BlockKernel aai_dwconv3x3s##S##_c1_real32 = DepthwiseConv3x3Block<1, S>;

AAI_3X3_BLOCK_KERNELS(1)
AAI_3X3_BLOCK_KERNELS(2)
#undef AAI_3X3_BLOCK_KERNELS

inline constexpr BlockKernel aai_conv1x1_o8i8_real32 = Conv1x1Block<8, 8>;
inline constexpr BlockKernel aai_conv1x1_o8i4_real32 = Conv1x1Block<8, 4>;
inline constexpr BlockKernel aai_conv1x1_o8i1_real32 = Conv1x1Block<8, 1>;
inline constexpr BlockKernel aai_conv1x1_o4i8_real32 = Conv1x1Block<4, 8>;
inline constexpr BlockKernel aai_conv1x1_o4i4_real32 = Conv1x1Block<4, 4>;
inline constexpr BlockKernel aai_conv1x1_o4i1_real32 = Conv1x1Block<4, 1>;
inline constexpr BlockKernel aai_conv1x1_o1i8_real32 = Conv1x1Block<1, 8>;
inline constexpr BlockKernel aai_conv1x1_o1i4_real32 = Conv1x1Block<1, 4>;
inline constexpr BlockKernel aai_conv1x1_o1i1_real32 = Conv1x1Block<1, 1>;

// The row of a block width (8, 4 or 1) in the kernel tables.
constexpr int WidthIndex(int width) { return width == 8 ? 0 : width == 4 ? 1 : 2; }

// The kernel of a pair, by block widths (8, 4 or 1) and stride.
inline BlockKernel FullBlockKernel(int ob, int ib, int stride) {
  static constexpr BlockKernel kTable[2][3][3] = {
      {{aai_conv3x3s1_o8i8_real32, aai_conv3x3s1_o8i4_real32, aai_conv3x3s1_o8i1_real32},
       {aai_conv3x3s1_o4i8_real32, aai_conv3x3s1_o4i4_real32, aai_conv3x3s1_o4i1_real32},
       {aai_conv3x3s1_o1i8_real32, aai_conv3x3s1_o1i4_real32, aai_conv3x3s1_o1i1_real32}},
      {{aai_conv3x3s2_o8i8_real32, aai_conv3x3s2_o8i4_real32, aai_conv3x3s2_o8i1_real32},
       {aai_conv3x3s2_o4i8_real32, aai_conv3x3s2_o4i4_real32, aai_conv3x3s2_o4i1_real32},
       {aai_conv3x3s2_o1i8_real32, aai_conv3x3s2_o1i4_real32, aai_conv3x3s2_o1i1_real32}}};
  return kTable[stride - 1][WidthIndex(ob)][WidthIndex(ib)];
}

inline BlockKernel PointwiseBlockKernel(int ob, int ib) {
  static constexpr BlockKernel kTable[3][3] = {
      {aai_conv1x1_o8i8_real32, aai_conv1x1_o8i4_real32, aai_conv1x1_o8i1_real32},
      {aai_conv1x1_o4i8_real32, aai_conv1x1_o4i4_real32, aai_conv1x1_o4i1_real32},
      {aai_conv1x1_o1i8_real32, aai_conv1x1_o1i4_real32, aai_conv1x1_o1i1_real32}};
  return kTable[WidthIndex(ob)][WidthIndex(ib)];
}

inline BlockKernel DepthwiseBlockKernel(int cb, int stride) {
  static constexpr BlockKernel kTable[2][3] = {
      {aai_dwconv3x3s1_c8_real32, aai_dwconv3x3s1_c4_real32, aai_dwconv3x3s1_c1_real32},
      {aai_dwconv3x3s2_c8_real32, aai_dwconv3x3s2_c4_real32, aai_dwconv3x3s2_c1_real32}};
  return kTable[stride - 1][WidthIndex(cb)];
}

}  // namespace aai_cpu
