/*
 * Builds and runs the depthwise transposed convolution on channel-packed float tensors. The
 * creator rejects an op whose parameters, formats or weight counts do not fit, then picks a class
 * by whether the weights come from the model or arrive as inputs. Both routes use
 * DepthwiseDeconvolutionCore, which takes the weight and bias pointers at resize and stores a
 * plane task that onExecute later runs. A resize must therefore come before a run, and the packed
 * weights must stay where they were at that resize.
 */
#include "inference/tavro/backend/cpu/conv/deconvolution_depthwise.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
DepthwiseDeconvolutionCore::DepthwiseDeconvolutionCore(const Tensor* input, const Op* op,
                                                       Backend* backend)
    : DeconvolutionBase(input, op, backend) {}

ErrorCode DepthwiseDeconvolutionCore::onResize(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  DeconvolutionBase::onResize(inputs, outputs);
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  const int batch = output->batch();
  const int blocks = upDiv(output->channel(), 4);
  // Planes are numbered block by block with the batches inside. One plane index serves input and
  // output alike, which holds only while both have the same batch and block counts.
  if (input->batch() != batch || upDiv(input->channel(), 4) != blocks) return kSizeMismatch;
  DepthwiseGeometry g = depthwiseGeometry(input, output, mCommon, mPadX, mPadY);
  // The rectangle of input pixels whose footprint lies inside the output.
  computeCentre(g, g.iw, g.ih, g.ow, g.oh);
  const int totalPlanes = blocks * batch;
  mTasks.threads = convolutionThreads(backend());
  const int taskCount = DepthwisePlaneTasks::countFor(mTasks.threads, totalPlanes);
  mTasks.count = taskCount;
  const float* weight = inputs[1]->host<float>();
  const float* bias = inputs[2]->host<float>();
  const CoreFunctions* core = coreOf(backend());
  const float* post = mPostParameters.data();
  // The lambda copies the geometry but keeps raw pointers to the weights, bias and post
  // parameters, so none of these may move between a resize and the runs that follow it. Source and
  // destination are handed in at the run instead.
  mTasks.run = [=](const float* src0, float* dst0, int task) {
    const size_t inputPlane = static_cast<size_t>(g.iw) * g.ih * 4;
    const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
    const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
    const size_t dilateXStep = static_cast<size_t>(g.dilateX) * 4;
    const size_t dilateYStep = static_cast<size_t>(g.ow) * 4 * g.dilateY;
    // Tasks step through the planes by taskCount: with 10 planes and 4 tasks, task 1 takes planes
    // 1, 5 and 9. No plane belongs to two tasks, so the sums below need no locking.
    for (int a = task; a < totalPlanes; a += taskCount) {
      // With a batch of 2, plane 5 is block 2 of the second image; both images share that block's
      // weights and bias.
      const int block = a / batch;
      float* dst = dst0 + a * outputPlane;
      const float* src = src0 + a * inputPlane;
      const float* w = weight + block * weightBlock;
      // Footprints overlap and are added up in place, so the plane has to start at zero. An output
      // pixel that no footprint reaches ends up with the bias alone, clamped.
      std::memset(dst, 0, outputPlane * sizeof(float));
      // Adds one input pixel with its kernel clipped to the output. With stride 2, padding 1,
      // dilation 1 and a kernel 3 wide, pixel x = 0 starts at output column -1: tap 0 falls
      // outside, kxStart is 1 and writing begins at column 0.
      auto pixel = [&](int y, int x) {
        const int oy0 = y * g.strideY - g.padY;
        const int ox0 = x * g.strideX - g.padX;
        int kyStart, kyEnd, kxStart, kxEnd;
        clippedTaps(oy0, g.dilateY, g.kh, g.oh, &kyStart, &kyEnd);
        clippedTaps(ox0, g.dilateX, g.kw, g.ow, &kxStart, &kxEnd);
        if (kyEnd <= kyStart || kxEnd <= kxStart) return;
        const int oy = oy0 + kyStart * g.dilateY;
        const int ox = ox0 + kxStart * g.dilateX;
        // Clipping lowers the tap counts, but the weight row step stays the full kernel width
        // because the skipped taps still lie between the rows.
        core->deconvDepthwiseUnit(src + (static_cast<size_t>(y) * g.iw + x) * 4,
                                  dst + (static_cast<size_t>(oy) * g.ow + ox) * 4,
                                  w + (kyStart * g.kw + kxStart) * 4, kxEnd - kxStart,
                                  kyEnd - kyStart, static_cast<size_t>(g.kw) * 4, dilateXStep,
                                  dilateYStep);
      };
      forEachBorderPixel(g, g.iw, g.ih, pixel);
      // The row loop copes with an empty range by itself. An empty column range has to be stopped
      // here, before it reaches the line kernel as a zero or negative width.
      if (g.left < g.right) {
        for (int y = g.top; y < g.bottom; ++y) {
          const int oy = y * g.strideY - g.padY;
          const int ox = g.left * g.strideX - g.padX;
          core->deconvDepthwiseLine(src + (static_cast<size_t>(y) * g.iw + g.left) * 4,
                                    dst + (static_cast<ptrdiff_t>(oy) * g.ow + ox) * 4, w,
                                    g.right - g.left, static_cast<size_t>(g.strideX) * 4, g.kw,
                                    g.kh, dilateXStep, dilateYStep);
        }
      }
      // Bias and clamp wait until all footprints are in, since clamping a partial sum would change
      // the result. The call covers one plane in place, hence the zero block steps and the count
      // of 1.
      core->addBiasClamp(dst, dst, bias + 4 * block, static_cast<size_t>(g.ow) * g.oh, 0, 0, 1,
                         post);
    }
  };
  return kNoError;
}

