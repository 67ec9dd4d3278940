#pragma once

// The 8-bit operators of the CPU backend besides the convolutions: conversions between float and
// int8 (FloatToInt8, Int8ToFloat, Dequantize), int8 addition with per-channel scales
// (EltwiseInt8), int8 and unsigned 8-bit pooling, and the fixed-point operators of converted
// unsigned 8-bit models (QuantizedAdd, QuantizedSoftmax, QuantizedLogistic).
//
// Scales and zero points come from a downloaded model: an execution refuses at resize those that
// would make its arithmetic undefined or read past its tables. Each run uses the backend's
// threads where the operator splits its work and keeps no state between runs.

#include <vector>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

// NHWC int8 pooling of every image over a window of the given geometry; the mean rounds halves
// away from zero and an empty window gives 0.
void poolingMaxNHWCInt8(const Tensor* source, Tensor* destination, int strideWidth,
                        int strideHeight, int kernelWidth, int kernelHeight, int padWidth,
                        int padHeight);
void poolingAvgNHWCInt8(const Tensor* source, Tensor* destination, int strideWidth,
                        int strideHeight, int kernelWidth, int kernelHeight, int padWidth,
                        int padHeight);

// uint8 mean pooling over blocks of 4 channels; dims are {batch, height, width, channels}.
void quantizedAvgPoolUint8(const uint8_t* source, const std::vector<int32_t>& inputDims,
                           int strideWidth, int strideHeight, int padWidth, int padHeight,
                           int kernelWidth, int kernelHeight, int activationMin, int activationMax,
                           uint8_t* destination, const std::vector<int32_t>& outputDims);

void registerInt8Creators();

}  // namespace Tavro
