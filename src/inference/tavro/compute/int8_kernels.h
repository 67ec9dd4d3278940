// Inner loops of the int8 convolutions: 8-bit inputs and weights, 32-bit sums, a per-channel float
// rescale back to 8 bits. Tiles are 2 output pixels by 4 output channels over reduction steps of
// 16 values (getInt8GemmUnits). Results round halves away from zero. Reentrant.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"

namespace Tavro {

// max(min(value, maxValue), minValue) taken so that NaN gives minValue, rounded halves away from
// zero; never an undefined conversion.
inline int32_t quantizeScaled(float value, int32_t minValue, int32_t maxValue) {
  const float lower = static_cast<float>(minValue), upper = static_cast<float>(maxValue);
  float v = value > lower ? value : lower;
  v = v < upper ? v : upper;
  return static_cast<int32_t>(std::round(v));
}

// Sums of model-given biases may leave the 32-bit range; they wrap instead of being undefined.
inline int32_t wrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void getInt8GemmUnits(int32_t* ocUnit, int32_t* depthUnit, int32_t* pixelUnit);

// One tile of realDstCount (1 or 2) pixels for dstDepthQuad output blocks of 4 channels; output
// block dz starts dstStep bytes after block dz - 1. The column holds srcDepthQuad steps of 32 bytes
// (16 values of pixel 0, then of pixel 1); weights 64 bytes per step and block, channel-major.
// A null post->scale writes float sums (bias included), 16 bytes per pixel.
void int8GemmKernel(void* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                    size_t dstStep, size_t dstDepthQuad, const QuantizedPostParameters* post,
                    size_t realDstCount);

// The post step of int8GemmKernel for one pixel of output block dz: the four sums plus their
// biases (wrapping), rescaled to 8 bits or written as floats. Out of line, so that the vector
// levels' kernels share it without compiling it for their own instruction sets.
void storeInt8GemmSums(uint8_t* out, size_t dstStep, size_t dz, size_t pixel, const int32_t sums[4],
                       const QuantizedPostParameters* post);

// The im2col routine for a convolution's geometry: the dense 1x1 one (stride 1, no pads, an even
// block count, output and input of one size), the single-block one for up to 4 input channels,
// or the general one. Every routine first fills the column with the input zero point.
Int8Im2Col chooseInt8Im2Col(const Int8Im2ColParameters* param, size_t inputChannels);
void im2colInt8OneByOne(int8_t* column, const int8_t* src, int32_t zeroPoint,
                        const Int8Im2ColParameters* param, size_t xIndexStart, size_t realDstCount);
void im2colInt8General(int8_t* column, const int8_t* src, int32_t zeroPoint,
                       const Int8Im2ColParameters* param, size_t xIndexStart, size_t realDstCount);
void im2colInt8SingleBlock(int8_t* column, const int8_t* src, int32_t zeroPoint,
                           const Int8Im2ColParameters* param, size_t xIndexStart,
                           size_t realDstCount);

// Writes each channel of the window into a plane of its own; see Int8Im2ColTarget.
void im2colChannelPlanarInt8(int8_t* dst, const int8_t* src, int32_t zeroPoint,
                             const Int8Im2ColParameters* param, const Int8Im2ColTarget* target,
                             size_t xIndexStart);

// `width` output pixels of one channel block; source steps in bytes.
void convDepthwiseLineInt8(int8_t* dst, const int8_t* src, const int8_t* weight,
                           const QuantizedPostParameters* post, size_t width, size_t srcWStep,
                           size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep);

// 4 x sizeQuad values, the scale indexed by position modulo 4.
void floatToInt8(const float* src, int8_t* dst, size_t sizeQuad, const float* scale,
                 ssize_t minValue, ssize_t maxValue, ssize_t zeroPoint);
void int8ToFloat(float* dst, const int8_t* src, const float* scale, size_t sizeQuad,
                 ssize_t zeroPoint);

// The tile of the unsigned 8-bit quantized convolution: per block of 4 output channels, the eight
// sums of two pixels (pixel 0's four channels, then pixel 1's) minus each pixel's correction.
// dstStride in bytes. Source pair: value l of pixel h in depth block j at 32 j + 16 h + l.
void int8GemmTile2x4(int32_t* dst, const int8_t* sourcePair, const int8_t* weights,
                     const int32_t* corrections, size_t depthBlocks, size_t dstStride,
                     size_t channelBlocks);

}  // namespace Tavro
