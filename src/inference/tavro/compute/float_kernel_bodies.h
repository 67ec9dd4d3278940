// The bodies of the float vector kernels, written once over a four-lane vector type V (vec4.h).
// Each processor level instantiates them with its own vector type (levels/), so a vector kernel
// and its portable twin are one text and give the same bits. Included only by the level files.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro::bodies {

// A null post opens the clamp to the whole finite range. packedTile still applies it, so an
// infinite sum is stored as plus or minus FLT_MAX.
inline float lowerBound(const float* post) { return post ? post[2] : -FLT_MAX; }
inline float upperBound(const float* post) { return post ? post[3] : FLT_MAX; }

// ---- Packed matrix products --------------------------------------------------------------------

// kPixels pixels times kBlocks channel blocks of C, accumulated over the whole reduction.
template <class V, int kPixels, int kBlocks>
inline void packedTile(float* C, const float* A, const float* B, size_t l, size_t aStride,
                       size_t bBlockStride, size_t cStride, const float* bias, V lower, V upper) {
  // One vector per pixel and block holds four output channels. The sums stay in these locals for
  // all l steps and C is written once at the end, so what C held before does not matter.
  V acc[kPixels][kBlocks];
  for (int j = 0; j < kBlocks; ++j) {
    // The bias is the starting value of the sum rather than a last addition. Moving it to the end
    // would change the rounding of the result.
    const V b = bias ? V::load(bias + 4 * j) : V::zero();
    for (int i = 0; i < kPixels; ++i) acc[i][j] = b;
  }
  for (size_t k = 0; k < l; ++k) {
    V b[kBlocks];
    // For one step k, a block of B holds the four weights of its four output channels side by
    // side, and the next block's weights for the same step lie bBlockStride floats further on.
    for (int j = 0; j < kBlocks; ++j) b[j] = V::load(B + j * bBlockStride + 4 * k);
    const float* a = A + k * aStride;
    // Four pixels come from one load of A, each lane then being spread over a vector. The other
    // branch splats one float per pixel and so reads no further than a[kPixels - 1]. Products and
    // their order are the same in both, so a pixel's result does not depend on the tile width that
    // computed it.
    if constexpr (kPixels == 4) {
      const V a4 = V::load(a);
      const V lanes[4] = {a4.template broadcast<0>(), a4.template broadcast<1>(),
                          a4.template broadcast<2>(), a4.template broadcast<3>()};
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < kBlocks; ++j) acc[i][j] = acc[i][j] + lanes[i] * b[j];
      }
    } else {
      for (int i = 0; i < kPixels; ++i) {
        const V ai = V::splat(a[i]);
        for (int j = 0; j < kBlocks; ++j) acc[i][j] = acc[i][j] + ai * b[j];
      }
    }
  }
  // Pixels of one block are adjacent in C, four floats each, while blocks are cStride floats
  // apart. The upper bound is applied first, so if the bounds ever crossed the lower one would
  // win.
  for (int j = 0; j < kBlocks; ++j) {
    for (int i = 0; i < kPixels; ++i) {
      max(min(acc[i][j], upper), lower).store(C + j * cStride + 4 * i);
    }
  }
}

// Covers an arbitrary number of pixels by splitting C into tiles: blocks in pairs and then an odd
// one, pixels in fours and then singly. With eSize 7 and 10 channels there are 3 blocks: blocks 0
// and 1 run together, block 2 alone, and in each pass pixels 0 to 3 form one tile while 4, 5 and 6
// run one by one.
template <class V>
void packedMatMulRemain(float* C, const float* A, const float* B, size_t eSize,
                        const size_t* parameter, const float* postParameters, const float* bias,
                        size_t aStride) {
  const size_t l = parameter[1];
  // A partial last block is computed as a full one. For 10 channels the third block still reads
  // four weights per step and four biases and stores four floats per pixel, so B, bias and C must
  // be padded to a multiple of four channels.
  const size_t hBlocks = (parameter[2] + 3) / 4;
  // The strides in parameter are byte counts, while all the pointer steps below are in floats.
  const size_t cStride = parameter[3] / sizeof(float);
  // A block of B takes 4 floats per reduction step plus any extra bytes between blocks. With l = 8
  // and 16 extra bytes the next block starts 32 + 4 = 36 floats on.
  const size_t bBlockStride = 4 * l + parameter[5] / sizeof(float);
  const V lower = V::splat(lowerBound(postParameters));
  const V upper = V::splat(upperBound(postParameters));
  size_t y = 0;
  for (; y + 2 <= hBlocks; y += 2) {
    const float* blockBias = bias ? bias + 4 * y : nullptr;
    const float* b = B + y * bBlockStride;
    float* c = C + y * cStride;
    const size_t whole = eSize / 4 * 4;
    size_t x = 0;
    for (; x < whole; x += 4) {
      packedTile<V, 4, 2>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower,
                          upper);
    }
    // The leftover pixels are further columns of the same packed A, so they keep aStride and just
    // start at a later x.
    for (; x < eSize; ++x) {
      packedTile<V, 1, 2>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower,
                          upper);
    }
  }
  if (y < hBlocks) {  // the odd last block
    const float* blockBias = bias ? bias + 4 * y : nullptr;
    const float* b = B + y * bBlockStride;
    float* c = C + y * cStride;
    const size_t whole = eSize / 4 * 4;
    size_t x = 0;
    for (; x < whole; x += 4) {
      packedTile<V, 4, 1>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower,
                          upper);
    }
    for (; x < eSize; ++x) {
      packedTile<V, 1, 1>(c + 4 * x, A + x, b, l, aStride, bBlockStride, cStride, blockBias, lower,
                          upper);
    }
  }
}

// Computes C = clamp(A + beta B) on C4 data, where B holds four values per block that apply to all
// pixels of that block. Here height counts blocks, width counts pixels and the strides are in
// floats. Entries 1 to 3 of postParameters are read without a null test, unlike in
// packedMatMulRemain, so the caller must supply them.
template <class V>
void addBiasClamp(float* C, const float* A, const float* B, size_t width, size_t cStride,
                  size_t aStride, size_t height, const float postParameters[4]) {
  const V beta = V::splat(postParameters[1]);
  const V lower = V::splat(postParameters[2]);
  const V upper = V::splat(postParameters[3]);
  for (size_t y = 0; y < height; ++y) {
    const V b = V::load(B + 4 * y) * beta;
    for (size_t x = 0; x < width; ++x) {
      max(lower, min(upper, V::load(A + y * aStride + 4 * x) + b)).store(C + y * cStride + 4 * x);
    }
  }
}

// Adds the lanes strictly from first to last. Float addition is not associative, so a pairwise sum
// could give other bits, and matMulColumnVector relies on this order for its results.
template <class V>
float sumLanes(V v) {
  float lanes[4];
  v.store(lanes);
  return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
}

