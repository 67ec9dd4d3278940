/*
 * Computes int8 convolutions tile by tile: im2col gathers the input pixels under a few output
 * positions into a column buffer, and the gemm kernel multiplies them with the packed weights. The
 * base class checks shapes, rescales the shared resource and fills the im2col parameters; the
 * execution adds the column buffer, one row per thread. Weights are packed once, in a constructor,
 * and clones reuse them. The block sizes come from the backend's int8 functions, and packing,
 * resize and execution must agree on them.
 */
#include "inference/tavro/backend/cpu/conv/convolution_int8_tiled.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

const CoreInt8Functions* int8Core(Backend* backend) {
  return static_cast<CPUBackend*>(backend)->int8Functions();
}

// The fast kernel is used only if the platform provides one; otherwise the request quietly falls
// back to the general kernel.
Int8Gemm chooseGemm(Backend* backend, bool fast) {
  const CoreInt8Functions* core = int8Core(backend);
  if (fast && core->int8GemmKernelFast != nullptr) return core->int8GemmKernelFast;
  return core->int8GemmKernel;
}

bool fastMethod(const Convolution2D* parameters) {
  return parameters != nullptr && parameters->int8Params() != nullptr &&
         parameters->int8Params()->extraByte4() == 1;
}

}  // namespace

// Reorders plain [output][input][kernel position] weights into blocks of ocUnit rows with
// depthUnit bytes each. With units 4 and 16, 6 inputs and 9 kernel positions, each position takes
// 2 channel blocks, 18 in all, and 4 fit in a row, so there are 5 depth groups. The caller owns
// the static memory of the result.
std::shared_ptr<Tensor> packInt8Weights(Backend* backend, const int8_t* weights, int oc, int ic,
                                        int kernelSize) {
  int32_t ocUnit = 4, depthUnit = 16, pixelUnit = 2;
  int8Core(backend)->getInt8GemmUnits(&ocUnit, &depthUnit, &pixelUnit);
  const int blocksPerStep = depthUnit / ocUnit;
  const int icBlocks = upDiv(ic, ocUnit);
  const int depthGroups = upDiv(kernelSize * icBlocks, blocksPerStep);
  std::shared_ptr<Tensor> packed(
      Tensor::createWithShape({upDiv(oc, ocUnit), depthGroups, ocUnit, depthUnit},
                              ElementType::of<int8_t>(), Tensor::kChannelFirst));
  if (packed == nullptr || !backend->onAcquireBuffer(packed.get(), MemoryKind::Static)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
    return nullptr;
  }
  int8_t* dst = packed->host<int8_t>();
  // The loops write only real weights. The lanes that pad channels and depth have to be zero so
  // that they add nothing to a product.
  std::memset(dst, 0, static_cast<size_t>(packed->size()));
  const size_t blockBytes = static_cast<size_t>(ocUnit) * depthUnit;
  for (int k = 0; k < kernelSize; ++k) {
    for (int sz = 0; sz < ic; ++sz) {
      // For k = 3, sz = 5, oz = 6 in the example with 8 outputs or fewer, y is 7, which is depth
      // group 1, step 3. The block is 1 * 5 + 1 = 6, and the weight lands at byte 6 * 64 + 2 * 16
      // + 4 * 3 + 1 = 429, read from (6 * 6 + 5) * 9 + 3 = 372.
      const int y = k * icBlocks + sz / ocUnit;
      for (int oz = 0; oz < oc; ++oz) {
        const size_t block = static_cast<size_t>(oz / ocUnit) * depthGroups + y / blocksPerStep;
        dst[block * blockBytes + static_cast<size_t>(oz % ocUnit) * depthUnit +
            ocUnit * (y % blocksPerStep) + sz % ocUnit] =
            weights[(static_cast<size_t>(oz) * ic + sz) * kernelSize + k];
      }
    }
  }
  return packed;
}

