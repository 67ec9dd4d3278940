/*
 * Runs a depthwise convolution on int8 tensors stored in blocks of four channels. Construction
 * repacks the weights once inside a resource that clones then share. onResize must succeed before
 * onExecute: it refreshes the scales, fixes the geometry and task count, and obtains one scratch
 * plane per task. onExecute takes one channel block of one image at a time, copies it into a plane
 * and has the backend's line kernel produce the output row by row.
 */
#include "inference/tavro/backend/cpu/conv/convolution_depthwise_int8.h"

#include <algorithm>
#include <cstring>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {

ConvolutionDepthwiseInt8::ConvolutionDepthwiseInt8(
    Backend* backend, const Convolution2DCommon* common,
    std::shared_ptr<ConvolutionInt8Resource> resource)
    : CPUConvolution(common, backend), mResource(std::move(resource)) {
  ConvolutionInt8Resource& r = *mResource;
  const int taps = r.kernelX * r.kernelY;
  const int blocks = upDiv(r.outputCount, 4);
  std::shared_ptr<Tensor> packed(
      Tensor::createWithShape({blocks * taps * 4}, ElementType::of<int8_t>()));
  // On failure the resource keeps its unpacked weights and only mValid records the problem.
  if (!backend->onAcquireBuffer(packed.get(), MemoryKind::Static)) {
    mValid = false;
    return;
  }
  int8_t* dst = packed->host<int8_t>();
  // Lanes past the last channel must hold zero, as the loop below never writes them: with 6
  // channels, lanes 2 and 3 of block 1.
  std::memset(dst, 0, static_cast<size_t>(blocks) * taps * 4);
  const int8_t* src = r.weight->host<int8_t>();
  for (int c = 0; c < r.outputCount; ++c) {
    // With 6 channels and 9 taps, channel 5, tap 2 moves from src[47] to dst[36 + 8 + 1] =
    // dst[45].
    for (int t = 0; t < taps; ++t) dst[(c / 4) * taps * 4 + t * 4 + c % 4] = src[c * taps + t];
  }
  // The old tensor can go only now, since src points into it. The swap changes the layout for
  // every holder of the resource, so packing must happen once per resource.
  releaseStaticTensor(r.backend, &r.weight);
  r.weight = std::move(packed);
}

// Takes a resource whose weights are already packed; the unnamed bool only selects this overload.
ConvolutionDepthwiseInt8::ConvolutionDepthwiseInt8(
    Backend* backend, const Convolution2DCommon* common,
    std::shared_ptr<ConvolutionInt8Resource> resource, bool)
    : CPUConvolution(common, backend), mResource(std::move(resource)) {}

