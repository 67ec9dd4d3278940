#pragma once

// The float operator families of the CPU backend: activations, softmax, pooling, element-wise
// folds, normalisations, reductions, index operators, interpolation, the GRU and the sampling
// operators. Each family registers its creators from its own file.

#include <cstdint>

#include "inference/tavro/backend/cpu/cpu_backend.h"

namespace Tavro {

enum PoolType : int8_t { PoolType_MaxPool = 0, PoolType_AvgPool = 1 };
enum PoolPadType : int8_t { PoolPadType_Explicit = 0, PoolPadType_Valid = 1, PoolPadType_Same = 2 };
enum PoolCountMode : int8_t {
  PoolCountMode_Default = 0,
  PoolCountMode_IncludePadding = 1,
  PoolCountMode_ExcludePadding = 2,
};

// One NC4HW4 plane of a pooling: rows of `inputWidth` pixels of 4 lanes in, likewise out.
using PoolKernel = void (*)(const void* src, int inputWidth, int inputHeight, void* dst,
                            int outputWidth, int outputHeight, int kernelWidth, int kernelHeight,
                            int strideWidth, int strideHeight, int padWidth, int padHeight,
                            int padType, int countMode);

// The int8 kernels of that contract. The mean rounds halves away from zero.
void poolingAvgC4Int8(const void* src, int inputWidth, int inputHeight, void* dst, int outputWidth,
                      int outputHeight, int kernelWidth, int kernelHeight, int strideWidth,
                      int strideHeight, int padWidth, int padHeight, int padType, int countMode);
void poolingMaxC4Int8(const void* src, int inputWidth, int inputHeight, void* dst, int outputWidth,
                      int outputHeight, int kernelWidth, int kernelHeight, int strideWidth,
                      int strideHeight, int padWidth, int padHeight, int padType, int countMode);

// True when a tensor's memory is laid out as the packed layout expects: it is NC4HW4, or a
// planar tensor of one pixel of whole channel packs. A channel-last tensor never is, even where
// its bytes coincide: the executions read channel and plane from the extents in planar order.
bool packedLayoutFits(const Tensor* tensor);
// Element index of channel pack a, image n, position s of a packed tensor of N images and S
// positions: images run inside each channel pack.
inline size_t packedIndex(int a, int n, int s, int N, int S) {
  return ((static_cast<size_t>(a) * N + n) * S + s) * 4;
}
// Product of the extents from dimension `from` on (1 when there are none).
int extentProduct(const Tensor* tensor, int from, int to = -1);

void registerReluCreators();
void registerSoftmaxCreator();
void registerPoolCreator();
void registerEltwiseCreators();
void registerNormalizationCreators();
void registerReductionCreators();
void registerArgMaxCreators();
void registerInterpCreator();
void registerGRUCreator();
void registerSamplingCreators();

}  // namespace Tavro