// Multiplies a row of l values by B, giving h outputs. With transposeB each output has its own row
// of l floats in B; otherwise B has l rows of h floats. Threads share nothing but the inputs: each
// takes outputs, or blocks of four outputs, at intervals of the thread count starting from its own
// index, so their writes do not overlap.
template <class V>
void matMulRowVector(const float* A, const float* B, float* C, const float* bias,
                     const MatMulVectorParam* param, size_t threadIndex) {
  const size_t l = param->l;
  const size_t h = param->h;
  // A thread count of zero or less is taken as 1, since a step of 0 would keep the loops below
  // from ending.
  const size_t threads = std::max(param->numberThread, 1);
  if (param->transposeB) {
    const size_t l4 = l / 4 * 4;
    // One output's sum: vector lanes over the first l4 terms, the rest and the bias in a scalar.
    auto finish = [&](size_t y, V acc) {
      const float* row = B + y * l;
      float t = 0.0f;
      for (size_t k = l4; k < l; ++k) t += A[k] * row[k];
      if (bias) t += bias[y];
      float lanes[4];
      acc.store(lanes);
      // The scalar tail and the bias are summed first and the lanes are added to them one after
      // another. With l = 10, l4 is 8, so t starts with terms 8 and 9. Both loops below end in
      // finish, so grouping outputs by four does not alter their bits.
      C[y] = (((t + lanes[0]) + lanes[1]) + lanes[2]) + lanes[3];
    };
    // This thread's outputs four at a time, sharing each load of A.
    constexpr size_t kRows = 4;
    size_t y = threadIndex;
    // The test is on the last output of the group. With h = 10, two threads and index 1, the first
    // group is 1, 3, 5, 7; the next would start at 9 and reach 15, so 9 is left to the loop after
    // this one.
    for (; y + (kRows - 1) * threads < h; y += kRows * threads) {
      V acc[kRows] = {V::zero(), V::zero(), V::zero(), V::zero()};
      for (size_t k = 0; k < l4; k += 4) {
        const V a = V::load(A + k);
        for (size_t r = 0; r < kRows; ++r) {
          acc[r] = acc[r] + a * V::load(B + (y + r * threads) * l + k);
        }
      }
      for (size_t r = 0; r < kRows; ++r) finish(y + r * threads, acc[r]);
    }
    for (; y < h; y += threads) {
      const float* row = B + y * l;
      V acc = V::zero();
      for (size_t k = 0; k < l4; k += 4) acc = acc + V::load(A + k) * V::load(row + k);
      finish(y, acc);
    }
    return;
  }
  // Without the transpose one output's weights are h floats apart, so the vector runs across four
  // neighbouring outputs instead of along the reduction. Each A[k] is splatted and scales four
  // weights of row k.
  const size_t blocks = h / 4;
  for (size_t b = threadIndex; b < blocks; b += threads) {
    V acc = bias ? V::load(bias + 4 * b) : V::zero();
    for (size_t k = 0; k < l; ++k) acc = acc + V::splat(A[k]) * V::load(B + k * h + 4 * b);
    acc.store(C + 4 * b);
  }
  // The last h mod 4 outputs are shared out one at a time. With h = 10 and three threads, thread 0
  // takes output 8, thread 1 takes output 9 and thread 2 has nothing to do.
  for (size_t y = blocks * 4 + threadIndex; y < h; y += threads) {
    float sum = bias ? bias[y] : 0.0f;
    for (size_t k = 0; k < l; ++k) sum += A[k] * B[k * h + y];
    C[y] = sum;
  }
}

// Multiplies a matrix of e rows by a column of l values, giving e outputs. One bias value,
// bias[0], serves all of them, unlike in matMulRowVector where each output has its own. With
// transposeA the matrix is stored as l rows of e floats. Threads divide the outputs by
// interleaving, as in the row version.
template <class V>
void matMulColumnVector(const float* A, const float* B, float* C, const float* bias,
                        const MatMulVectorParam* param, size_t threadIndex) {
  const size_t e = param->e;
  const size_t l = param->l;
  const size_t threads = std::max(param->numberThread, 1);
  const float biasValue = bias ? bias[0] : 0.0f;
  if (param->transposeA) {
    const size_t blocks = e / 4;
    for (size_t b = threadIndex; b < blocks; b += threads) {
      V acc = V::splat(biasValue);
      for (size_t k = 0; k < l; ++k) acc = acc + V::load(A + k * e + 4 * b) * V::splat(B[k]);
      acc.store(C + 4 * b);
    }
    // The last e mod 4 outputs are not shared out here: thread 0 computes them all. A run without
    // a thread 0 would leave them unwritten.
    if (threadIndex == 0) {
      for (size_t x = blocks * 4; x < e; ++x) {
        float sum = biasValue;
        for (size_t k = 0; k < l; ++k) sum += A[k * e + x] * B[k];
        C[x] = sum;
      }
    }
    return;
  }
  const size_t l4 = l / 4 * 4;
  // The order differs from finish in matMulRowVector: the lanes come first, then the scalar tail,
  // then the bias. The two are not interchangeable where exact bits matter.
  auto finish = [&](size_t x, V acc) {
    const float* row = A + x * l;
    float sum = sumLanes(acc);
    for (size_t k = l4; k < l; ++k) sum += row[k] * B[k];
    C[x] = sum + biasValue;
  };
  // This thread's rows four at a time, sharing each load of B.
  constexpr size_t kRows = 4;
  size_t x = threadIndex;
  // Rows of this thread are `threads` apart, so a group of four spans 3 * threads + 1 rows, and
  // the test makes sure the last of them exists. Rows that do not fill a group go through the loop
  // below, with the same order of additions.
  for (; x + (kRows - 1) * threads < e; x += kRows * threads) {
    V acc[kRows] = {V::zero(), V::zero(), V::zero(), V::zero()};
    for (size_t k = 0; k < l4; k += 4) {
      const V b = V::load(B + k);
      for (size_t r = 0; r < kRows; ++r) {
        acc[r] = acc[r] + V::load(A + (x + r * threads) * l + k) * b;
      }
    }
    for (size_t r = 0; r < kRows; ++r) finish(x + r * threads, acc[r]);
  }
  for (; x < e; x += threads) {
    const float* row = A + x * l;
    V acc = V::zero();
    for (size_t k = 0; k < l4; k += 4) acc = acc + V::load(row + k) * V::load(B + k);
    finish(x, acc);
  }
}

// ---- Blocks of 4 floats ------------------------------------------------------------------------

template <class V, class Op>
void blockArithmetic(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                     size_t aStride, size_t bStride, size_t height, Op op) {
  // Each operand has its own row stride in floats. Both inputs of a block are loaded before its
  // result is stored, so c may be the same buffer as a or b if their strides are equal.
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < widthBlocks; ++x) {
      op(V::load(a + y * aStride + 4 * x), V::load(b + y * bStride + 4 * x))
          .store(c + y * cStride + 4 * x);
    }
  }
}

template <class V>
void blockAddC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                size_t aStride, size_t bStride, size_t height) {
  blockArithmetic<V>(c, a, b, widthBlocks, cStride, aStride, bStride, height,
                     [](V p, V q) { return p + q; });
}

template <class V>
void blockSubtractC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                     size_t aStride, size_t bStride, size_t height) {
  blockArithmetic<V>(c, a, b, widthBlocks, cStride, aStride, bStride, height,
                     [](V p, V q) { return p - q; });
}

template <class V>
void blockProductC4(float* c, const float* a, const float* b, size_t widthBlocks, size_t cStride,
                    size_t aStride, size_t bStride, size_t height) {
  blockArithmetic<V>(c, a, b, widthBlocks, cStride, aStride, bStride, height,
                     [](V p, V q) { return p * q; });
}