ErrorCode ConvolutionDepthwiseInt8::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  if (!ConvolutionInt8Resource::updateScales(mResource.get(), TensorUtils::getQuantInfo(input),
                                             TensorUtils::getQuantInfo(output))) {
    return kInvalidValue;
  }
  // Input and output channels must both match the kernel count, so each channel yields exactly
  // one.
  if (input->dimensions() < 4 || output->dimensions() < 4 ||
      input->channel() != mResource->outputCount || output->channel() != mResource->outputCount ||
      input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  const auto pads = ConvolutionCommon::convolutionPadFull(input, output, mCommon);
  mPadX = pads.first.first;
  mPadY = pads.first.second;
  mStrideX = mCommon->strideX();
  mStrideY = mCommon->strideY();
  mDilateX = mCommon->dilateX();
  mDilateY = mCommon->dilateY();
  mKernelX = mCommon->kernelX();
  mKernelY = mCommon->kernelY();
  if (mStrideX <= 0 || mStrideY <= 0 || mDilateX <= 0 || mDilateY <= 0) return kInvalidValue;
  const int items = upDiv(output->channel(), 4) * input->batch();
  // The inner max keeps the upper bound at 1 or more, as std::clamp requires. With 6 channels, 3
  // images and 8 threads there are 2 * 3 = 6 items, hence 6 tasks.
  mTasks = std::clamp(static_cast<CPUBackend*>(backend())->threadNumber(), 1, std::max(1, items));
  mPaddedWidth = mPadX + input->width() + pads.second.first;
  mPaddedHeight = mPadY + input->height() + pads.second.second;
  // Every window the kernel reads must lie inside the padded plane.
  const int64_t lastX = int64_t{output->width() - 1} * mStrideX + int64_t{mKernelX - 1} * mDilateX;
  const int64_t lastY = int64_t{output->height() - 1} * mStrideY + int64_t{mKernelY - 1} * mDilateY;
  // Width 5 padded by 1 on both sides gives 7. With kernel 3, stride 2 and dilation 1, 3 output
  // columns reach column 2 * 2 + 2 = 6 and fit; a fourth would reach 8 and is refused.
  if (mPaddedWidth <= 0 || mPaddedHeight <= 0 || lastX >= mPaddedWidth || lastY >= mPaddedHeight) {
    return kSizeMismatch;
  }
  mPaddedInput.reset(Tensor::createWithShape({mTasks, mPaddedHeight * mPaddedWidth * 4},
                                             ElementType::of<int8_t>()));
  if (!backend()->onAcquireBuffer(mPaddedInput.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  // Nothing needs to survive in the planes between runs, because each item refills its plane
  // before reading it.
  backend()->onReleaseBuffer(mPaddedInput.get(), MemoryKind::Dynamic);
  return kNoError;
}

ErrorCode ConvolutionDepthwiseInt8::onExecute(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const ConvolutionInt8Resource& r = *mResource;
  const CoreInt8Functions* core = static_cast<CPUBackend*>(backend())->int8Functions();
  const int batch = input->batch();
  const int items = upDiv(output->channel(), 4) * batch;
  const int iw = input->width(), ih = input->height();
  const int ow = output->width(), oh = output->height();
  const int pw = mPaddedWidth, ph = mPaddedHeight;
  const size_t planeBytes = static_cast<size_t>(pw) * ph * 4;
  const int taps = mKernelX * mKernelY;
  // Input columns that land inside the plane; a negative leading pad drops some.
  const int firstColumn = std::max(0, -mPadX);
  // With mPadX = -1, width 5 and no trailing pad, pw is 4 and columns 1 to 4 are copied, column 1
  // landing at plane column 0.
  const int endColumn = std::min(iw, pw - mPadX);
  const int8_t* src = input->host<int8_t>();
  int8_t* dst = output->host<int8_t>();
  int8_t* planes = mPaddedInput->host<int8_t>();
  const int8_t* weights = r.weight->host<int8_t>();
  const int tasks = mTasks;
  // Items claimed one by one, each padded into the plane of its thread's seat.
  parallelForSeats(
      static_cast<size_t>(items), static_cast<size_t>(tasks), [&](size_t index, size_t t) {
        int8_t* plane = planes + t * planeBytes;
        const int a = static_cast<int>(index);
        // Images vary fastest within a block: with 3 images, item 4 is block 1, image 1. Both
        // tensors are addressed in this order.
        const int z = a / batch;
        QuantizedPostParameters post;
        post.scale = r.scale->host<float>() + 4 * z;
        post.bias = r.bias->host<int32_t>() + 4 * z;
        post.maxValue = r.clampMax;
        // A fused ReLU cuts at the output zero point, the quantised form of real 0.
        post.minValue = r.reluFused ? r.outputZeroPoint : r.clampMin;
        // Padding must read as real 0, which is the input zero point here. The fill also wipes
        // what the previous item left in this plane.
        std::memset(plane, static_cast<int8_t>(r.inputZeroPoint), planeBytes);
        const int8_t* item = src + static_cast<size_t>(a) * ih * iw * 4;
        if (endColumn > firstColumn) {
          for (int y = 0; y < ih; ++y) {
            const int row = mPadY + y;
            if (row < 0 || row >= ph) continue;
            std::memcpy(plane + (static_cast<size_t>(row) * pw + mPadX + firstColumn) * 4,
                        item + (static_cast<size_t>(y) * iw + firstColumn) * 4,
                        static_cast<size_t>(endColumn - firstColumn) * 4);
          }
        }
        int8_t* out = dst + static_cast<size_t>(a) * oh * ow * 4;
        for (int y = 0; y < oh; ++y) {
          // Steps are in bytes, four per pixel. Output row y starts its window at plane row y *
          // mStrideY, and vertically adjacent taps lie mDilateY plane rows apart.
          core->convDepthwiseLineInt8(out + static_cast<size_t>(y) * ow * 4,
                                      plane + static_cast<size_t>(y) * mStrideY * pw * 4,
                                      weights + static_cast<size_t>(z) * taps * 4, &post,
                                      static_cast<size_t>(ow), static_cast<size_t>(mStrideX) * 4,
                                      static_cast<size_t>(mKernelX), static_cast<size_t>(mKernelY),
                                      static_cast<size_t>(mDilateX) * 4,
                                      static_cast<size_t>(mDilateY) * pw * 4);
        }
      });
  return kNoError;
}

bool ConvolutionDepthwiseInt8::onClone(Backend* backend, const Op* op,
                                       std::unique_ptr<Execution>* dst) {
  // A null dst only asks whether cloning is supported.
  if (dst == nullptr) return true;
  const Convolution2D* parameters = op != nullptr ? op->main_as_Convolution2D() : nullptr;
  const Convolution2DCommon* common = parameters != nullptr ? parameters->common() : mCommon;
  // The packing constructor would misread the shared weights, so the clone uses the other one.
  dst->reset(new ConvolutionDepthwiseInt8(backend, common, mResource, true));
  return true;
}

std::unique_ptr<Execution> createDepthwiseConvInt8(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs,
                                                   const Op* op, Backend* backend) {
  const Convolution2D* parameters = op != nullptr ? op->main_as_Convolution2D() : nullptr;
  std::vector<float> inputQuant, outputQuant;
  // Without tensors both quantisation vectors stay empty.
  if (!inputs.empty() && !outputs.empty()) {
    inputQuant = TensorUtils::getQuantInfo(inputs[0]);
    outputQuant = TensorUtils::getQuantInfo(outputs[0]);
  }
  auto resource =
      makeConvolutionInt8Resource(backend, parameters, inputQuant, outputQuant, /*depthwise=*/true);
  if (resource == nullptr) return nullptr;
  // Failed packing does not give null here; the object is returned with mValid false.
  return std::make_unique<ConvolutionDepthwiseInt8>(backend, parameters->common(),
                                                    std::move(resource));
}

}  // namespace Tavro
