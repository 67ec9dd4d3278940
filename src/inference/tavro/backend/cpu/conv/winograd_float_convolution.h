#pragma once

// A float convolution with stride 1, dilation 1 and a square kernel of k >= 2 by Winograd
// minimal filtering: each output tile of unit x unit pixels comes from an input tile of alpha x
// alpha pixels (alpha = unit + k - 1) as alpha² independent products over the channels. Runs of
// eP tiles are transformed together, so that each product covers eP tiles at once.
//
// The products take the table's packed A operand, gathered from the transformed tiles: the fused
// transform that packs while transforming exists only for other panel widths than the table's
// own, so no tile depends on it.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {

class WinogradFloatConvolution : public CPUConvolution {
 public:
  // Square kernel of 2 or more, stride and dilation 1.
  static bool isApplicable(const Convolution2DCommon* common);
  // The output unit that pays most, or 0 when none beats the direct convolution.
  static int chooseUnit(const Convolution2DCommon* common, const Tensor* input,
                        const Tensor* output, int threadNumber, Backend* backend);

  // weights [oc][ic][k][k]; oc is the bias count.
  WinogradFloatConvolution(const Convolution2DCommon* common, const Tensor* input,
                           const Tensor* output, Backend* backend, const float* weights,
                           int weightCount, const float* bias, int biasCount, int unit);
  ~WinogradFloatConvolution() override;

  // 10 when the channels differ from those of the transformed weights; 1 without work memory.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

  int unit() const { return mUnit; }
  int alpha() const { return mAlpha; }

 private:
  WinogradFloatConvolution(const WinogradFloatConvolution& source,
                           const Convolution2DCommon* common, Backend* backend);
  void makeWorkTensors();
  // Column tiles first .. end - 1 of eP tiles each, in the work buffers of `seat`.
  void runColumnTiles(int first, int end, int seat, const Tensor* input, Tensor* output) const;

  std::shared_ptr<Resource> mResource;
  std::shared_ptr<Tensor> mA;
  std::shared_ptr<Tensor> mB;
  std::shared_ptr<Tensor> mTileBuffer;
  std::shared_ptr<Tensor> mTransformBuffer;
  std::shared_ptr<Tensor> mOperandBuffer;
  // Lines i = 0 .. count - 1 of a tile: line i from `base + i lineStep`, its vectors
  // `vectorStride` floats apart.
  template <typename Pointer>
  struct LineSet {
    Pointer base;
    size_t lineStep;
    size_t vectorStride;
  };
  using Lines = LineSet<const float*>;
  using TargetLines = LineSet<float*>;
  // Transforms `count` lines from `from` into `to`, two at a time where `two` is given.
  static void transformLines(WinogradTransform one, WinogradPairTransform two, Lines from,
                             TargetLines to, int count);

  WinogradTransform mSourceTransform = nullptr;
  WinogradTransform mDestTransform = nullptr;
  WinogradTransformPack mSourcePackTransform = nullptr;  // none for the table's panel width
  // The same transforms two lines at a time, of this processor's level.
  WinogradPairTransform mSourcePair = nullptr;
  WinogradPairTransform mDestPair = nullptr;
  std::vector<float> mPostParameters;
  int mUnit = 0;
  int mAlpha = 0;
  int mKernel = 0;
  int mThreads = 1;
  int mIc = 0;
  int mOc = 0;
};

}  // namespace Tavro
