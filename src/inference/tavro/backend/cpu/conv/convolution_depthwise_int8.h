#pragma once

// The int8 depthwise convolution: every channel convolved with its own kernel over signed 8-bit
// data. Each channel block of the input is first copied into a plane filled with the input zero
// point and padded on every side, so that the row kernel never clips its window; requantisation
// happens inside that kernel.
//
// Made and resized while the session is prepared; onExecute splits the channel blocks of every
// image over the runtime's threads, each with a padded plane of its own.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_int8_resource.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"

namespace Tavro {

class ConvolutionDepthwiseInt8 final : public CPUConvolution {
 public:
  // Packs the resource's weights [channel][ky][kx] into [block][tap][lane] in its place.
  ConvolutionDepthwiseInt8(Backend* backend, const Convolution2DCommon* common,
                           std::shared_ptr<ConvolutionInt8Resource> resource);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

 private:
  ConvolutionDepthwiseInt8(Backend* backend, const Convolution2DCommon* common,
                           std::shared_ptr<ConvolutionInt8Resource> resource, bool shared);

  int32_t mTasks = 1;
  std::shared_ptr<ConvolutionInt8Resource> mResource;
  std::shared_ptr<Tensor> mPaddedInput;
  int32_t mPaddedWidth = 0;
  int32_t mPaddedHeight = 0;
  int32_t mStrideX = 1, mStrideY = 1, mDilateX = 1, mDilateY = 1, mKernelX = 1, mKernelY = 1;
};

// The execution of an int8 depthwise convolution op, or null when its int8 tables cannot be used.
std::unique_ptr<Execution> createDepthwiseConvInt8(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs,
                                                   const Op* op, Backend* backend);

}  // namespace Tavro
