#pragma once

// The general int8 convolution: an int8 input in blocks of 4 channels, weights packed once into
// the blocks the int8 product reads, and output pixels taken two at a time through an im2col row
// per thread. It writes int8 requantised with per-channel scales, or, for the pieces of the int8
// Winograd convolution, float sums with the bias (which is then zero).
//
// Made and resized while the session is prepared; onExecute fans out over the runtime's threads,
// each owning one row of the column scratch and writing disjoint output pixels.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_int8_resource.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/compute/core_functions.h"

namespace Tavro {

class ConvolutionInt8TiledBase : public CPUConvolution {
 public:
  ConvolutionInt8TiledBase(const Convolution2DCommon* common, Backend* backend,
                           std::shared_ptr<ConvolutionInt8Resource> resource, bool int8Output);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  virtual void queryPackMode(int32_t* ocUnit, int32_t* depthUnit, int32_t* pixelUnit,
                             const CoreInt8Functions* core) const = 0;

  const std::shared_ptr<ConvolutionInt8Resource>& resource() const { return mResource; }
  // The value that stands for a pixel outside the input in float-output mode; the owner's input
  // zero point, for which its bias is corrected.
  void setFillValue(int32_t value) { mFillValue = value; }

 protected:
  Int8Im2ColParameters mIm2ColParamter;
  int32_t mTileCount = 0;
  int32_t mThreadCount = 1;
  std::shared_ptr<Tensor> mColumns;
  bool mInt8Output;
  int32_t mFillValue = 0;
  std::shared_ptr<ConvolutionInt8Resource> mResource;
};

class ConvolutionInt8TiledExecution final : public ConvolutionInt8TiledBase {
 public:
  // Int8 output; packs the resource's weights in place of its model-order ones.
  ConvolutionInt8TiledExecution(Backend* backend, const Convolution2D* parameters,
                                std::shared_ptr<ConvolutionInt8Resource> resource);
  // Float output with a private resource over int8 weights {oc, ic, ky, kx}.
  ConvolutionInt8TiledExecution(Backend* backend, const Convolution2DCommon* common,
                                const Tensor* weight, bool fastKernel);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;
  void queryPackMode(int32_t* ocUnit, int32_t* depthUnit, int32_t* pixelUnit,
                     const CoreInt8Functions* core) const override;

  // Replaces the common table (a piece's pads change before each resize); it must outlive this.
  void setCommon(const Convolution2DCommon* common) { mCommon = common; }

 private:
  ConvolutionInt8TiledExecution(Backend* backend, const Convolution2DCommon* common,
                                std::shared_ptr<ConvolutionInt8Resource> resource, bool int8Output,
                                Int8Gemm gemm);

  Int8Gemm mGemmKernel = nullptr;
};

// Packs int8 weights w[oz][sz][ky * kx] into {ceil(oc / 4), depthGroupCount, 4, 16} in static
// memory of the backend; null, after "Memory not enough", when there is none.
std::shared_ptr<Tensor> packInt8Weights(Backend* backend, const int8_t* weights, int oc, int ic,
                                        int kernelSize);

}  // namespace Tavro