ErrorCode DepthwiseDeconvolutionCore::onExecute(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
  mTasks.execute(inputs[0], outputs[0]);
  return kNoError;
}

DepthwiseDeconvolution::DepthwiseDeconvolution(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionWithPackedWeight(input, op, backend) {
  if (!mValid) return;
  const Convolution2D* conv = convolutionParameters(op);
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  ConvolutionCommon::getConvParameters(&holder, conv, &weights, &weightCount);
  const int oc = mCommon->outputCount();
  const int area = mCommon->kernelX() * mCommon->kernelY();
  // Channels are rounded up to whole blocks: 6 channels with a 3 x 3 kernel take 9 x 8 = 72
  // floats.
  mWeight.reset(Tensor::createWithShape({area * roundUp(oc, 4)}, ElementType::of<float>()));
  if (!backend->onAcquireBuffer(mWeight.get(), MemoryKind::Static)) {
    mValid = false;
    return;
  }
  // Source channels and packed blocks both lie back to back, area positions apart, so the two
  // offsets are equal.
  const int32_t offsets[2] = {area, area};
  coreOf(backend)->packC4(mWeight->host<float>(), weights, area, oc, offsets);
  mInner = std::make_unique<DepthwiseDeconvolutionCore>(input, op, backend);
}

DepthwiseDeconvolutionMultiInput::DepthwiseDeconvolutionMultiInput(const Tensor* input,
                                                                   const Op* op, Backend* backend)
    : DepthwiseDeconvolutionCore(input, op, backend) {}

ErrorCode DepthwiseDeconvolutionMultiInput::onResize(const std::vector<Tensor*>& inputs,
                                                     const std::vector<Tensor*>& outputs) {
  // The bias limit is the padded count, 8 values for 6 channels, because the packed bias has four
  // places for each block.
  const int channels = inputs[0]->channel();
  const int blocks = upDiv(channels, 4);
  const int area = mCommon->kernelX() * mCommon->kernelY();
  // The weights and bias come from other operators: they must hold what is read and written.
  if (TensorUtils::elementCount(inputs[1]) < static_cast<int64_t>(channels) * area ||
      (inputs.size() >= 3 && TensorUtils::elementCount(inputs[2]) > 4 * blocks)) {
    return kSizeMismatch;
  }
  return mWeights.resize(backend(), inputs[0], channels, mCommon->kernelX(), mCommon->kernelY(),
                         [&](const std::vector<Tensor*>& inner) {
                           // The class name in this call matters: an unqualified onResize would
                           // dispatch to this override again and never end.
                           return DepthwiseDeconvolutionCore::onResize(inner, outputs);
                         });
}

ErrorCode DepthwiseDeconvolutionMultiInput::onExecute(const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs) {
  const int channels = inputs[0]->channel();
  const int area = mCommon->kernelX() * mCommon->kernelY();
  const size_t biasCount =
      inputs.size() >= 3 ? static_cast<size_t>(TensorUtils::elementCount(inputs[2])) : 0;
  // Packing has to finish before the plane tasks start, because they read the packed copy and not
  // the op's inputs.
  return DepthwiseDeconvolutionCore::onExecute(
      mWeights.pack(coreOf(backend()), inputs, channels, area, biasCount), outputs);
}

std::unique_ptr<Execution> createDeconvolutionDepthwise(const std::vector<Tensor*>& inputs,
                                                        const std::vector<Tensor*>& outputs,
                                                        const Op* op, Backend* backend) {
  const Convolution2D* conv = convolutionParameters(op);
  if (conv == nullptr || conv->common() == nullptr || inputs.empty() || outputs.empty()) {
    return nullptr;
  }
  const Convolution2DCommon* common = conv->common();
  const int channels = inputs[0]->channel();
  const int oc = common->outputCount();
  if (common->kernelX() < 1 || common->kernelY() < 1 || common->strideX() < 1 ||
      common->strideY() < 1 || common->dilateX() < 1 || common->dilateY() < 1 || oc < 1 ||
      oc != channels || outputs[0]->channel() != oc) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: depthwise deconvolution parameters do not fit its input",
              opName(op));
    return nullptr;
  }
  if (TensorUtils::getDescription(inputs[0])->format != DataFormat_NC4HW4 ||
      TensorUtils::getDescription(outputs[0])->format != DataFormat_NC4HW4) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: deconvolutions take channel-packed tensors only", opName(op));
    return nullptr;
  }
  // The op's own weight list is not consulted on this route; the sizes of the weight and bias
  // inputs are checked at resize.
  if (inputs.size() >= 2) {
    return std::make_unique<DepthwiseDeconvolutionMultiInput>(inputs[0], op, backend);
  }
  // The weights are decoded here for the checks and again in the constructor. The holder stays in
  // scope while the pointer is used, as it may own the decoded values.
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  ConvolutionCommon::getConvParameters(&holder, conv, &weights, &weightCount);
  // A missing bias list counts as zero entries and is accepted. The weight count below is
  // multiplied in 64 bits so that large dimensions cannot wrap into a matching number.
  const size_t biasCount = conv->bias() != nullptr ? conv->bias()->size() : 0;
  // The lists come from the model: a short one would be read past its end.
  if (weights == nullptr ||
      static_cast<int64_t>(weightCount) != int64_t{oc} * common->kernelX() * common->kernelY() ||
      (biasCount != 0 && biasCount != static_cast<size_t>(oc))) {
    NEXO_LOGF(LS_ERROR, "Tavro",
              "%s: weight or bias count does not fit the depthwise deconvolution", opName(op));
    return nullptr;
  }
  return std::make_unique<DepthwiseDeconvolution>(inputs[0], op, backend);
}

bool registerDeconvolutionDepthwiseCreator() {
  // The registry is given the address of this object, so it is static and outlives the call.
  static const CPUBackend::FunctionCreator<&createDeconvolutionDepthwise> creator;
  return CPUBackend::addCreator(OpType_DeconvolutionDepthwise, &creator);
}

}  // namespace Tavro
