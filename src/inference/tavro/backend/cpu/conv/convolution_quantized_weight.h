#pragma once

// A float convolution whose weights the model keeps as int8 with one float multiplier (alpha)
// per output channel. Each image of the input is quantised to int8 with the scale of the weight
// table, convolved with the int8 im2col and product kernels, and brought back to float as
// sum x alpha + bias, then clamped by the fused activation.
//
// Activations are C4 with the batch inside each channel block, as for the other convolutions.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {

class ConvolutionQuantizedWeightExecution : public CPUConvolution {
 public:
  // holder: int8 weights [oc][ic][ky][kx] and oc alphas; biasCount is oc.
  ConvolutionQuantizedWeightExecution(const Convolution2DCommon* common, Backend* backend,
                                      const ConvolutionCommon::DecodedWeights* holder,
                                      const float* bias, int biasCount);
  ~ConvolutionQuantizedWeightExecution() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  std::shared_ptr<Tensor> mWeight;
  std::shared_ptr<Tensor> mZeroBias;
  AlignedStorage<float> mAlpha;
  AlignedStorage<float> mHalfBias;
  const QuantizedWeights* mQuantTable;
  std::unique_ptr<Tensor> mInputInt8;
  std::unique_ptr<Tensor> mColumns;
  Int8Im2ColParameters mIm2Col;
  float mClampMin = 0.0f;
  float mClampMax = 0.0f;
  float mInputScale = 0.0f;
  std::vector<float> mPostParameters;
  int mIc = 0;
  int mOc = 0;
  int mDepthGroupCount = 0;
};

// One execution, or one per group under a grouped execution; null when the int8 weights, alphas
// or bias do not fit the parameters.
std::unique_ptr<Execution> createQuantizedWeightConvolution(
    const Tensor* input, const Tensor* output, const Op* op, Backend* backend,
    const std::shared_ptr<ConvolutionCommon::DecodedWeights>& holder);

}  // namespace Tavro