// One Strassen merge: p and x are only read; q, r and s are updated in place.
template <class V>
void combineFourC4(const float* p, float* q, float* r, float* s, const float* x, size_t stride,
                   size_t widthBlocks, size_t height) {
  // With p = 1, q = 2, r = 3, s = 4 and x = 5, t is 7 and newR is 10, so q becomes 1 + (7 + 4) =
  // 12, r becomes 10 and s becomes 14. The four blocks share one stride, while x is packed with 4
  // * widthBlocks floats per row.
  for (size_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < widthBlocks; ++i) {
      const size_t at = y * stride + 4 * i;
      const V t = V::load(q + at) + V::load(x + y * 4 * widthBlocks + 4 * i);
      // The old s goes into both the new q and the new s, so it is read before either store. The
      // grouping of the sums fixes their rounding.
      const V oldS = V::load(s + at);
      const V newR = V::load(r + at) + t;
      (V::load(p + at) + (t + oldS)).store(q + at);
      newR.store(r + at);
      (oldS + newR).store(s + at);
    }
  }
}

// Computes one output pixel, four channels at once, each channel with its own weights. The source
// steps are in floats, so a dilation is just a larger step. The result overwrites dst, and neither
// a bias nor a clamp is applied here.
template <class V>
void convDepthwiseUnit(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                       size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
  V acc = V::zero();
  for (size_t fy = 0; fy < fh; ++fy) {
    for (size_t fx = 0; fx < fw; ++fx) {
      acc = acc + V::load(src + fy * dilateYStep + fx * dilateXStep) *
                      V::load(weight + fy * weightYStep + 4 * fx);
    }
  }
  acc.store(dst);
}

// CoreFunctions::convDepthwisePlanes: each pixel's window in order, the taps outside the plane
// zeros.
template <class V>
void convDepthwisePlanes(float* dst, const float* src, const float* weight, size_t planes,
                         size_t width, size_t height, size_t kernel, size_t firstRow, size_t endRow,
                         size_t srcFrom, size_t srcPlaneStep, size_t dstPlaneStep) {
  // Half the kernel is the padding on each side, so kernel 3 pads by 1 and the output is as wide
  // as the input. The positions are signed because a window at the edge starts below zero.
  const ptrdiff_t pad = static_cast<ptrdiff_t>(kernel / 2);
  const auto w = static_cast<ptrdiff_t>(width), h = static_cast<ptrdiff_t>(height);
  for (size_t p = 0; p < planes; ++p) {
    const float* plane = src + p * srcPlaneStep;
    const float* weights = weight + p * kernel * kernel * 4;
    for (size_t y = firstRow; y < endRow; ++y) {
      // dst holds just the rows from firstRow on, so the first computed row lands at its start.
      float* out = dst + p * dstPlaneStep + (y - firstRow) * width * 4;
      for (ptrdiff_t x = 0; x < w; ++x) {
        V acc = V::zero();
        for (size_t fy = 0; fy < kernel; ++fy) {
          const ptrdiff_t iy = static_cast<ptrdiff_t>(y + fy) - pad;
          const bool inside = iy >= 0 && iy < h;
          // src begins at row srcFrom of the plane, not at row 0. For rows 4 and 5 with kernel 3
          // the windows touch rows 3 to 6, so srcFrom may be at most 3. A row outside the plane
          // gets offset 0 to keep the pointer valid; nothing is loaded through it.
          const float* row = plane + (inside ? iy - static_cast<ptrdiff_t>(srcFrom) : 0) * w * 4;
          for (size_t fx = 0; fx < kernel; ++fx) {
            const ptrdiff_t ix = x + static_cast<ptrdiff_t>(fx) - pad;
            // Taps outside the plane are still multiplied and added rather than skipped. An
            // infinite weight on such a tap therefore gives NaN, just as it would over a plane
            // padded with real zeros.
            const V tap = inside && ix >= 0 && ix < w ? V::load(row + ix * 4) : V::zero();
            acc = acc + tap * V::load(weights + (fy * kernel + fx) * 4);
          }
        }
        acc.store(out + 4 * x);
      }
    }
  }
}

template <class V>
void convDepthwiseMiddle(float* dst, const float* src, const float* weight, size_t width,
                         size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                         size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep) {
  constexpr size_t kPixels = 4;  // pixels sharing each weight load
  for (size_t y = 0; y < height; ++y) {
    const float* row = src + y * srcHStep;
    float* out = dst + y * dstHStep;
    // With width 10, pixels 0 to 7 run in two groups of four and pixels 8 and 9 go through
    // convDepthwiseUnit. Both visit the window in the same fy, fx order, so a pixel's result does
    // not depend on its group.
    const size_t whole = width / kPixels * kPixels;
    for (size_t x = 0; x < whole; x += kPixels) {
      V acc[kPixels] = {V::zero(), V::zero(), V::zero(), V::zero()};
      for (size_t fy = 0; fy < fh; ++fy) {
        for (size_t fx = 0; fx < fw; ++fx) {
          const V w = V::load(weight + (fy * fw + fx) * 4);
          const float* s = row + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
          for (size_t i = 0; i < kPixels; ++i) acc[i] = acc[i] + V::load(s + i * srcWStep) * w;
        }
      }
      for (size_t i = 0; i < kPixels; ++i) acc[i].store(out + 4 * (x + i));
    }
    for (size_t x = whole; x < width; ++x) {
      // The weights are packed row after row, so the step between weight rows is 4 * fw floats,
      // which matches the index used in the grouped loop.
      convDepthwiseUnit<V>(out + 4 * x, row + x * srcWStep, weight, fw, fh, 4 * fw, dilateXStep,
                           dilateYStep);
    }
  }
}

// The reverse of convDepthwiseUnit: one source pixel is spread over a window of the output. It
// adds to what dst holds, so the caller must clear or preset dst before the first pixel.
template <class V>
void deconvDepthwiseUnit(const float* pixel, float* dst, const float* weight, size_t fw, size_t fh,
                         size_t weightYStep, size_t dilateXStep, size_t dilateYStep) {
  const V value = V::load(pixel);
  for (size_t fy = 0; fy < fh; ++fy) {
    for (size_t fx = 0; fx < fw; ++fx) {
      float* out = dst + fy * dilateYStep + fx * dilateXStep;
      (V::load(out) + V::load(weight + fy * weightYStep + 4 * fx) * value).store(out);
    }
  }
}

// Neighbouring windows overlap when dstStep is smaller than the width a window covers. With fw 3
// and both dstStep and dilateXStep at 4 floats, pixel 0 adds to output pixels 0 to 2 and pixel 1
// to 1 to 3. The pixels must therefore run one after another, and splitting a row between threads
// would race.
template <class V>
void deconvDepthwiseRow(const float* src, float* dst, const float* weight, size_t width,
                        size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,
                        size_t dilateYStep) {
  for (size_t x = 0; x < width; ++x) {
    deconvDepthwiseUnit<V>(src + 4 * x, dst + x * dstStep, weight, fw, fh, 4 * fw, dilateXStep,
                           dilateYStep);
  }
}

// Writes the output row of a deconvolution in which the windows lie side by side without overlap.
// The results of tap j sit together at j * tapStep, and this interleaves them: with kernelWidth 2,
// source pixel 3 fills output pixels 6 and 7. Since each output has a single contribution, bias
// and clamp can be applied at once.
template <class V>
void deconvolutionTileRow(float* out, const float* taps, size_t tapStep, size_t width,
                          size_t kernelWidth, const float* bias, const float* postParameters) {
  const V b = V::load(bias) * V::splat(postParameters[1]);
  const V lower = V::splat(postParameters[2]), upper = V::splat(postParameters[3]);
  for (size_t x = 0; x < width; ++x) {
    for (size_t j = 0; j < kernelWidth; ++j) {
      // Adding to zero turns a tap of -0.0 into +0.0, as summing into a cleared row would, so the
      // bits agree with an accumulated result.
      const V v = V::zero() + V::load(taps + j * tapStep + 4 * x);
      max(lower, min(upper, v + b)).store(out + 4 * (x * kernelWidth + j));
    }
  }
}

