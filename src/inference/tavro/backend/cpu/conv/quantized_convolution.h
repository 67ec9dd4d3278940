#pragma once

// The convolutions of converted unsigned 8-bit models (real value = scale x (q - zeroPoint)):
// QuantizedConvolution shifts inputs and weights into signed bytes and multiplies 16 values at a
// time for two pixels, with the zero points folded into a per-channel bias and a per-pixel
// correction; QuantizedDepthwiseConvolution widens both to 16 bits and convolves each channel
// with its own kernel. Both bring their 32-bit sums back to output units with a Q31 multiplier
// and shifts, add the output zero point and clamp to the fused activation's range.
//
// Every length, zero point and scale of the op comes from a downloaded model; the creators
// check them and build no execution for a table that does not describe the convolution. Made and
// resized while the session is prepared; each run fans out per image over the runtime's threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/tavro/compute/fixed_point.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

struct QuantizedConvolutionParams {
  int32_t padX, padY, dilateX, dilateY, strideX, strideY, kernelX, kernelY;
  int32_t inputChannelBlocks, depthGroupCount;
  int32_t inputWidth, inputHeight, outputWidth, outputHeight;
};

struct QuantizedConvolutionOutputParams {
  int32_t multiplier, leftShift, rightShift;
  int32_t activationMin, activationMax;
  int32_t outputOffset, filterOffset, inputOffset, offsetProduct;
};

// [min, max] of a fused activation (0 none, 1 ReLU, 2 ReLU1, 3 ReLU6) in output units.
std::pair<int32_t, int32_t> quantizedActivationRange(int activation, int32_t zeroPoint,
                                                     float scale);
// The multiplier of inputScale x filterScale / outputScale, the product taken in float.
FixedPointMultiplier quantizedOutputMultiplier(float inputScale, float filterScale,
                                               float outputScale);

class QuantizedConvolution final : public Execution {
 public:
  QuantizedConvolution(Backend* backend, const Op* op);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // Whether the op's table describes a convolution this execution can run.
  static bool usable(const Op* op);

 private:
  Tensor mIm2Col{3};
  Tensor mProducts{3};
  Tensor mRowOffsets{2};
  std::vector<int8_t> mWeights;  // {ceil(oc / 4), depthGroupCount, 4, 16}
  std::vector<int32_t> mBias;
  int8_t mActivation = 0;
  int32_t mThreads = 1;
  const TfQuantizedConv2D* mParameters;
  int32_t mOutputCount = 0;
  int32_t mInputCount = 0;
  QuantizedConvolutionOutputParams mOutput{};
  QuantizedConvolutionParams mConvolution{};
};

struct QuantizedDepthwiseParams {
  uint64_t kernelX, kernelY;
  uint64_t weightRowStep, dilationXStep, dilationYStep, sourceXStep;  // bytes
  int32_t multiplier, leftShift, rightShift;
  int32_t outputOffset, activationMin, activationMax;
};

class QuantizedDepthwiseConvolution final : public Execution {
 public:
  QuantizedDepthwiseConvolution(Backend* backend, const Op* op);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  static bool usable(const Op* op);

 private:
  // One output pixel: the window [kyStart, kyEnd) x [kxStart, kxEnd) of `source` (the pixel's
  // origin in the widened block), 4 lanes.
  void unit(uint8_t* dst, const int16_t* source, const int16_t* weight, const int32_t* bias,
            int kyStart, int kyEnd, int kxStart, int kxEnd) const;

  int32_t mStrideY = 1, mStrideX = 1;
  int32_t mDilationX = 1, mDilationY = 1;
  int32_t mPadY = 0, mPadX = 0;
  int32_t mLeft = 0, mTop = 0, mRight = 0, mBottom = 0;
  int32_t mOutputRowBytes = 0;
  int32_t mInputRowStep = 0;
  int32_t mWeightBlockStep = 0;
  int32_t mInputZeroPoint = 0;
  int8_t mActivation = 0;
  const TfQuantizedConv2D* mParameters;
  std::vector<int16_t> mWeight;
  std::vector<int32_t> mBias;
  Tensor mScratch{4};
  int32_t mOutputCount = 0;
  int32_t mThreads = 1;
  QuantizedDepthwiseParams mKernel{};
};

}  // namespace Tavro
