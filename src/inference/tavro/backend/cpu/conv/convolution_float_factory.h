#pragma once

// The creator of float convolutions (op type Convolution). It finds the weights (the model's
// float list, quantised weights decoded at load, or weights given as inputs at run time), splits
// a grouped convolution into one execution per group and picks one algorithm for each: the 1x1
// product, Winograd, or the tiled im2col convolution.
//
// Runs while a session is prepared, on the preparing thread.

#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

// Registers the creator for op type Convolution; once, from the CPU registration.
bool registerConvolutionCreator();

// An execution for a float convolution, or null when the op cannot be built: missing or
// inconsistent weights, bias, kernel, output count or group.
std::unique_ptr<Execution> createFloatConvolution(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs, const Op* op,
                                                  Backend* backend);

// The execution of one group; only the extents of input and output are read. The counts have
// been checked against the parameters.
std::unique_ptr<Execution> createFloatConvolutionUnit(const Tensor* input, const Tensor* output,
                                                      Backend* backend,
                                                      const Convolution2D* parameters,
                                                      const float* weights, int weightCount,
                                                      const float* bias, int biasCount);

}  // namespace Tavro