// Adds each tap's results into an output row where windows may overlap. The triple for tap kx
// gives the first source pixel, the number of pixels and the first output pixel. With strideX 2,
// the run {1, 3, 0} adds source pixels 1, 2 and 3 to output pixels 0, 2 and 4. Nothing is clipped
// here, so the runs must already stay inside the row.
template <class V>
void deconvolutionScatterRow(float* row, const float* taps, size_t tapStep, const int32_t* runs,
                             size_t kernelWidth, size_t strideX) {
  // Taps go from last to first, which fixes the order in which overlapping contributions are added
  // and so their rounding. The decrement inside the test lets an unsigned counter stop after 0 and
  // handles a kernelWidth of 0.
  for (size_t kx = kernelWidth; kx-- > 0;) {
    const int32_t* run = runs + 3 * kx;
    const float* in = taps + kx * tapStep + 4 * static_cast<size_t>(run[0]);
    float* out = row + 4 * static_cast<size_t>(run[2]);
    for (int32_t i = 0; i < run[1]; ++i) {
      float* at = out + 4 * strideX * static_cast<size_t>(i);
      (V::load(at) + V::load(in + 4 * static_cast<size_t>(i))).store(at);
    }
  }
}

template <class V>
void copyC4Strided(const float* source, float* dest, size_t srcStride, size_t dstStride,
                   size_t count) {
  for (size_t i = 0; i < count; ++i) V::load(source + i * srcStride).store(dest + i * dstStride);
}

// The destination is reloaded at each step, so blocks that land on the same place accumulate; a
// dstStride of 0 sums all of them into one block.
template <class V>
void addC4Strided(const float* source, float* dest, size_t srcStride, size_t dstStride,
                  size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float* out = dest + i * dstStride;
    (V::load(out) + V::load(source + i * srcStride)).store(out);
  }
}

// ---- Planar and C4 layouts ---------------------------------------------------------------------

// Planar to C4: whole blocks four pixels at a time, turned from channels by pixels into pixels by
// channels; the last pixels and a partial last block through the element-wise converter.
template <class V>
void packC4Planar(float* dst, const float* src, size_t area, size_t depth,
                  const int32_t areaOffset[2]) {
  // The offsets are plane sizes in pixels and may exceed area. In the planar source a channel is
  // srcPlane floats after the one before; in the C4 output a block is 4 * dstPlane floats after
  // the one before.
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  const size_t blocks = depth / 4, area4 = area / 4 * 4;
  for (size_t z = 0; z < blocks; ++z) {
    const float* c = src + 4 * z * srcPlane;
    float* out = dst + 4 * z * dstPlane;
    for (size_t x = 0; x < area4; x += 4) {
      // Each vector holds four pixels of one channel. After the transpose each holds the four
      // channels of one pixel, which is the C4 order.
      V r[4] = {V::load(c + x), V::load(c + srcPlane + x), V::load(c + 2 * srcPlane + x),
                V::load(c + 3 * srcPlane + x)};
      transpose4(r[0], r[1], r[2], r[3]);
      for (int k = 0; k < 4; ++k) r[k].store(out + 4 * (x + k));
    }
  }
  // With area 10 and depth 6 there is one whole block and area4 is 8. The loop above did pixels 0
  // to 7 of channels 0 to 3, this call does pixels 8 and 9 of those channels, and the next one
  // does all 10 pixels of channels 4 and 5. The Tavro:: prefix is needed, because the bare name
  // would find this function's own template.
  if (blocks > 0 && area4 < area) {
    Tavro::packC4Planar<float>(dst + 4 * area4, src + area4, area - area4, 4 * blocks, areaOffset);
  }
  if (depth > 4 * blocks) {
    Tavro::packC4Planar<float>(dst + 4 * blocks * dstPlane, src + 4 * blocks * srcPlane, area,
                               depth - 4 * blocks, areaOffset);
  }
}

// C4 to planar, the same way round.
template <class V>
void unpackC4Planar(float* dst, const float* src, size_t area, size_t depth,
                    const int32_t areaOffset[2]) {
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  const size_t blocks = depth / 4, area4 = area / 4 * 4;
  for (size_t z = 0; z < blocks; ++z) {
    const float* in = src + 4 * z * srcPlane;
    float* c = dst + 4 * z * dstPlane;
    for (size_t x = 0; x < area4; x += 4) {
      V r[4] = {V::load(in + 4 * x), V::load(in + 4 * x + 4), V::load(in + 4 * x + 8),
                V::load(in + 4 * x + 12)};
      // Four pixels of four channels become four channels of four pixels, so each vector can go to
      // its own plane, dstPlane floats apart.
      transpose4(r[0], r[1], r[2], r[3]);
      for (int j = 0; j < 4; ++j) r[j].store(c + j * dstPlane + x);
    }
  }
  // The remaining pixels of the whole blocks. The source moves by 4 * area4 floats and the planar
  // destination by area4, since a planar pixel takes one float per channel.
  if (blocks > 0 && area4 < area) {
    Tavro::unpackC4Planar<float>(dst + area4, src + 4 * area4, area - area4, 4 * blocks,
                                 areaOffset);
  }
  if (depth > 4 * blocks) {
    Tavro::unpackC4Planar<float>(dst + 4 * blocks * dstPlane, src + 4 * blocks * srcPlane, area,
                                 depth - 4 * blocks, areaOffset);
  }
}

// ---- Per-channel maths on C4 planes -------------------------------------------------------------

template <class V>
void scaleAndBiasC4(float* dst, const float* src, const float* bias, const float* scale,
                    size_t planeSize, size_t blockCount) {
  // Each block has four scales and four biases, shared by all its pixels, and the scale is applied
  // before the bias. A pixel is loaded before it is stored, so dst may be src.
  for (size_t z = 0; z < blockCount; ++z) {
    const V s = V::load(scale + 4 * z);
    const V b = V::load(bias + 4 * z);
    const float* in = src + z * planeSize * 4;
    float* out = dst + z * planeSize * 4;
    for (size_t x = 0; x < planeSize; ++x) (V::load(in + 4 * x) * s + b).store(out + 4 * x);
  }
}

// Each channel has its own slope, four per block. The product is computed for all lanes and the
// select keeps it just where the input is negative, which avoids a branch per value.
template <class V>
void preluC4(float* dst, const float* src, const float* slope, size_t planeSize,
             size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const V s = V::load(slope + 4 * z);
    const float* in = src + z * planeSize * 4;
    float* out = dst + z * planeSize * 4;
    for (size_t x = 0; x < planeSize; ++x) {
      const V v = V::load(in + 4 * x);
      selectNegative(v, v * s, v).store(out + 4 * x);
    }
  }
}

// ---- Element-wise binary arithmetic -------------------------------------------------------------

// The binary operations that run lane by lane. min and max keep the vector operand order: a NaN
// in either operand gives input 1's value.
struct BinaryAdd {
  template <class V>
  V operator()(V a, V b) const {
    return a + b;
  }
};
struct BinarySubtract {
  template <class V>
  V operator()(V a, V b) const {
    return a - b;
  }
};
struct BinaryMultiply {
  template <class V>
  V operator()(V a, V b) const {
    return a * b;
  }
};
struct BinaryMinimum {
  template <class V>
  V operator()(V a, V b) const {
    return min(a, b);
  }
};
struct BinaryMaximum {
  template <class V>
  V operator()(V a, V b) const {
    return max(a, b);
  }
};
// The difference is formed once and multiplied by itself, so the result has no dependence on the
// order of the operands apart from NaN payloads.
struct BinarySquaredDifference {
  template <class V>
  V operator()(V a, V b) const {
    const V d = a - b;
    return d * d;
  }
};