ConvolutionInt8TiledBase::ConvolutionInt8TiledBase(
    const Convolution2DCommon* common, Backend* backend,
    std::shared_ptr<ConvolutionInt8Resource> resource, bool int8Output)
    : CPUConvolution(common, backend), mInt8Output(int8Output), mResource(std::move(resource)) {}

ErrorCode ConvolutionInt8TiledBase::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  // Only int8 output requantises. A resource made from a runtime weight tensor has no scale table,
  // so it must not reach updateScales.
  if (mInt8Output) {
    if (!ConvolutionInt8Resource::updateScales(mResource.get(), TensorUtils::getQuantInfo(input),
                                               TensorUtils::getQuantInfo(output))) {
      return kInvalidValue;
    }
    // Padding pixels are filled with the input zero point because that is the int8 value for a
    // real 0. It is read after updateScales, which may have changed it.
    mFillValue = mResource->inputZeroPoint;
  }
  // The weights were packed for one channel count; anything else would read past them.
  if (input->channel() != mResource->inputCount || output->channel() != mResource->outputCount ||
      input->dimensions() < 4 || output->dimensions() < 4 || input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  CPUConvolution::onResize(inputs, outputs);
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  const int pack = core->pack;
  Int8Im2ColParameters& p = mIm2ColParamter;
  p.padX = mPadX;
  p.padY = mPadY;
  p.dilateX = mCommon->dilateX();
  p.dilateY = mCommon->dilateY();
  p.strideX = mCommon->strideX();
  p.strideY = mCommon->strideY();
  p.kernelX = mCommon->kernelX();
  p.kernelY = mCommon->kernelY();
  p.icDiv4 = upDiv(input->channel(), pack);
  p.iw = input->width();
  p.ih = input->height();
  p.ow = output->width();
  p.oh = output->height();
  // Steps from the tensor's strides, so that a view into a larger input addresses it right.
  p.srcZStep = pack * input->stride(1) * input->batch();
  p.srcYStep = pack * input->stride(2);
  p.packCUnit = pack;
  int32_t ocUnit = 4, depthUnit = 16, pixelUnit = 2;
  // Asked through queryPackMode, as in onExecute, so that the tile count fits the number of pixels
  // the kernel takes at a time.
  queryPackMode(&ocUnit, &depthUnit, &pixelUnit, int8Core(backend()));
  // Tiles cover one image, not the batch. A 5x3 output with 2 pixels per tile has 8 tiles, the
  // last with a single pixel.
  mTileCount = upDiv(p.ow * p.oh, pixelUnit);
  const int threads = static_cast<CPUBackend*>(backend())->threadNumber();
  // No more threads than tiles in one image, and at least one even for an empty plane, because
  // this number also sizes the column buffer.
  mThreadCount = std::clamp(threads, 1, std::max(1, mTileCount));
  return kNoError;
}

// Takes the plain weights out of the shared resource and puts the packed ones in their place. The
// resource must therefore arrive unpacked and can go through this constructor only once; clones
// use the one that leaves it alone.
ConvolutionInt8TiledExecution::ConvolutionInt8TiledExecution(
    Backend* backend, const Convolution2D* parameters,
    std::shared_ptr<ConvolutionInt8Resource> resource)
    : ConvolutionInt8TiledBase(parameters->common(), backend, std::move(resource), true) {
  mGemmKernel = chooseGemm(backend, fastMethod(parameters));
  ConvolutionInt8Resource& r = *mResource;
  std::shared_ptr<Tensor> original = std::move(r.weight);
  r.weight = packInt8Weights(backend, original->host<int8_t>(), r.outputCount, r.inputCount,
                             r.kernelX * r.kernelY);
  // The plain copy is needed until packing has finished, so both forms exist for a moment. If
  // packing failed, the resource is left without weights and the execution is invalid.
  releaseStaticTensor(r.backend, &original);
  mValid = r.weight != nullptr;
}

