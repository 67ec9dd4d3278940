#pragma once

// The float deconvolution (op type Deconvolution, a transposed convolution) and the bases every
// deconvolution execution shares. The general execution computes, for every input pixel, the
// products of its channels with every kernel tap and output channel in one planned matrix
// product, then scatters the products into the output picture, adds the bias and clamps. The
// creator gives strided deconvolutions with large kernels to the execution split by stride phase.
//
// Created and resized on the preparing thread; a run uses the parallel loop. Weights are
// [inputChannels][outputCount][kernelY][kernelX] in the model.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/strassen_matrix_multiplier.h"

namespace Tavro {

class DeconvolutionBase : public CPUConvolution {
 public:
  DeconvolutionBase(const Tensor* input, const Op* op, Backend* backend);

  // The transposed padding for the current shapes.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;

 protected:
  int mInputChannels = 0;
  std::vector<float> mPostParameters;
};

// Adds the bias tensor: 4 x ceil(outputCount / 4) floats in static memory, spare entries 0.
class DeconvolutionWithBias : public DeconvolutionBase {
 public:
  DeconvolutionWithBias(const Tensor* input, const Op* op, Backend* backend);
  ~DeconvolutionWithBias() override;

 protected:
  std::shared_ptr<Tensor> mBias;
};

// The column-to-image step: one product of the input with the packed weights into a column
// buffer [kernel tap x output block][pixel][4], then a scatter of every tap into the output.
class DeconvolutionGemmCol2Im : public DeconvolutionBase {
 public:
  DeconvolutionGemmCol2Im(const Tensor* input, const Op* op, Backend* backend);

  // inputs {input, packed weight, bias}; 10 when the bias does not fit the output channels.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // The Strassen levels of the last resize's product (for tests and tracing).
  int plannedLevels() const { return mMultiplier ? mMultiplier->plannedLevels() : 0; }
  // Whether the last resize's product runs straight on the C4 input (a short reduction at a level
  // with the few-channel kernel) rather than through the planned product; the bits are the same.
  bool productRunsDirect() const { return mDirect.has_value(); }

 private:
  // The product read straight from the C4 input by the level's few-channel kernel, each column
  // value its packed product's chain of products in increasing input channel: `l` values a pixel
  // at `offsets`, the weights two blocks side by side (interleaveBlockPairs).
  struct Direct {
    FewChannelConvolution kernel = nullptr;
    std::vector<int32_t> offsets;
    std::vector<float> pairs;
    size_t l = 0, blocks = 0, positions = 0;
    float* column = nullptr;
  };
  std::unique_ptr<StrassenMatrixMultiplier::PlannerScratch> mScratch;
  std::shared_ptr<StrassenMatrixMultiplier> mMultiplier;
  std::optional<Direct> mDirect;
  // Scatters items [first, end) of the column buffer into the output: blocks of 4 output
  // channels, or bands of output rows of them; each item stands alone.
  std::function<void(float* output, size_t first, size_t end)> mScatter;
  size_t mScatterItems = 0;
  size_t mScatterElements = 0;  // values read and written by the whole scatter
  int mThreads = 1;
};

// A deconvolution whose model weights are packed once, into static memory, for an inner execution
// that takes {input, packed weight, bias} as its inputs. The subclass's constructor packs mWeight
// and creates mInner; a resize or run hands the current input through with both.
class DeconvolutionWithPackedWeight : public DeconvolutionWithBias {
 public:
  using DeconvolutionWithBias::DeconvolutionWithBias;
  ~DeconvolutionWithPackedWeight() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // The execution that runs on the packed weights (for tests and tracing).
  const Execution* inner() const { return mInner.get(); }

 protected:
  std::shared_ptr<Tensor> mWeight;
  std::unique_ptr<Execution> mInner;

 private:
  std::vector<Tensor*> mInnerInputs;
};

// Weights packed as [kernelSize x ocBlocks][inputChannels][4] for the column-to-image step.
class FloatDeconvolution : public DeconvolutionWithPackedWeight {
 public:
  // The op's weight and bias lists have been checked against its parameters and input.
  FloatDeconvolution(const Tensor* input, const Op* op, Backend* backend);
};

// True when the strided execution serves this op on this backend.
bool deconvolutionUsesStrides(const Convolution2DCommon* common, const Backend* backend);

// An execution for op type Deconvolution, or null when the op does not fit its tensors: missing
// parameters; a kernel, stride, dilation or group below 1; a group other than 1; channel counts
// that the group does not divide; weight or bias lists of another length than the parameters and
// the input's channels ask for.
std::unique_ptr<Execution> createDeconvolution(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs, const Op* op,
                                               Backend* backend);

// Registers the creator for op type Deconvolution; once, from the CPU registration.
bool registerDeconvolutionCreator();

}  // namespace Tavro