// A float binary kernel (BinaryKernel) over the lanes of V; the last count mod kLanes elements go
// through a scratch of one vector, so nothing beyond count is read or written.
template <class V, class F>
void binaryLanes(void* out, const void* in0, const void* in1, int count, int broadcastIndex) {
  // A broadcastIndex of 0 means in0 is a single value, 1 means in1 is, and other values mean both
  // inputs have count elements. The choice is made outside the loops so that they hold no branch.
  constexpr int kLanes = V::kLanes;
  const auto* a = static_cast<const float*>(in0);
  const auto* b = static_cast<const float*>(in1);
  auto* o = static_cast<float*>(out);
  const F f;
  // With count 10 and four lanes, whole is 8 and two elements are left for the scratch arrays
  // below.
  const int whole = count / kLanes * kLanes;
  if (broadcastIndex == 0) {
    const V x = V::splat(a[0]);
    for (int i = 0; i < whole; i += kLanes) f(x, V::load(b + i)).store(o + i);
  } else if (broadcastIndex == 1) {
    const V y = V::splat(b[0]);
    for (int i = 0; i < whole; i += kLanes) f(V::load(a + i), y).store(o + i);
  } else {
    for (int i = 0; i < whole; i += kLanes) f(V::load(a + i), V::load(b + i)).store(o + i);
  }
  const int rest = count - whole;
  if (rest == 0) return;
  float x[kLanes] = {};
  float y[kLanes] = {};
  float r[kLanes];
  for (int i = 0; i < rest; ++i) {
    // A broadcast input has one element, so the tail must take index 0 here; whole + i would read
    // past its end.
    x[i] = broadcastIndex == 0 ? a[0] : a[whole + i];
    y[i] = broadcastIndex == 1 ? b[0] : b[whole + i];
  }
  // The tail goes through the same vector operation as the rest, so an element's result does not
  // depend on its position. The unused lanes compute on zeros and are dropped by the copy below.
  f(V::load(x), V::load(y)).store(r);
  for (int i = 0; i < rest; ++i) o[whole + i] = r[i];
}

// The lane-wise kernel of a binary operation code (add 0, subtract 1, multiply 2, minimum 8,
// maximum 9, squared difference 14); null for the others.
template <class V>
BinaryKernel chooseBinaryLanes(int32_t code) {
  // The operation is bound when the template is instantiated, so the returned kernel has no switch
  // in its loops. The caller must test for null before calling it.
  switch (code) {
    case 0:
      return &binaryLanes<V, BinaryAdd>;
    case 1:
      return &binaryLanes<V, BinarySubtract>;
    case 2:
      return &binaryLanes<V, BinaryMultiply>;
    case 8:
      return &binaryLanes<V, BinaryMinimum>;
    case 9:
      return &binaryLanes<V, BinaryMaximum>;
    case 14:
      return &binaryLanes<V, BinarySquaredDifference>;
    default:
      return nullptr;
  }
}

// ---- Element-wise activations ------------------------------------------------------------------

// x <= -3 gives 0, x >= 3 gives x, otherwise ((x + 3) x) / 6; NaN stays NaN. Lanes of V, then
// one value at a time with the same formula.
template <class V>
void hardSwish(float* dst, const float* src, size_t count) {
  const V three = V::splat(3.0f), minusThree = V::splat(-3.0f), six = V::splat(6.0f);
  size_t i = 0;
  for (; i + V::kLanes <= count; i += V::kLanes) {
    const V x = V::load(src + i);
    const V ramp = ((x + three) * x) / six;
    // All three outcomes are computed and then selected per lane. An input of 1 gives 4 * 1 / 6,
    // about 0.667. A NaN fails both comparisons and so takes the ramp, which is NaN as well. For a
    // huge input the ramp may overflow, but x itself is selected.
    selectAtMost(x, minusThree, V::zero(), selectAtMost(three, x, x, ramp)).store(dst + i);
  }
  for (; i < count; ++i) {
    const float x = src[i];
    dst[i] = x <= -3.0f ? 0.0f : (x >= 3.0f ? x : ((x + 3.0f) * x) / 6.0f);
  }
}

// v = 1 / (v + 1) and v = (1 - v) / (v + 1) in place: lanes of V, then one value at a time.
template <class V>
void logisticOfExp(float* v, size_t count) {
  // If v holds e^-x this is the logistic function of x. The ends behave without special cases: v =
  // 0 gives 1 and an infinite v gives 0.
  const V one = V::splat(1.0f);
  size_t i = 0;
  for (; i + V::kLanes <= count; i += V::kLanes) (one / (V::load(v + i) + one)).store(v + i);
  for (; i < count; ++i) v[i] = 1.0f / (v[i] + 1.0f);
}

template <class V>
void tanhOfExp(float* v, size_t count) {
  // If v holds e^(-2x) this is tanh x. The input must be finite: an infinite v would give -inf /
  // inf, which is NaN, where logisticOfExp still gives 0.
  const V one = V::splat(1.0f);
  size_t i = 0;
  for (; i + V::kLanes <= count; i += V::kLanes) {
    const V e = V::load(v + i);
    ((one - e) / (e + one)).store(v + i);
  }
  for (; i < count; ++i) v[i] = (1.0f - v[i]) / (v[i] + 1.0f);
}

// c = activation(c + addend) over `count` floats, a multiple of four: the sum lane by lane, then
// the ReLU step's select of the slope's product or the ReLU6 step's clamp of the sum plus a zero
// bias, so that each value rounds as the separate steps give it. A null addend is zeros, as the
// zero channels of a padded operand are. One loop per activation.
template <class V, class Activation>
void fusedSumLanes(float* c, const float* addend, size_t count, Activation apply) {
  size_t i = 0;
  // The null case adds zero instead of skipping the addition, because x + 0 turns -0.0 into +0.0
  // and the result must match an addend of real zeros.
  if (addend == nullptr) {
    for (; i + V::kLanes <= count; i += V::kLanes) apply(V::load(c + i) + V::zero()).store(c + i);
  } else {
    for (; i + V::kLanes <= count; i += V::kLanes) {
      apply(V::load(c + i) + V::load(addend + i)).store(c + i);
    }
  }
  // Vectors wider than four lanes may leave groups of four over: with eight lanes and count 12,
  // one full vector is followed by one group here. Both halves are loaded from the same four
  // floats so that nothing beyond them is read, and just the low half is stored. A remainder below
  // four would stay unprocessed, hence the rule on count.
  if constexpr (V::kLanes > 4) {
    for (; i + 4 <= count; i += 4) {
      const V a = addend ? V::loadHalves(addend + i, addend + i) : V::zero();
      apply(V::loadHalves(c + i, c + i) + a).storeLow(c + i);
    }
  }
}

