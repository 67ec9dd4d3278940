/*
 * Packs int8 input held in blocks of four channels into the layouts the matrix kernels read,
 * multiplies it with packed weights, and converts the 32-bit sums to int8 or float.
 * chooseInt8Im2Col picks one of three packers with a common signature; the column it fills is the
 * src of int8GemmKernel, which hands its sums to storeInt8GemmSums for bias and scale. The
 * depthwise line kernel reads the unpacked input directly, and the 2x4 tile returns raw sums less
 * a correction. The functions share no mutable state, so calls depend only on their arguments and
 * on packing before multiplying.
 */
#include "inference/tavro/compute/int8_kernels.h"

#include <algorithm>
#include <cstring>

namespace Tavro {
namespace {

constexpr size_t kColumnStep = 32;  // bytes of one 16-value step for two pixels

// Ceiling of a / b for b > 0.
int32_t ceilDiv(int32_t a, int32_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// sx and sy are the input position of kernel tap 0 and go negative inside the padding. The start
// and end pairs are half-open tap ranges that fall inside the input.
struct Window {
  int32_t sx, sy, fxStart, fxEnd, fyStart, fyEnd;
};

// Rounding up at both ends gives the first tap inside the input and the first one past it. With sx
// = -3, dilateX = 2, kernelX = 3 and iw = 5, the taps sit at -3, -1 and 1, so fxStart = ceil(3/2)
// = 2 and fxEnd = min(3, ceil(8/2)) = 3. A window wholly in the padding gets an end no greater
// than its start, and the callers' loops skip it.
Window windowOf(const Int8Im2ColParameters& p, size_t xIndex) {
  Window w;
  const int32_t ox = static_cast<int32_t>(xIndex % p.ow), oy = static_cast<int32_t>(xIndex / p.ow);
  w.sx = ox * p.strideX - p.padX;
  w.sy = oy * p.strideY - p.padY;
  w.fyStart = std::max(0, ceilDiv(-w.sy, p.dilateY));
  w.fyEnd = std::min(p.kernelY, ceilDiv(p.ih - w.sy, p.dilateY));
  w.fxStart = std::max(0, ceilDiv(-w.sx, p.dilateX));
  w.fxEnd = std::min(p.kernelX, ceilDiv(p.iw - w.sx, p.dilateX));
  return w;
}

// Byte position of the r-th group of four values of a pixel. Four groups make one 16-value depth
// step, and the two pixels alternate per step: r = 5, pixel = 1 gives 32 + 16 + 4 = 52. A pixel
// index above 1 would run into the next step.
size_t columnOffset(size_t r, size_t pixel) {
  return (r / 4) * kColumnStep + pixel * 16 + (r % 4) * 4;
}

void im2colWindowed(int8_t* column, const int8_t* src, int32_t zeroPoint,
                    const Int8Im2ColParameters& p, int32_t blocks, size_t xIndexStart,
                    size_t realDstCount) {
  // Filling first lets the loops copy just the taps inside the input: padding, the unused tail of
  // the last depth step and an absent second pixel all keep the zero point, which stands for real
  // zero.
  std::memset(column, static_cast<int8_t>(zeroPoint), p.depthGroupCount * kColumnStep);
  for (size_t i = 0; i < realDstCount; ++i) {
    const Window w = windowOf(p, xIndexStart + i);
    for (int32_t fy = w.fyStart; fy < w.fyEnd; ++fy) {
      for (int32_t fx = w.fxStart; fx < w.fxEnd; ++fx) {
        const int8_t* pixel = src + static_cast<ptrdiff_t>(w.sy + fy * p.dilateY) * p.srcYStep +
                              static_cast<ptrdiff_t>(w.sx + fx * p.dilateX) * 4;
        for (int32_t b = 0; b < blocks; ++b) {
          // Blocks vary fastest, then fx, then fy; the packed weights must follow the same order.
          const size_t r = static_cast<size_t>((fy * p.kernelX + fx) * blocks + b);
          std::memcpy(column + columnOffset(r, i), pixel + static_cast<ptrdiff_t>(b) * p.srcZStep,
                      4);
        }
      }
    }
  }
}

}  // namespace

// These sizes are also built into the code below: 16 * 2 is the 32-byte column step and 4 * 16 the
// 64-byte weight step, so they have to change together.
void getInt8GemmUnits(int32_t* ocUnit, int32_t* depthUnit, int32_t* pixelUnit) {
  *ocUnit = 4;
  *depthUnit = 16;
  *pixelUnit = 2;
}

void int8GemmKernel(void* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                    size_t dstStep, size_t dstDepthQuad, const QuantizedPostParameters* post,
                    size_t realDstCount) {
  auto* out = static_cast<uint8_t*>(dst);
  for (size_t dz = 0; dz < dstDepthQuad; ++dz) {
    const int8_t* w = weight + dz * srcDepthQuad * 64;
    for (size_t pixel = 0; pixel < realDstCount; ++pixel) {
      int32_t acc[4] = {0, 0, 0, 0};
      for (size_t s = 0; s < srcDepthQuad; ++s) {
        const int8_t* column = src + s * kColumnStep + pixel * 16;
        const int8_t* ws = w + s * 64;
        for (int j = 0; j < 4; ++j) {
          int32_t sum = 0;
          // Sixteen int8 products total at most 16 * 16384 = 262144, so this inner sum cannot
          // overflow; just the running total over depth needs wrappingAdd.
          for (int i = 0; i < 16; ++i) sum += int32_t{column[i]} * int32_t{ws[j * 16 + i]};
          acc[j] = wrappingAdd(acc[j], sum);
        }
      }
      storeInt8GemmSums(out, dstStep, dz, pixel, acc, post);
    }
  }
}

// A null scale selects float output, which takes 16 bytes per pixel instead of 4; dstStep is in
// bytes either way. For pixel 1 and j = 2 the offset within the row is 6 quantized and 24 as
// float. The bias is read in both modes, so it must be present even without a scale.
void storeInt8GemmSums(uint8_t* out, size_t dstStep, size_t dz, size_t pixel, const int32_t sums[4],
                       const QuantizedPostParameters* post) {
  for (int j = 0; j < 4; ++j) {
    const int32_t v = wrappingAdd(sums[j], post->bias[4 * dz + j]);
    if (post->scale) {
      const float f = static_cast<float>(v) * post->scale[4 * dz + j];
      out[dz * dstStep + 4 * pixel + j] =
          static_cast<uint8_t>(quantizeScaled(f, post->minValue, post->maxValue));
    } else {
      const float f = static_cast<float>(v);
      // Copied bytewise because out is a byte pointer with no promise of float alignment.
      std::memcpy(out + dz * dstStep + 16 * pixel + 4 * j, &f, sizeof f);
    }
  }
}

// Takes two channel blocks at a time, so an odd last block would be left out, and finds pixels
// without srcYStep, so rows must be dense; chooseInt8Im2Col checks both.
void im2colInt8OneByOne(int8_t* column, const int8_t* src, int32_t zeroPoint,
                        const Int8Im2ColParameters* param, size_t xIndexStart,
                        size_t realDstCount) {
  std::memset(column, static_cast<int8_t>(zeroPoint), param->depthGroupCount * kColumnStep);
  const int32_t pairs = param->icDiv4 / 2;
  for (size_t i = 0; i < realDstCount; ++i) {
    const int8_t* pixel = src + (xIndexStart + i) * 4;
    for (int32_t k = 0; k < pairs; ++k) {
      // Same place as columnOffset(2 * k, i): k = 3 gives (4 + 1) * 8 = 40, the second half of
      // depth step 1.
      int8_t* out = column + i * 16 + static_cast<size_t>((k / 2) * 4 + (k % 2)) * 8;
      std::memcpy(out, pixel + static_cast<ptrdiff_t>(2 * k) * param->srcZStep, 4);
      std::memcpy(out + 4, pixel + static_cast<ptrdiff_t>(2 * k + 1) * param->srcZStep, 4);
    }
  }
}

void im2colInt8General(int8_t* column, const int8_t* src, int32_t zeroPoint,
                       const Int8Im2ColParameters* param, size_t xIndexStart, size_t realDstCount) {
  im2colWindowed(column, src, zeroPoint, *param, param->icDiv4, xIndexStart, realDstCount);
}

// Copies one block per tap, so consecutive taps share a depth step: a 3x3 kernel gives nine groups
// over three steps, with the last three groups left at the zero point.
void im2colInt8SingleBlock(int8_t* column, const int8_t* src, int32_t zeroPoint,
                           const Int8Im2ColParameters* param, size_t xIndexStart,
                           size_t realDstCount) {
  im2colWindowed(column, src, zeroPoint, *param, 1, xIndexStart, realDstCount);
}

Int8Im2Col chooseInt8Im2Col(const Int8Im2ColParameters* p, size_t inputChannels) {
  // The dense 1x1 routine addresses pixel n of the input as output pixel n, so the two planes
  // must also have the same size (trailing pads or a view of a larger input do not).
  const bool oneByOne = p->kernelX == 1 && p->kernelY == 1 && p->strideX == 1 && p->strideY == 1 &&
                        p->padX == 0 && p->padY == 0 && p->icDiv4 % 2 == 0 &&
                        p->srcYStep == 4 * p->iw && p->srcZStep == p->srcYStep * p->ih &&
                        p->ow == p->iw && p->oh == p->ih;
  if (oneByOne) return &im2colInt8OneByOne;
  // Up to four channels fit in one block.
  return inputChannels < 5 ? &im2colInt8SingleBlock : &im2colInt8General;
}

// Writes one plane per channel, with a row per kernel tap and a column per output pixel. A
// planeCount of zero skips the fill, and taps outside the input then leave dst as it was.
void im2colChannelPlanarInt8(int8_t* dst, const int8_t* src, int32_t zeroPoint,
                             const Int8Im2ColParameters* param, const Int8Im2ColTarget* target,
                             size_t xIndexStart) {
  const Int8Im2ColParameters& p = *param;
  const size_t planeStride = target->planeStride;
  if (target->planeCount > 0) {
    std::memset(dst, static_cast<int8_t>(zeroPoint), target->planeCount * planeStride);
  }
  for (size_t i = 0; i < target->pixelCount; ++i) {
    const Window w = windowOf(p, xIndexStart + i);
    for (int32_t fy = w.fyStart; fy < w.fyEnd; ++fy) {
      for (int32_t fx = w.fxStart; fx < w.fxEnd; ++fx) {
        const int8_t* pixel = src + static_cast<ptrdiff_t>(w.sy + fy * p.dilateY) * p.srcYStep +
                              static_cast<ptrdiff_t>(w.sx + fx * p.dilateX) * p.packCUnit;
        const size_t kernelAt = static_cast<size_t>(fy * p.kernelX + fx) * p.destKernelStride + i;
        for (int32_t b = 0; b < p.icDiv4; ++b) {
          const int8_t* block = pixel + static_cast<ptrdiff_t>(b) * p.srcZStep;
          // All four lanes are written even for a partly used last block, so dst needs room for 4
          // * icDiv4 planes.
          for (int c = 0; c < 4; ++c) dst[(4 * b + c) * planeStride + kernelAt] = block[c];
        }
      }
    }
  }
}

// Handles one block of four channels, each with its own weights. There is no window clipping:
// every tap of all width pixels must be readable from src.
void convDepthwiseLineInt8(int8_t* dst, const int8_t* src, const int8_t* weight,
                           const QuantizedPostParameters* post, size_t width, size_t srcWStep,
                           size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep) {
  // Pixels in groups sharing each weight load; every output adds its terms in the same order.
  constexpr size_t kPixels = 4;
  auto store = [&](size_t x, const int32_t* acc) {
    for (int k = 0; k < 4; ++k) {
      const float f = static_cast<float>(wrappingAdd(acc[k], post->bias[k])) * post->scale[k];
      dst[4 * x + k] = static_cast<int8_t>(quantizeScaled(f, post->minValue, post->maxValue));
    }
  };
  // A width of 10 gives 8 pixels in groups and 2 in the single-pixel loop.
  const size_t whole = width / kPixels * kPixels;
  for (size_t x = 0; x < whole; x += kPixels) {
    int32_t acc[kPixels][4] = {};
    for (size_t fy = 0; fy < fh; ++fy) {
      for (size_t fx = 0; fx < fw; ++fx) {
        const int8_t* s = src + x * srcWStep + fy * dilateYStep + fx * dilateXStep;
        const int8_t* w = weight + (fy * fw + fx) * 4;
        for (size_t i = 0; i < kPixels; ++i) {
          const int8_t* p = s + i * srcWStep;
          for (int k = 0; k < 4; ++k) {
            acc[i][k] = wrappingAdd(acc[i][k], int32_t{p[k]} * int32_t{w[k]});
          }
        }
      }
    }
    for (size_t i = 0; i < kPixels; ++i) store(x + i, acc[i]);
  }
  for (size_t x = whole; x < width; ++x) {
    const int8_t* in = src + x * srcWStep;
    int32_t acc[4] = {0, 0, 0, 0};
    for (size_t fy = 0; fy < fh; ++fy) {
      for (size_t fx = 0; fx < fw; ++fx) {
        const int8_t* s = in + fy * dilateYStep + fx * dilateXStep;
        const int8_t* w = weight + (fy * fw + fx) * 4;
        for (int k = 0; k < 4; ++k) acc[k] = wrappingAdd(acc[k], int32_t{s[k]} * int32_t{w[k]});
      }
    }
    store(x, acc);
  }
}

void floatToInt8(const float* src, int8_t* dst, size_t sizeQuad, const float* scale,
                 ssize_t minValue, ssize_t maxValue, ssize_t zeroPoint) {
  const float lower = static_cast<float>(minValue), upper = static_cast<float>(maxValue);
  for (size_t i = 0; i < 4 * sizeQuad; ++i) {
    // The zero point is added after rounding, and std::round takes halves away from zero: 0.25 *
    // 10 = 2.5 becomes 3, and a zero point of -3 makes it 0.
    float q = std::round(src[i] * scale[i % 4]) + static_cast<float>(zeroPoint);
    // Clamping has to precede the integer cast, which is undefined for NaN or a float outside the
    // int32 range.
    if (q > upper) q = upper;
    if (!(q >= lower)) q = lower;  // below the range, or NaN
    dst[i] = static_cast<int8_t>(static_cast<int32_t>(q));
  }
}

void int8ToFloat(float* dst, const int8_t* src, const float* scale, size_t sizeQuad,
                 ssize_t zeroPoint) {
  for (size_t i = 0; i < 4 * sizeQuad; ++i) {
    dst[i] = static_cast<float>(src[i] - zeroPoint) * scale[i % 4];
  }
}

// Always computes both pixels, reading the same 32-byte source and 64-byte weight steps as
// int8GemmKernel. dstStride is in bytes, and each row receives eight int32 values, four per pixel.
void int8GemmTile2x4(int32_t* dst, const int8_t* sourcePair, const int8_t* weights,
                     const int32_t* corrections, size_t depthBlocks, size_t dstStride,
                     size_t channelBlocks) {
  for (size_t i = 0; i < channelBlocks; ++i) {
    auto* row = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dst) + dstStride * i);
    const int8_t* w = weights + i * 64 * depthBlocks;
    for (size_t h = 0; h < 2; ++h) {
      for (size_t k = 0; k < 4; ++k) {
        int32_t sum = 0;
        for (size_t j = 0; j < depthBlocks; ++j) {
          for (size_t l = 0; l < 16; ++l) {
            sum = wrappingAdd(
                sum, int32_t{sourcePair[32 * j + 16 * h + l]} * int32_t{w[64 * j + 16 * k + l]});
          }
        }
        // The correction belongs to the source pixel, so its four outputs share it. Negating
        // through uint32_t keeps the smallest int32 value well defined.
        row[4 * h + k] =
            wrappingAdd(sum, static_cast<int32_t>(0u - static_cast<uint32_t>(corrections[h])));
      }
    }
  }
}

}  // namespace Tavro
