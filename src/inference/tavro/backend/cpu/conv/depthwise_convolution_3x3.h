#pragma once

// The 3x3 stride-1 depthwise convolution on transformed weights: two neighbouring outputs at a
// time through F(2, 3). Every input row is transformed once per plane into a rolling cache of
// three transformed rows, which up to three output rows then share.
//
// Created and resized on the preparing thread; a run splits the planes' row bands over the
// parallel loop, each task with its own slice of the cache; a band starts its cache afresh.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"

namespace Tavro {

class DepthwiseConvolution3x3 : public CPUConvolution, public DepthwiseRowSource {
 public:
  // The weights [channel][3][3] and bias have been checked against the parameters.
  DepthwiseConvolution3x3(const Convolution2DCommon* common, Backend* backend, const float* weights,
                          int weightCount, const float* bias, int biasCount);
  DepthwiseConvolution3x3(std::shared_ptr<Resource> resource, const Convolution2DCommon* common,
                          Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

  bool runsRows() const override { return mBatch == 1; }
  size_t rowScratchFloats() const override;
  void runRows(const float* source, float* dst, int block, int firstRow, int endRow,
               float* scratch) const override;
  void rowsSeen(int firstRow, int endRow, int* from, int* end) const override;
  void runHeldRows(const float* held, int heldFrom, float* dst, int block, int firstRow, int endRow,
                   float* scratch) const override;

 private:
  // Output rows [firstRow, endRow) of one plane, through the task's `cache`; `src` holds the
  // plane's input rows from row `srcFrom` on, `dst` its output rows from row `dstFrom` on.
  void runPlane(const float* src, float* dst, const float* weight, const float* bias, float* cache,
                int firstRow, int endRow, int dstFrom = 0, int srcFrom = 0) const;

  std::shared_ptr<Resource> mResource;  // weight: [block][kernel row][4 values][4 lanes]
  std::unique_ptr<Tensor> mCache;
  int mLeftUnits = 0;
  int mRightStart = 0;
  int mThreads = 1;
  DepthwiseRowBands mBands;
  int mIw = 0, mIh = 0, mOw = 0, mOh = 0, mBatch = 1, mBlocks = 0;
  float mPost[4] = {1.0f, 1.0f, 0.0f, 0.0f};
};

}  // namespace Tavro