template <class V>
void fusedSum(float* c, const float* addend, size_t count, const FusedSum& sum) {
  switch (sum.activation) {
    case FusedSum::Activation::kNone:
      fusedSumLanes<V>(c, addend, count, [](V v) { return v; });
      return;
    // Sums below zero are multiplied by the slope. With a slope of 0 a negative finite sum becomes
    // -0.0 rather than +0.0, since the product keeps the sign.
    case FusedSum::Activation::kRelu: {
      const V slope = V::splat(sum.slope);
      fusedSumLanes<V>(c, addend, count, [slope](V v) { return selectNegative(v, v * slope, v); });
      return;
    }
    case FusedSum::Activation::kClamp: {
      const V lower = V::splat(sum.minimum), upper = V::splat(sum.maximum);
      fusedSumLanes<V>(c, addend, count,
                       [lower, upper](V v) { return max(lower, min(upper, v + V::zero())); });
      return;
    }
    case FusedSum::Activation::kHardSwish:
      // The sum rounded as the sum step stores it, then the hard-swish step's own body on it.
      fusedSumLanes<V>(c, addend, count, [](V v) { return v; });
      // Runs in place over the finished sums. That works because hardSwish loads each group of
      // values before storing to the same place.
      hardSwish<V>(c, c, count);
      return;
  }
}

// ---- Pooling of one C4 plane -------------------------------------------------------------------

struct PoolGeometry {
  // Two half-open ranges of outputs whose windows lie wholly inside the input: columns leftCount
  // to rightStart and rows topCount to bottomStart. Windows there need no bounds checks.
  int32_t leftCount, rightStart, topCount, bottomStart;
};

inline PoolGeometry poolGeometry(int32_t iw, int32_t ih, int32_t ow, int32_t oh, int32_t kw,
                                 int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
                                 int32_t padH) {
  PoolGeometry g;
  // With input width 7, kernel 3, stride 2, padding 1 and 4 outputs, the window of output 0 starts
  // at -1, so leftCount is 1. The window of output 3 ends at pixel 7, one past the last, so
  // rightStart is 3. Outputs 1 and 2 are interior.
  g.leftCount = 0;
  while (g.leftCount < ow && g.leftCount * strideW - padW < 0) ++g.leftCount;
  g.rightStart = ow;
  // The search stops at leftCount, so rightStart cannot fall below it. When no window fits, for
  // example with a kernel wider than the input, the range is simply empty.
  while (g.rightStart > g.leftCount && (g.rightStart - 1) * strideW - padW + kw - 1 >= iw) {
    --g.rightStart;
  }
  g.topCount = 0;
  while (g.topCount < oh && g.topCount * strideH - padH < 0) ++g.topCount;
  g.bottomStart = oh;
  while (g.bottomStart > g.topCount && (g.bottomStart - 1) * strideH - padH + kh - 1 >= ih) {
    --g.bottomStart;
  }
  return g;
}

inline bool isInterior(const PoolGeometry& g, int32_t ox, int32_t oy) {
  return oy >= g.topCount && oy < g.bottomStart && ox >= g.leftCount && ox < g.rightStart;
}

// Outputs of the interior pooled together, sharing the loop over the window.
constexpr int32_t kPoolPixels = 4;

// True when outputs ox .. ox + kPoolPixels - 1 of row oy all lie in the interior.
inline bool interiorRun(const PoolGeometry& g, int32_t ox, int32_t oy) {
  // Testing the first output and the end of the run is enough, because the interior columns are
  // contiguous.
  return isInterior(g, ox, oy) && ox + kPoolPixels <= g.rightStart;
}

// kPoolPixels interior windows from the one at `src`, reduced in window order fy, fx for each.
template <class V, class Reduce>
inline void poolInteriorRun(const float* src, int32_t iw, int32_t kw, int32_t kh, int32_t strideW,
                            V start, Reduce reduce, V* acc) {
  for (int32_t i = 0; i < kPoolPixels; ++i) acc[i] = start;
  for (int32_t fy = 0; fy < kh; ++fy) {
    const float* row = src + 4 * fy * iw;
    for (int32_t fx = 0; fx < kw; ++fx) {
      for (int32_t i = 0; i < kPoolPixels; ++i) {
        // The new value is the first argument and the running result the second. The single-window
        // loop of maxPoolC4 keeps the same order, so both paths treat operands alike.
        acc[i] = reduce(V::load(row + 4 * (i * strideW + fx)), acc[i]);
      }
    }
  }
}

template <class V>
void averagePoolC4(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
                   int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
                   int32_t padH, int32_t padType, int32_t countType) {
  const PoolGeometry g = poolGeometry(iw, ih, ow, oh, kw, kh, strideW, strideH, padW, padH);
  const V interiorFactor = V::splat(1.0f / static_cast<float>(kw * kh));
  // A nonzero countType decides the divisor by itself; otherwise padType 0 selects mode 1 and
  // other values mode 2. Mode 1 counts padding pixels in the divisor, the other modes count just
  // the pixels inside the input.
  const int32_t mode = countType != 0 ? countType : (padType == 0 ? 1 : 2);
  for (int32_t oy = 0; oy < oh; ++oy) {
    const int32_t sy = oy * strideH - padH;
    for (int32_t ox = 0; ox < ow; ++ox) {
      const int32_t sx = ox * strideW - padW;
      float* out = dst + 4 * (oy * ow + ox);
      if (interiorRun(g, ox, oy)) {
        V acc[kPoolPixels];
        poolInteriorRun<V>(
            src + 4 * (sy * iw + sx), iw, kw, kh, strideW, V::zero(),
            [](V value, V sum) { return sum + value; }, acc);
        for (int32_t i = 0; i < kPoolPixels; ++i) (acc[i] * interiorFactor).store(out + 4 * i);
        // The loop adds one more, so ox moves on by kPoolPixels in total.
        ox += kPoolPixels - 1;
        continue;
      }
      V sum = V::zero();
      // Interior outputs that do not fill a run of four. Their sums go in the same window order as
      // in poolInteriorRun, so they round alike.
      if (isInterior(g, ox, oy)) {
        for (int32_t fy = 0; fy < kh; ++fy) {
          const float* row = src + 4 * ((sy + fy) * iw + sx);
          for (int32_t fx = 0; fx < kw; ++fx) sum = sum + V::load(row + 4 * fx);
        }
        (sum * interiorFactor).store(out);
        continue;
      }
      // Clips the window to the input. With sx = -1, kw = 3 and iw = 7, xStart is 1 and xEnd is 3,
      // so two columns are summed.
      const int32_t yStart = std::max(0, -sy), yEnd = std::min(kh, ih - sy);
      const int32_t xStart = std::max(0, -sx), xEnd = std::min(kw, iw - sx);
      for (int32_t fy = yStart; fy < yEnd; ++fy) {
        for (int32_t fx = xStart; fx < xEnd; ++fx) {
          sum = sum + V::load(src + 4 * ((sy + fy) * iw + sx + fx));
        }
      }
      // Mode 1 limits the window to the input plus its padding. In the corner where sx and sy are
      // -1, with a 3 by 3 kernel and padding 1 on a 7 by 7 input, it divides by 3 * 3 = 9, while
      // the other modes divide by the 2 * 2 = 4 pixels really summed.
      const int32_t divisor =
          mode == 1 ? (std::min(ih + padH, sy + kh) - sy) * (std::min(iw + padW, sx + kw) - sx)
                    : std::max(0, yEnd - yStart) * std::max(0, xEnd - xStart);
      // A window with nothing to count gives zeros instead of a division by zero.
      if (divisor <= 0) {
        V::zero().store(out);
      } else {
        (sum * V::splat(1.0f / static_cast<float>(divisor))).store(out);
      }
    }
  }
}

// Planes of one global average taken side by side, so that their sums do not wait on each other.
constexpr size_t kGlobalPlanes = 4;

