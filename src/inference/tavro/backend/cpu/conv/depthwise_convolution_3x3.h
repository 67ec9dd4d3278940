#pragma once

// The 3x3 stride-1 depthwise convolution on transformed weights: two neighbouring outputs at a
// time through F(2, 3). Every input row is transformed once per plane into a rolling cache of
// three transformed rows, which up to three output rows then share. Planes of finite weights with
// a border of one pixel go instead to the kernel of whole planes (runSmallPlanes) where the level
// takes their width: at AVX-512 any width, in strips of registers.
//
// Created and resized on the preparing thread; a run splits the planes' row bands over the
// parallel loop, each task with its own slice of the cache; a band starts its cache afresh.

#include <memory>
#include <optional>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"

namespace Tavro {

class DepthwiseConvolution3x3 : public CPUConvolution, public DepthwiseRowSource {
 public:
  // The weights [channel][3][3] and bias have been checked against the parameters.
  DepthwiseConvolution3x3(const Convolution2DCommon* common, Backend* backend, const float* weights,
                          int weightCount, const float* bias, int biasCount);
  // The weights as the model gave them, packed [block][3][3][4], for the kernel of whole small
  // planes, and which blocks' are all finite.
  struct PlainWeights {
    std::vector<float> weight;
    std::vector<uint8_t> finite;
  };
  DepthwiseConvolution3x3(std::shared_ptr<Resource> resource,
                          std::shared_ptr<const PlainWeights> plain,
                          const Convolution2DCommon* common, Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;
  // A hard-swish alone (DepthwiseActivation), or a residual sum (its addend input 1, laid out as
  // the output) with the activation after it, which each band of rows takes as its task finishes
  // it. A convolution with a sum neither takes its producer nor runs rows for another step.
  bool onFuseSum(const FusedSum* sum) override;
  // Takes over a 1x1 product whose output is this convolution's input, over a small plane
  // (kWholePlanePixels) of a single image on several threads at the levels with fused
  // multiply-add, where the product runs straight on the C4 input over its reduction with the
  // bits of its plan (PointwiseConvolutionExecution::planBands): each task then computes the
  // expanded planes of a group of channel blocks into scratch of its seat that stays in the
  // cache, and convolves them there, so that no processor reads what another expanded. Every
  // value keeps its bits.
  bool onFuseProducer(const std::shared_ptr<Execution>& producer,
                      const std::vector<Tensor*>& producerInputs) override;

  // Not once it has taken its own producer over, nor with a sum.
  bool runsRows() const override { return !mFused && !mSum && mBatch == 1; }
  size_t rowScratchFloats() const override;
  void runRows(const float* source, float* dst, int block, int firstRow, int endRow,
               float* scratch) const override;
  void rowsSeen(int firstRow, int endRow, int* from, int* end) const override;
  void runHeldRows(const float* held, int heldFrom, float* dst, int block, int firstRow, int endRow,
                   float* scratch) const override;

 private:
  // Output rows [firstRow, endRow) of one plane, through the task's `cache`; `src` holds the
  // plane's input rows from row `srcFrom` on, `dst` its output rows from row `dstFrom` on, and
  // `addend` the sum's addend laid out as `dst` (with a sum).
  void runPlane(const float* src, float* dst, int block, float* cache, int firstRow, int endRow,
                int dstFrom = 0, int srcFrom = 0, const float* addend = nullptr) const;
  // Output rows [firstRow, endRow) of `planes` neighbouring planes from block `block` on, whose
  // weights are finite, through the kernel of whole small planes (CoreFunctions::
  // convDepthwisePlanes), which takes the border in registers, where the planes are no wider than
  // it takes; then bias, clamp, and the sum or activation. Several planes take whole planes.
  // Arguments as runPlane's.
  void runSmallPlanes(const float* src, float* dst, int block, int planes, int firstRow, int endRow,
                      int dstFrom, int srcFrom, const float* addend) const;
  // The tail every output row takes: the sum, or the activation.
  void finishRows(float* rows, const float* addend, size_t pixels) const;

  // The largest output plane, in pixels, whose producer is taken, and the scratch a seat's
  // expanded planes may take, in bytes (as CPUConvolutionDepthwise's).
  static constexpr int64_t kWholePlanePixels = 196;
  static constexpr size_t kGroupBytes = 384 << 10;
  // The fused producer and its plan; none without one.
  struct Fused {
    std::shared_ptr<PointwiseConvolutionExecution> producer;
    Tensor* input = nullptr;  // the producer's
    int groupBlocks = 0;      // channel blocks a task
    int groups = 0;
    size_t planeFloats = 0;  // of a block's expanded plane
    size_t cacheOffset = 0;  // of a seat's row cache in its scratch
    size_t seatFloats = 0;   // of a seat's scratch, on cache lines of its own
    int seats = 1;
    std::vector<float> scratch;
  };
  std::optional<Fused> mFused;
  void runFused(const float* source, float* destination);

  std::shared_ptr<Resource> mResource;  // weight: [block][kernel row][4 values][4 lanes]
  std::shared_ptr<const PlainWeights> mPlain;
  bool mSmallPlanes = false;  // whether finite blocks take runSmallPlanes
  std::unique_ptr<Tensor> mCache;
  int mLeftUnits = 0;
  int mRightStart = 0;
  int mThreads = 1;
  DepthwiseRowBands mBands;
  int mIw = 0, mIh = 0, mOw = 0, mOh = 0, mBatch = 1, mBlocks = 0;
  float mPost[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  DepthwiseActivation mActivation;
  std::optional<FusedSum> mSum;  // a residual sum taken over
};

}  // namespace Tavro
