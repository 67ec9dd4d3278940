#pragma once

// What the int8 Winograd convolution needs that depends only on alpha (4), unit and kernel size:
// the source, destination and weight transform routines, the shape of the transformed weights
// and the weight transformation itself, and the two tests that keep the 8-bit arithmetic exact:
// transformed weights must fit int8, and the input's quantised range must be small enough that
// the source transform does not leave int8 either.
//
// Pure functions and tables; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

// Four int8 points in, four out per lane: x0 - x2, x1 + x2, x2 - x1, x3 - x1. Steps in bytes.
using Int8WinogradSourceTransform = void (*)(const int8_t* source, int8_t* destination,
                                             size_t sourceStep, size_t destinationPointStep,
                                             size_t destinationStep, size_t count);
// Four float points of 4 lanes in, unit points out. Steps in floats.
using Int8WinogradDestTransform = void (*)(const float* source, float* destination,
                                           size_t sourcePointStep, size_t sourceStep,
                                           size_t destinationPointStep, size_t destinationStep,
                                           size_t count);
// Kernel taps in, alpha int8 values out; true when a value did not fit int8 (it is then stored
// truncated to 8 bits).
using Int8WinogradWeightTransform = bool (*)(const int8_t* source, int8_t* destination,
                                             size_t sourceStride, size_t destinationStride);

Int8WinogradSourceTransform chooseInt8WinogradSourceTransform(int alpha, int sourceLanes,
                                                              int destinationLanes);
Int8WinogradDestTransform chooseInt8WinogradDestTransform(int alpha, int unit);
Int8WinogradWeightTransform chooseInt8WinogradWeightTransform(int alpha, int kernel);

struct Int8WinogradTransformInfo {
  Int8WinogradTransformInfo(int unitY, int unitX, const Convolution2DCommon* common,
                            const CoreInt8Functions* coreInt8);

  const Convolution2DCommon* common;
  int32_t alphaY;
  int32_t alphaX;
  const CoreInt8Functions* coreInt8;
  bool valid = true;
};

// {alphaY, alphaX, ceil(oc / 4), ceil(ic / 16), 4, 16} int8, without memory.
std::shared_ptr<Tensor> makeInt8WinogradWeightTensor(const Int8WinogradTransformInfo& info);

// Transforms int8 weights {oc, ic, ky, kx} into `destination` (or only checks them when it is
// null). True when every transformed value fits int8 and both directions have routines; sets
// info.valid to the latter.
bool transformInt8WinogradWeights(Int8WinogradTransformInfo& info, const Tensor* weights,
                                  Tensor* destination);
bool int8WinogradWeightsOverflow(const Tensor* weights, int unitY, int unitX,
                                 const Convolution2DCommon* common,
                                 const CoreInt8Functions* coreInt8);
// True when the input's quantised range may leave int8 in the source transform: outside
// [-32, 31] for square tiles, [-64, 63] for tiles along one axis. True without a range.
bool int8WinogradInputOutOfRange(const Tensor* input, int alphaY, int alphaX);

}  // namespace Tavro