// kCount of them, their sums in registers.
template <class V, size_t kCount>
void globalAveragePlanes(const float* in, size_t step, float* out, size_t outStep, size_t pixels,
                         V factor) {
  // kCount is a compile-time constant, so the inner loops have a fixed length. Each plane is
  // summed on its own in pixel order, so its average does not depend on how many planes are taken
  // together.
  V sum[kCount];
  for (size_t k = 0; k < kCount; ++k) sum[k] = V::zero();
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < kCount; ++k) sum[k] = sum[k] + V::load(in + k * step + 4 * p);
  }
  for (size_t k = 0; k < kCount; ++k) (sum[k] * factor).store(out + k * outStep);
}

template <class V>
void globalAverageC4(const float* in, size_t step, float* out, size_t outStep, size_t count,
                     size_t pixels) {
  // pixels must be above 0. With 0 the factor would be infinite, and the empty sum times it would
  // be NaN.
  const V factor = V::splat(1.0f / static_cast<float>(pixels));
  size_t k = 0;
  for (; k + kGlobalPlanes <= count; k += kGlobalPlanes) {
    globalAveragePlanes<V, kGlobalPlanes>(in + k * step, step, out + k * outStep, outStep, pixels,
                                          factor);
  }
  const float* rest = in + k * step;
  float* restOut = out + k * outStep;
  // One to three planes can remain: count 7 gives a group of four and then case 3. Each count has
  // its own instantiation because kCount must be a constant.
  switch (count - k) {
    case 1:
      return globalAveragePlanes<V, 1>(rest, step, restOut, outStep, pixels, factor);
    case 2:
      return globalAveragePlanes<V, 2>(rest, step, restOut, outStep, pixels, factor);
    case 3:
      return globalAveragePlanes<V, 3>(rest, step, restOut, outStep, pixels, factor);
    default:
      return;
  }
}

template <class V>
void maxPoolC4(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
               int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
               int32_t padH) {
  // The maximum starts from this finite value, so a window whose values are all lower yields
  // kStart itself.
  constexpr float kStart = -16777216.0f;
  // An empty input has no pixel to read, and std::clamp with an upper limit of -1 below its lower
  // limit of 0 would be undefined, so this case must leave before the loops.
  if (iw <= 0 || ih <= 0) {
    for (int32_t i = 0; i < ow * oh; ++i) V::splat(kStart).store(dst + 4 * i);
    return;
  }
  const PoolGeometry g = poolGeometry(iw, ih, ow, oh, kw, kh, strideW, strideH, padW, padH);
  for (int32_t oy = 0; oy < oh; ++oy) {
    const int32_t sy = oy * strideH - padH;
    for (int32_t ox = 0; ox < ow; ++ox) {
      const int32_t sx = ox * strideW - padW;
      if (interiorRun(g, ox, oy)) {
        V run[kPoolPixels];
        poolInteriorRun<V>(
            src + 4 * (sy * iw + sx), iw, kw, kh, strideW, V::splat(kStart),
            [](V value, V best) { return max(value, best); }, run);
        for (int32_t i = 0; i < kPoolPixels; ++i) run[i].store(dst + 4 * (oy * ow + ox + i));
        ox += kPoolPixels - 1;
        continue;
      }
      V acc = V::splat(kStart);
      // Outside the interior, positions are clamped to the nearest edge pixel, so column -1 reads
      // column 0. For a window that overlaps the input this repeats values it already contains and
      // leaves the maximum unchanged; a window wholly outside yields edge pixels.
      const bool interior = isInterior(g, ox, oy);
      for (int32_t fy = 0; fy < kh; ++fy) {
        const int32_t y = interior ? sy + fy : std::clamp(sy + fy, 0, ih - 1);
        for (int32_t fx = 0; fx < kw; ++fx) {
          const int32_t x = interior ? sx + fx : std::clamp(sx + fx, 0, iw - 1);
          acc = max(V::load(src + 4 * (y * iw + x)), acc);
        }
      }
      acc.store(dst + 4 * (oy * ow + ox));
    }
  }
}

// ---- Grid sampling -----------------------------------------------------------------------------

template <class V>
V fetchPixel(const float* input, int64_t h, int64_t w, size_t inH, size_t inW, bool zerosPadding) {
  // The sizes are made signed before the comparison. Compared as unsigned, a negative position
  // would turn into a huge one.
  const int64_t height = static_cast<int64_t>(inH), width = static_cast<int64_t>(inW);
  if (h < 0 || h >= height || w < 0 || w >= width) {
    // With zeros padding a position outside contributes nothing; otherwise it takes the nearest
    // border pixel. The plane must not be empty in the second case, as the clamp needs a last row
    // and column.
    if (zerosPadding) return V::zero();
    h = std::clamp<int64_t>(h, 0, height - 1);
    w = std::clamp<int64_t>(w, 0, width - 1);
  }
  return V::load(input + 4 * (h * width + w));
}

// A coordinate as a position the fetch rule can test: NaN and values far outside the plane map
// to a position outside it, never to an undefined conversion.
inline int64_t gridPosition(float v) {
  constexpr float kFar = 1.0e9f;
  // The negated comparison also catches NaN, for which v > -kFar is false. Converting NaN or a
  // value outside the int64_t range to an integer is undefined, so these tests must come before
  // the cast.
  if (!(v > -kFar)) return -static_cast<int64_t>(kFar);
  if (v > kFar) return static_cast<int64_t>(kFar);
  return static_cast<int64_t>(v);
}

// ---- Bilinear resampling ----------------------------------------------------------------------

template <class V>
void bilinearColumnsC4(float* result, const float* line, const int32_t* positions,
                       const float* fractions, size_t columns) {
  // positions holds a left and a right pixel index per output column, and the fraction is the
  // weight of the right one: 0.25 gives 0.75 left + 0.25 right. The indices are used unchecked and
  // must lie within the line.
  for (size_t j = 0; j < columns; ++j) {
    const float g = fractions[j];
    const V left = V::load(line + positions[2 * j] * 4);
    const V right = V::load(line + positions[2 * j + 1] * 4);
    (left * V::splat(1.0f - g) + right * V::splat(g)).store(result + j * 4);
  }
}

template <class V>
void bilinearRows(float* result, const float* top, const float* bottom, float f, size_t count) {
  // f is the weight of the bottom row, so f = 0 gives the top row for finite inputs. The loop
  // works in whole groups of four floats, so count must be a multiple of four; 6 would touch 8
  // floats.
  const V near = V::splat(f), far = V::splat(1.0f - f);
  for (size_t j = 0; j < count; j += 4) {
    (V::load(bottom + j) * near + V::load(top + j) * far).store(result + j);
  }
}