// For weights that come as a tensor of shape [outputs, inputs, kernelY, kernelX]. The output stays
// int32: the bias is all zero and no scale table is made. The weight tensor is only read and
// remains the caller's.
ConvolutionInt8TiledExecution::ConvolutionInt8TiledExecution(Backend* backend,
                                                             const Convolution2DCommon* common,
                                                             const Tensor* weight, bool fastKernel)
    : ConvolutionInt8TiledBase(common, backend, std::make_shared<ConvolutionInt8Resource>(),
                               false) {
  mGemmKernel = chooseGemm(backend, fastKernel);
  ConvolutionInt8Resource& r = *mResource;
  r.backend = backend;
  r.outputCount = weight->length(0);
  r.inputCount = weight->length(1);
  r.kernelY = weight->length(2);
  r.kernelX = weight->length(3);
  const int aligned = roundUp(r.outputCount, 4);
  r.bias.reset(Tensor::createWithShape({aligned}, ElementType::of<int32_t>()));
  const bool biasOk = backend->onAcquireBuffer(r.bias.get(), MemoryKind::Static);
  if (biasOk) std::memset(r.bias->buffer.host, 0, sizeof(int32_t) * aligned);
  r.weight = packInt8Weights(backend, weight->host<int8_t>(), r.outputCount, r.inputCount,
                             r.kernelX * r.kernelY);
  if (!biasOk) r.bias.reset();
  mValid = biasOk && r.weight != nullptr;
  if (!mValid) NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
}

// Used for clones: the resource already holds packed weights, so nothing is packed or allocated
// and the kernel choice is taken over.
ConvolutionInt8TiledExecution::ConvolutionInt8TiledExecution(
    Backend* backend, const Convolution2DCommon* common,
    std::shared_ptr<ConvolutionInt8Resource> resource, bool int8Output, Int8Gemm gemm)
    : ConvolutionInt8TiledBase(common, backend, std::move(resource), int8Output),
      mGemmKernel(gemm) {}

void ConvolutionInt8TiledExecution::queryPackMode(int32_t* ocUnit, int32_t* depthUnit,
                                                  int32_t* pixelUnit,
                                                  const CoreInt8Functions* core) const {
  core->getInt8GemmUnits(ocUnit, depthUnit, pixelUnit);
}

