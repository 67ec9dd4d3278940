#pragma once

// The strided float deconvolution for kernels at least three times their stride. The kernel is
// split by stride phase: the taps of phase (py, px) form a sub-kernel whose products land on
// output positions spaced by the stride. The input is cut into 3 x 3 pixel tiles, up to 16 tiles
// a group; for each phase the products of input channels and sub-kernel taps are packed matrix
// products, tap by tap, or, for a square sub-kernel, through the transposed form of minimal
// filtering (a 3 x 3 tile to an alpha x alpha footprint, alpha = sub-kernel + 2). A group's
// footprints are summed in its thread's buffers and added into the output in the order of the
// groups, because the footprints of neighbouring tiles overlap: the values are those of one thread
// whatever the thread count.
//
// Created and resized on the preparing thread; in a run the session's threads claim the groups in
// order as they finish the last.

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/deconvolution.h"

namespace Tavro {

// destination[i][j] = sum over k < depth of M[k x rows + i] x source[k][j], for i < rows and
// j < columns; every element is a run of units x 4 floats. Zero coefficients are skipped.
void matrixLeftMultiplyC4(const float* source, const float* M, float* destination, int columns,
                          int rows, int depth, int units);
// destination[i][j] = sum over k < depth of source[i][k] x M[k x height + j], for i < height and
// j < width; source rows hold depth elements. Zero coefficients are skipped.
void matrixRightMultiplyC4(const float* source, const float* M, float* destination, int width,
                           int height, int depth, int units);

class DeconvolutionWithStride : public DeconvolutionWithBias {
 public:
  // The op's weight and bias lists have been checked against its parameters and input.
  DeconvolutionWithStride(const Tensor* input, const Op* op, Backend* backend);
  ~DeconvolutionWithStride() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  struct Unit {
    std::shared_ptr<Tensor> weight;  // [positions][ocBlocks][inputChannels][4]
    std::shared_ptr<Tensor> destination;
    std::shared_ptr<Tensor> transformDestination;
    int subKernelX = 1;
    int subKernelY = 1;
    int phaseX = 0;
    int phaseY = 0;
    std::shared_ptr<Tensor> sourceMatrix;  // Aᵀ, 3 x alpha
    std::shared_ptr<Tensor> outputMatrix;  // Bᵀ, alpha x alpha
    std::shared_ptr<Tensor> kernelMatrix;  // G, alpha x subKernel
    int alphaX = 0;
    int alphaY = 0;
    bool transformed = false;
  };

  const std::vector<Unit>& units() const { return mUnits; }

 private:
  // Group `group` in the buffers of seat `task`; adds it into the output once `committed` (the
  // groups added so far) reaches it, then counts it there.
  void runGroup(int task, int group, int totalTiles, int tilesX, int tilesY, const float* input,
                float* output, const std::vector<int>& alphas, std::atomic<int>& committed);

  std::shared_ptr<Tensor> mSourceBuffer;
  std::shared_ptr<Tensor> mPackBuffer;
  std::map<int, std::shared_ptr<Tensor>> mTransformBuffers;
  std::shared_ptr<Tensor> mFootprintBuffer;
  std::vector<Unit> mUnits;
  int mStrideX = 1;
  int mStrideY = 1;
  int mThreads = 1;
  int mIw = 0, mIh = 0, mOw = 0, mOh = 0, mBatch = 1;
  std::vector<float> mPost;
};

}  // namespace Tavro
