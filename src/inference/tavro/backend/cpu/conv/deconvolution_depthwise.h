#pragma once

// The depthwise deconvolution (op type DeconvolutionDepthwise): every input pixel, times its
// channel's kernel, is added into the output around the pixel's position times the stride. The
// input plane splits into a border, whose footprints are clipped against the output, and a centre
// whose footprints never are; the centre rows go through the line kernel. Weights come from the
// model ([channel][kernelY][kernelX]) or arrive as inputs 1 and 2.
//
// Created and resized on the preparing thread; a run splits the planes over the parallel loop.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/deconvolution.h"

namespace Tavro {

class DepthwiseDeconvolutionCore : public DeconvolutionBase {
 public:
  DepthwiseDeconvolutionCore(const Tensor* input, const Op* op, Backend* backend);

  // inputs {input, weight [blocks][kh][kw][4], bias [blocks][4]}.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  DepthwisePlaneTasks mTasks;
};

// Weights packed as [blocks][kernelY][kernelX][4] for the plane tasks.
class DepthwiseDeconvolution : public DeconvolutionWithPackedWeight {
 public:
  // The op's weight and bias lists have been checked against its parameters and input.
  DepthwiseDeconvolution(const Tensor* input, const Op* op, Backend* backend);
};

// Weights and the optional bias arrive as inputs 1 and 2 and are packed at every run.
class DepthwiseDeconvolutionMultiInput : public DepthwiseDeconvolutionCore {
 public:
  DepthwiseDeconvolutionMultiInput(const Tensor* input, const Op* op, Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  DepthwiseInputWeights mWeights;
};

// An execution for op type DeconvolutionDepthwise, or null when the op does not fit its tensors:
// missing parameters, a kernel, stride or dilation below 1, output channels other than the
// input's, or weight and bias lists of another length than the channels and kernel ask for.
std::unique_ptr<Execution> createDeconvolutionDepthwise(const std::vector<Tensor*>& inputs,
                                                        const std::vector<Tensor*>& outputs,
                                                        const Op* op, Backend* backend);

// Registers the creator for op type DeconvolutionDepthwise; once, from the CPU registration.
bool registerDeconvolutionDepthwiseCreator();

}  // namespace Tavro
