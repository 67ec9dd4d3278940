#pragma once

// The general float convolution: any kernel, stride, dilation and padding. Each thread gathers a
// tile of eP output pixels into its own column buffer (im2col) and multiplies it with weights
// packed once for the packed matrix product; bias and the activation clamp are applied inside the
// product. ConvolutionTiledExecution owns the packed weights, ConvolutionTiledMultiInputExecution
// packs weights that arrive as inputs 1 and 2 at every run, and ConvolutionTiledKernel is the
// plan both run.
//
// Activations are C4: channel blocks of 4, the batch inside each block.

#include <functional>
#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/core/buffer_allocator.h"

namespace Tavro {

struct CoreFunctions;

class ConvolutionTiledKernel : public CPUConvolution {
 public:
  ConvolutionTiledKernel(const Convolution2DCommon* common, Backend* backend);
  ~ConvolutionTiledKernel() override;

  // inputs {input, packed weights, bias (optional)}. 1 when scratch memory is not obtainable.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  static void queryPackMode(int* eP, int* lP, int* hP, const CoreFunctions* core);
  int threadCount() const { return mThreadCount; }
  // Whether the plan runs a single output channel from its input's channel planes.
  bool runsOnChannelPlanes() const { return mOnChannelPlanes; }

 private:
  std::unique_ptr<Tensor> mGatherTensor;
  BufferAllocator::ChunkRef mEntries;
  int mThreadCount = 0;
  int mTileCount = 0;
  // The runs of output channel blocks each tile is cut into (1: whole tiles).
  int mBlockRuns = 1;
  bool mOnChannelPlanes = false;
  std::function<void(int seat, int tile)> mTileFunction;
  // The weights of an input of one channel block read in place (empty for a gathered input), of
  // mPairDepth values of k for mPairBlocks output blocks.
  std::vector<float> mPairWeights;
  size_t mPairDepth = 0, mPairBlocks = 0;
};

class ConvolutionTiledExecution : public Execution {
 public:
  // weights [oc][ic][ky][kx]; biasCount is oc.
  ConvolutionTiledExecution(const Convolution2DCommon* common, Backend* backend,
                            const float* weights, int weightCount, const float* bias,
                            int biasCount);
  // A clone that shares the packed weights of ic inputs and oc outputs.
  ConvolutionTiledExecution(std::shared_ptr<CPUConvolution::Resource> resource,
                            const Convolution2DCommon* common, Backend* backend, int ic, int oc);

  // 10 when the channels differ from those of the packed weights.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

  // For every output channel, its ic x kernelSize block becomes kernelSize x ic; then the
  // storage format of the table when it is narrower than 4 bytes.
  static void reorderWeights(const float* source, float* destination, int inputCount,
                             int outputCount, int kernelSize, const CoreFunctions* core);

  const ConvolutionTiledKernel* kernel() const { return mKernel.get(); }

 private:
  std::shared_ptr<CPUConvolution::Resource> mResource;
  std::shared_ptr<ConvolutionTiledKernel> mKernel;
  std::vector<Tensor*> mKernelInputs;
  int mIc = 0;  // of the packed weights
  int mOc = 0;
};

class ConvolutionTiledMultiInputExecution : public Execution {
 public:
  ConvolutionTiledMultiInputExecution(const Convolution2DCommon* common, Backend* backend);

  // inputs {input, weights [oc][ic][ky][kx], bias (optional)}. 10 when the weights do not fit the
  // kernel and the channels.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  const Convolution2DCommon* mCommon;
  std::shared_ptr<Tensor> mPackedWeight;
  std::shared_ptr<Tensor> mScratch;
  std::shared_ptr<Tensor> mOwnBias;
  std::shared_ptr<ConvolutionTiledKernel> mKernel;
  std::vector<Tensor*> mKernelInputs;
};

}  // namespace Tavro
