#pragma once

// The shared weights of an int8 convolution: int8 weights with their per-channel sums, int32 bias
// and float requantisation scales, the clamp and the zero points they were made for. Built once
// per operator while the session is prepared and shared by the execution and its clones; the
// first resize may rescale it once for the tensors' actual quantisation.
//
// Everything here comes from a downloaded model: lengths, scales and zero points are checked
// before anything is read, and a resource that cannot be built is empty.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

struct ConvolutionInt8Resource {
  std::vector<int32_t> kernelSums;  // per output channel, the sum of its weights
  std::shared_ptr<Tensor> weight;   // int8; replaced by an execution's packed form
  std::shared_ptr<Tensor> bias;     // int32, output channels rounded up to the block
  std::shared_ptr<Tensor> scale;    // float, the same length
  bool reluFused = false;
  int32_t activationBits = 8;
  int32_t inputZeroPoint = 0;
  int32_t outputZeroPoint = 0;
  int8_t clampMin = -128;
  int8_t clampMax = 127;
  Backend* backend = nullptr;
  float inputScale = 0.0f;  // the scales bias and scale were made for
  float outputScale = 0.0f;
  std::once_flag scaleOnce;

  int32_t outputCount = 0;
  int32_t inputCount = 0;  // input channels per output channel that the weights hold
  int32_t kernelX = 1;
  int32_t kernelY = 1;

  ConvolutionInt8Resource() = default;
  ConvolutionInt8Resource(const ConvolutionInt8Resource&) = delete;
  ConvolutionInt8Resource& operator=(const ConvolutionInt8Resource&) = delete;
  ~ConvolutionInt8Resource();

  // Rescales bias and scale once for the tensors' quantisation {scale, zero, min, max}. Later
  // calls return at once. False when the lists hold a value no int8 tensor can have (a scale
  // that is not finite, a zero point or clamp outside int8); the resource is then unchanged.
  static bool updateScales(ConvolutionInt8Resource* resource, const std::vector<float>& input,
                           const std::vector<float>& output);
};

// Gives a tensor's static memory back to its backend and drops it.
void releaseStaticTensor(Backend* backend, std::shared_ptr<Tensor>* tensor);

// The resource of an int8 convolution, or null after a message when the model's int8 tables are
// missing, shorter than the convolution's shape, hold scales that are zero or not finite, or the
// memory is not there. `depthwise` expects one kernel per output channel.
std::shared_ptr<ConvolutionInt8Resource> makeConvolutionInt8Resource(
    Backend* backend, const Convolution2D* parameters, std::vector<float> inputQuant,
    std::vector<float> outputQuant, bool depthwise = false);

// Whether {scale, zero, min, max} describes an int8 tensor: a finite scale and values in int8.
bool isUsableInt8Quant(const std::vector<float>& quant);

}  // namespace Tavro