template <class V>
void gridSampleInterpolateC4(float* dst, const float* input, const float* coordinates, size_t inH,
                             size_t inW, size_t count, bool nearest, bool zerosPadding) {
  for (size_t i = 0; i < count; ++i) {
    const float x = coordinates[2 * i];
    const float y = coordinates[2 * i + 1];
    float* out = dst + 4 * i;
    if (nearest) {
      // Halves round upwards: 2.5 becomes 3 and -0.5 becomes 0. The coordinates come as x then y,
      // while fetchPixel takes the row first.
      fetchPixel<V>(input, gridPosition(std::floor(y + 0.5f)), gridPosition(std::floor(x + 0.5f)),
                    inH, inW, zerosPadding)
          .store(out);
      continue;
    }
    const float x0 = std::floor(x), x1 = std::ceil(x), y0 = std::floor(y), y1 = std::ceil(y);
    // For x = 2.25 the neighbours are 2 and 3, with weights 0.75 and 0.25. For a whole x such as
    // 2, floor and ceil agree, so fx is 0 and gx is 1; both fetches then read the same pixel and
    // the result is that pixel, without a special case.
    const V fx = V::splat(x1 - x), gx = V::splat(1.0f - (x1 - x));
    const V fy = V::splat(y1 - y), gy = V::splat(1.0f - (y1 - y));
    const int64_t h0 = gridPosition(y0), h1 = gridPosition(y1);
    const int64_t w0 = gridPosition(x0), w1 = gridPosition(x1);
    const V top = fx * fetchPixel<V>(input, h0, w0, inH, inW, zerosPadding) +
                  gx * fetchPixel<V>(input, h0, w1, inH, inW, zerosPadding);
    const V bottom = fx * fetchPixel<V>(input, h1, w0, inH, inW, zerosPadding) +
                     gx * fetchPixel<V>(input, h1, w1, inH, inW, zerosPadding);
    (fy * top + gy * bottom).store(out);
  }
}

// ---- One-dimensional Winograd transforms -------------------------------------------------------

// The arithmetic works on arrays of vectors; `source` and `dest` load one line of a tile from
// strided memory and store its transform, and the AVX pair kernels reuse the same arithmetic on
// two lines at once.
template <class V>
struct Winograd {
  // d must not be the same array as x, since later lines still read inputs after earlier outputs
  // are written. A line of four ones gives 0, 2, 0, 0.
  static void source4(const V* x, V* d) {
    d[0] = x[0] - x[2];
    d[1] = x[1] + x[2];
    d[2] = x[2] - x[1];
    d[3] = x[3] - x[1];
  }

  // Outputs 1 and 2 differ just in the sign of the terms from x[1] and x[3], and so do outputs 3
  // and 4. A line of six ones gives -6 in output 1 and 0 elsewhere, a quick check after changing a
  // coefficient.
  static void source6(const V* x, V* d) {
    const V c4 = V::splat(4.0f), c5 = V::splat(5.0f), cm4 = V::splat(-4.0f), c2 = V::splat(2.0f);
    d[0] = x[0] * c4 - x[2] * c5 + x[4];
    d[1] = (x[3] + x[4]) + (x[1] + x[2]) * cm4;
    d[2] = (x[4] - x[3]) + (x[1] - x[2]) * c4;
    d[3] = (x[4] - x[2]) + (x[3] - x[1]) * c2;
    d[4] = (x[4] - x[2]) + (x[1] - x[3]) * c2;
    d[5] = x[1] * c4 - x[3] * c5 + x[5];
  }

  // Outputs 1 and 2, 3 and 4, and 5 and 6 are pairs that differ in the sign of the odd-indexed
  // inputs. A line of eight ones gives 48 in output 1 and 0 elsewhere, so the coefficients of each
  // other row must sum to 0.
  static void source8(const V* x, V* d) {
    const V c36 = V::splat(36.0f), c49 = V::splat(49.0f), c14 = V::splat(14.0f);
    const V c13 = V::splat(13.0f), c18 = V::splat(18.0f), c9 = V::splat(9.0f);
    const V c20 = V::splat(20.0f), c10 = V::splat(10.0f), c2 = V::splat(2.0f);
    const V c12 = V::splat(12.0f), c4 = V::splat(4.0f), c15 = V::splat(15.0f);
    const V c5 = V::splat(5.0f), c3 = V::splat(3.0f);
    d[0] = x[0] * c36 - x[2] * c49 + x[4] * c14 - x[6];
    d[1] = (x[1] + x[2]) * c36 - (x[3] + x[4]) * c13 + (x[5] + x[6]);
    d[2] = (x[2] - x[1]) * c36 + (x[3] - x[4]) * c13 + (x[6] - x[5]);
    d[3] = x[1] * c18 + x[2] * c9 - x[3] * c20 - x[4] * c10 + x[5] * c2 + x[6];
    d[4] = x[2] * c9 - x[1] * c18 + x[3] * c20 - x[4] * c10 - x[5] * c2 + x[6];
    d[5] = x[1] * c12 + x[2] * c4 - x[3] * c15 - x[4] * c5 + x[5] * c3 + x[6];
    d[6] = x[2] * c4 - x[1] * c12 + x[3] * c15 - x[4] * c5 - x[5] * c3 + x[6];
    d[7] = x[3] * c49 - x[1] * c36 - x[5] * c14 + x[7];
  }

  template <int kAlpha>
  static void sourceOf(const V* x, V* d) {
    // kAlpha must be 4, 6 or 8. Another value would compile to an empty body and leave d unset.
    if constexpr (kAlpha == 4) source4(x, d);
    if constexpr (kAlpha == 6) source6(x, d);
    if constexpr (kAlpha == 8) source8(x, d);
  }

  // Row k of the destination transform: the pairs (s1, s2), (s3, s4), (s5, s6) combined with
  // (-1)^k and scaled by 1, 2^k and 3^k; s0 joins row 0 and the point at infinity the last row.
  template <int kAlpha, int kUnit>
  static void destOf(const V* x, V* d) {
    // kAlpha 4, 6 and 8 give one, two and three pairs; the other two inputs are x[0] and the last
    // one. For kAlpha 8, row 3 is (x1 - x2) + 8 (x3 - x4) + 27 (x5 - x6), plus x7 if it is the
    // last row.
    constexpr int kPairs = (kAlpha - 2) / 2;
    float power2 = 1.0f, power3 = 1.0f;
    for (int k = 0; k < kUnit; ++k) {
      const bool odd = (k & 1) != 0;
      V row = odd ? x[1] - x[2] : x[1] + x[2];
      if (k == 0) row = x[0] + row;
      if constexpr (kPairs >= 2) {
        const V pair = odd ? x[3] - x[4] : x[3] + x[4];
        row = row + (k == 0 ? pair : pair * V::splat(power2));
      }
      if constexpr (kPairs >= 3) {
        const V pair = odd ? x[5] - x[6] : x[5] + x[6];
        row = row + (k == 0 ? pair : pair * V::splat(power3));
      }
      // A separate test rather than an else branch: with kUnit 1, row 0 is also the last row and
      // takes both x[0] and this term.
      if (k == kUnit - 1) row = row + x[kAlpha - 1];
      d[k] = row;
      power2 *= 2.0f;
      power3 *= 3.0f;
    }
  }

  template <int kAlpha>
  static void source(const float* s, float* d, size_t ss, size_t ds) {
    // The whole line is loaded before anything is stored, so d may overlap s. The strides ss and
    // ds are in floats, which lets the same code run along the rows or the columns of a tile.
    V x[kAlpha], out[kAlpha];
    for (int j = 0; j < kAlpha; ++j) x[j] = V::load(s + j * ss);
    sourceOf<kAlpha>(x, out);
    for (int i = 0; i < kAlpha; ++i) out[i].store(d + i * ds);
  }

  template <int kAlpha, int kUnit>
  static void dest(const float* s, float* d, size_t ss, size_t ds) {
    // Reads kAlpha vectors but writes kUnit, so the output line has its own length. Here too the
    // loads all come before the stores.
    V x[kAlpha], out[kUnit];
    for (int j = 0; j < kAlpha; ++j) x[j] = V::load(s + j * ss);
    destOf<kAlpha, kUnit>(x, out);
    for (int k = 0; k < kUnit; ++k) out[k].store(d + k * ds);
  }
};

}  // namespace Tavro::bodies