ErrorCode ConvolutionInt8TiledExecution::onResize(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs) {
  const ErrorCode code = ConvolutionInt8TiledBase::onResize(inputs, outputs);
  if (code != kNoError) return code;
  int32_t ocUnit = 4, depthUnit = 16, pixelUnit = 2;
  queryPackMode(&ocUnit, &depthUnit, &pixelUnit, int8Core(backend()));
  Int8Im2ColParameters& p = mIm2ColParamter;
  // Must equal the depth group count from packInt8Weights, since the kernel steps through columns
  // and weights together. For 6 channels and a 3x3 kernel it is 2 * 9 = 18 blocks, 4 per step, so
  // 5.
  p.depthGroupCount =
      upDiv(upDiv(inputs[0]->channel(), ocUnit) * p.kernelX * p.kernelY, depthUnit / ocUnit);
  // One row per thread, each with room for a full tile: 2 pixels of 16 * 5 bytes make 160 bytes in
  // the example.
  mColumns.reset(Tensor::createWithShape({mThreadCount, pixelUnit, depthUnit * p.depthGroupCount},
                                         ElementType::of<int8_t>()));
  if (!backend()->onAcquireBuffer(mColumns.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  // Released in the same resize that acquired it, though onExecute writes to it later. Nothing
  // kept in the buffer may be expected to survive from one execution to the next.
  backend()->onReleaseBuffer(mColumns.get(), MemoryKind::Dynamic);
  return kNoError;
}

ErrorCode ConvolutionInt8TiledExecution::onExecute(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const CoreInt8Functions* core = int8Core(backend());
  int32_t ocUnit = 4, depthUnit = 16, pixelUnit = 2;
  queryPackMode(&ocUnit, &depthUnit, &pixelUnit, core);
  const Int8Im2ColParameters& p = mIm2ColParamter;
  const Int8Im2Col im2col = core->chooseInt8Im2Col(&p, static_cast<size_t>(input->channel()));
  const ConvolutionInt8Resource& r = *mResource;
  QuantizedPostParameters post;
  post.bias = r.bias->host<int32_t>();
  // Without int8 output the scale and clamp are left at their defaults, and the kernel's results
  // are stored as 4-byte values.
  if (mInt8Output) {
    post.scale = r.scale->host<float>();
    post.maxValue = r.clampMax;
    // A fused ReLU becomes a higher lower bound: the output zero point stands for a real 0, so
    // with zero point 5 a result of -20 is stored as 5.
    post.minValue = r.reluFused ? r.outputZeroPoint : r.clampMin;
  }
  const int plane = p.ow * p.oh;
  const int batch = input->batch();
  const size_t outBytes = mInt8Output ? 1 : 4;
  const size_t batchStep = static_cast<size_t>(ocUnit) * input->stride(1);
  const size_t outBatchStep = static_cast<size_t>(ocUnit) * plane * outBytes;
  // The distance from one output channel block to the next, which spans all batches. With 2
  // batches, 15 pixels, unit 4 and int8 output, images of one block are 60 bytes apart and blocks
  // 120.
  const size_t dstStep = static_cast<size_t>(batch) * plane * ocUnit * outBytes;
  const size_t ocQuad = static_cast<size_t>(upDiv(r.outputCount, ocUnit));
  const size_t rowBytes = static_cast<size_t>(pixelUnit) * depthUnit * p.depthGroupCount;
  const int8_t* src = input->host<int8_t>();
  uint8_t* dst = output->host<uint8_t>();
  const int8_t* weights = r.weight->host<int8_t>();
  int8_t* columns = mColumns->host<int8_t>();
  const int32_t fill = mFillValue;
  const int threads = mThreadCount;
  const int tiles = mTileCount;
  // Tiles claimed one by one, each gathered into the row of its thread's seat.
  parallelForSeats(
      static_cast<size_t>(batch) * tiles, static_cast<size_t>(threads),
      [&](size_t index, size_t t) {
        // A row belongs to one seat, so tiles running at the same time never write to the same
        // columns.
        int8_t* row = columns + t * rowBytes;
        // With 8 tiles per image, index 11 is tile 3 of batch 1 and starts at pixel 6 when a tile
        // holds 2.
        const int b = static_cast<int>(index / tiles);
        const int x = static_cast<int>(index % tiles);
        const int8_t* in = src + b * batchStep;
        const int first = x * pixelUnit;
        // The last tile may be short: with 15 pixels it starts at 14 and holds one, and both calls
        // below are told so.
        const size_t count = static_cast<size_t>(std::min(pixelUnit, plane - first));
        im2col(row, in, fill, &p, static_cast<size_t>(first), count);
        // Each call writes its own pixels in every output channel block, so tiles need no locking
        // between them.
        mGemmKernel(dst + b * outBatchStep + static_cast<size_t>(first) * ocUnit * outBytes, row,
                    weights, static_cast<size_t>(p.depthGroupCount), dstStep, ocQuad, &post, count);
      });
  return kNoError;
}

bool ConvolutionInt8TiledExecution::onClone(Backend* backend, const Op* op,
                                            std::unique_ptr<Execution>* dst) {
  // A null dst only asks whether cloning is possible.
  if (dst == nullptr) return true;
  const Convolution2D* parameters = op != nullptr ? op->main_as_Convolution2D() : nullptr;
  // Prefers the common table of the op passed in and falls back to this execution's own when the
  // op has none.
  const Convolution2DCommon* common = parameters != nullptr ? parameters->common() : mCommon;
  // The clone shares the resource but gets no column buffer, so it needs its own onResize before
  // it can run.
  auto clone = std::unique_ptr<ConvolutionInt8TiledExecution>(
      new ConvolutionInt8TiledExecution(backend, common, mResource, mInt8Output, mGemmKernel));
  // A resize sets the fill value only for int8 output, so for int32 output the clone would
  // otherwise lose it.
  clone->mFillValue = mFillValue;
  *dst = std::move(clone);
  return true;
}

}  // namespace Tavro
