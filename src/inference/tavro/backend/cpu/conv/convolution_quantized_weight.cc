/*
 * Packs int8 weights once at construction, sizes the work buffers on resize, and at run time takes
 * the batch one image at a time through quantising, gathering, multiplying and rescaling. The
 * three stages share the units reported by the int8 functions, the depth group count and the
 * gather parameters, so the weight packing and the gathered columns must follow the same order of
 * taps and channel blocks. Construction has to succeed before a resize, and a resize has to
 * precede a run, because the run reads buffers and strides set there. The factory at the end
 * checks the model's lists and makes one execution per group.
 */
#include "inference/tavro/backend/cpu/conv/convolution_quantized_weight.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/convolution_group.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Besides output channels per quad, oc is used as the width of the input channel blocks, and the
// results go to C4 kernels. The packing divides depth by oc, so it counts on depth being a
// multiple of it: 16 / 4 gives four input blocks per depth group.
struct Units {
  int oc = 4, depth = 16, pixel = 2;
};

Units unitsOf(const CoreInt8Functions* int8) {
  Units u;
  int8->getInt8GemmUnits(&u.oc, &u.depth, &u.pixel);
  return u;
}

}  // namespace

// holder is only read here: the alphas are copied and the weights repacked, so it may be destroyed
// afterwards. A failed allocation leaves mValid false and returns early.
ConvolutionQuantizedWeightExecution::ConvolutionQuantizedWeightExecution(
    const Convolution2DCommon* common, Backend* backend,
    const ConvolutionCommon::DecodedWeights* holder, const float* bias, int biasCount)
    : CPUConvolution(common, backend),
      mQuantTable(holder->quan),
      mInputInt8(new Tensor(4, Tensor::kChannelPacked4)),
      mColumns(new Tensor(3, Tensor::kChannelFirst)) {
  const Units u = unitsOf(static_cast<CPUBackend*>(backend)->int8Functions());
  mOc = biasCount;
  const int ocAligned = roundUp(mOc, u.oc);
  mHalfBias.reset(ocAligned);
  mAlpha.reset(ocAligned);
  if (mHalfBias.get() == nullptr || mAlpha.get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
    mValid = false;
    return;
  }
  // Half the bias is stored because onExecute adds it twice, once while scaling and once while
  // clamping. The entries past mOc, up to a whole quad, are zero, so padding channels come out as
  // zero before the clamp.
  for (int i = 0; i < ocAligned; ++i) {
    mHalfBias.get()[i] = i < mOc ? bias[i] * 0.5f : 0.0f;
    mAlpha.get()[i] = i < mOc ? holder->alpha.get()[i] : 0.0f;
  }
  if (mQuantTable != nullptr) {
    mClampMin = static_cast<float>(mQuantTable->zeroOffset());
    mClampMax = static_cast<float>(mQuantTable->extraInt3());
    mInputScale = mQuantTable->quantScale();
  }
  const int kx = common->kernelX(), ky = common->kernelY();
  // The input depth follows from the weight count, so a grouped execution gets the channels of its
  // own group: 144 weights of 3 x 3 taps for 4 outputs give 144 / 3 / 3 / 4 = 4.
  const int ic = holder->weight.size() / kx / ky / mOc;
  mIc = ic;
  const int kernelSize = kx * ky;
  const int icBlocks = upDiv(ic, u.oc);
  const int perGroup = u.depth / u.oc;
  // Depth is counted in input blocks over all taps and rounded up to whole groups: 9 taps of 2
  // blocks are 18 blocks, which at 4 per group need 5 groups.
  mDepthGroupCount = upDiv(kernelSize * icBlocks, perGroup);
  mWeight.reset(Tensor::createWithShape({upDiv(mOc, u.oc), mDepthGroupCount, u.oc, u.depth},
                                        ElementType::of<int8_t>()));
  // The product kernel is handed an int32 bias, but the real bias is applied in float later, so
  // this one stays zero.
  mZeroBias.reset(Tensor::createWithShape({ocAligned}, ElementType::of<int32_t>()));
  if (!backend->onAcquireBuffer(mWeight.get(), MemoryKind::Static) ||
      !backend->onAcquireBuffer(mZeroBias.get(), MemoryKind::Static)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
    mValid = false;
    return;
  }
  int8_t* packed = mWeight->host<int8_t>();
  // The loops below skip the unused places of the last depth group and of partial channel blocks.
  // Zero weights there keep whatever the columns hold at those places out of the sums.
  std::memset(packed, 0, static_cast<size_t>(mWeight->size()));
  const int8_t* source = holder->weight.get();
  for (int oz = 0; oz < mOc; ++oz) {
    for (int sz = 0; sz < ic; ++sz) {
      for (int k = 0; k < kernelSize; ++k) {
        // The tap is the outer index and the input block the inner one. With oc 4, depth 16, 8
        // input channels and 3 x 3 taps, output 5, input 6, tap 3 gives y = 3 * 2 + 1 = 7 and
        // block 1 * 5 + 7 / 4 = 6, so source[417] lands at packed[(6 * 4 + 1) * 16 + 4 * 3 + 2] =
        // packed[414].
        const int y = k * icBlocks + sz / u.oc;
        const size_t block = static_cast<size_t>(oz / u.oc) * mDepthGroupCount + y / perGroup;
        packed[(block * u.oc + oz % u.oc) * u.depth + u.oc * (y % perGroup) + sz % u.oc] =
            source[(static_cast<size_t>(oz) * ic + sz) * kernelSize + k];
      }
    }
  }
  std::memset(mZeroBias->buffer.host, 0, static_cast<size_t>(mZeroBias->size()));
}

ConvolutionQuantizedWeightExecution::~ConvolutionQuantizedWeightExecution() {
  // The constructor can stop before either tensor exists or has memory, so both the pointer and
  // the host address are tested.
  if (mWeight && mWeight->buffer.host)
    backend()->onReleaseBuffer(mWeight.get(), MemoryKind::Static);
  if (mZeroBias && mZeroBias->buffer.host) {
    backend()->onReleaseBuffer(mZeroBias.get(), MemoryKind::Static);
  }
}

ErrorCode ConvolutionQuantizedWeightExecution::onResize(const std::vector<Tensor*>& inputs,
                                                        const std::vector<Tensor*>& outputs) {
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  // The weights are packed for these channel counts; with others the products would walk the wrong
  // number of blocks.
  if (inputs[0]->channel() != mIc || outputs[0]->channel() != mOc) return kSizeMismatch;
  auto* cpu = static_cast<CPUBackend*>(backend());
  const Units u = unitsOf(cpu->int8Functions());
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  const int plane = output->width() * output->height();
  const int tiles = upDiv(plane, u.pixel);
  const int threads = std::clamp(cpu->threadNumber(), 1, std::max(tiles, 1));

  TensorUtils::copyShape(input, mInputInt8.get(), true);
  // The quantised copy holds a single image and is overwritten for each image of the batch.
  mInputInt8->setLength(0, 1);
  mInputInt8->buffer.type = ElementType::of<int8_t>();
  TensorUtils::getDescription(mInputInt8.get())->format = DataFormat_NC4HW4;
  TensorUtils::setLinearLayout(mInputInt8.get());

  Int8Im2ColParameters& p = mIm2Col;
  p = Int8Im2ColParameters{};
  p.padX = mPadX;
  p.padY = mPadY;
  p.dilateX = mCommon->dilateX();
  p.dilateY = mCommon->dilateY();
  p.strideX = mCommon->strideX();
  p.strideY = mCommon->strideY();
  p.kernelX = mCommon->kernelX();
  p.kernelY = mCommon->kernelY();
  p.icDiv4 = upDiv(input->channel(), u.oc);
  p.depthGroupCount = mDepthGroupCount;
  p.iw = input->width();
  p.ih = input->height();
  p.ow = output->width();
  p.oh = output->height();
  // Both steps are in bytes and need the linear layout set above. An image 8 wide and 6 high gives
  // 4 * 48 = 192 between channel blocks, the spacing onExecute writes with, and 4 * 8 = 32 between
  // rows.
  p.srcZStep = u.oc * mInputInt8->stride(1);
  p.srcYStep = u.oc * mInputInt8->stride(2);
  p.packCUnit = u.oc;

  mColumns->buffer.type = ElementType::of<int8_t>();
  // Threads gather at the same time, so each seat needs a column buffer of its own.
  mColumns->setLength(0, threads);
  mColumns->setLength(1, u.pixel);
  mColumns->setLength(2, u.depth * mDepthGroupCount);
  TensorUtils::setLinearLayout(mColumns.get());
  if (!cpu->onAcquireBuffer(mInputInt8.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  if (!cpu->onAcquireBuffer(mColumns.get(), MemoryKind::Dynamic)) {
    cpu->onReleaseBuffer(mInputInt8.get(), MemoryKind::Dynamic);
    return kOutOfMemory;
  }
  // Both buffers are in use together during a run, so neither is given back until both are
  // acquired; otherwise they could be placed in the same memory.
  cpu->onReleaseBuffer(mInputInt8.get(), MemoryKind::Dynamic);
  cpu->onReleaseBuffer(mColumns.get(), MemoryKind::Dynamic);
  mPostParameters = getPostParameters();
  return kNoError;
}

ErrorCode ConvolutionQuantizedWeightExecution::onExecute(const std::vector<Tensor*>& inputs,
                                                         const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const CoreInt8Functions* int8 = cpu->int8Functions();
  const Units u = unitsOf(int8);
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const int batch = input->batch();
  const int inPlane = input->width() * input->height();
  const int plane = output->width() * output->height();
  const int icBlocks = upDiv(input->channel(), u.oc);
  const int ocQuad = upDiv(mOc, u.oc);
  const int threadNumber = convolutionThreads(cpu);
  const int tiles = upDiv(plane, u.pixel);
  const int threads = std::clamp(threadNumber, 1, std::max(tiles, 1));
  const int quadThreads = std::clamp(threadNumber, 1, std::max(ocQuad, 1));
  const float scale[4] = {mInputScale, mInputScale, mInputScale, mInputScale};
  const Int8Im2Col im2col = int8->chooseInt8Im2Col(&mIm2Col, input->channel());
  QuantizedPostParameters post;
  // Without a scale the kernel leaves plain sums in the float output, and alpha is applied in the
  // second pass.
  post.scale = nullptr;
  post.bias = mZeroBias->host<int32_t>();
  post.roundPositive = 0.5f;
  post.roundNegative = -0.5f;
  // Channel blocks hold every image: block z of image b starts b planes into block z.
  const size_t inBlock = static_cast<size_t>(batch) * inPlane * u.oc;
  const size_t outBlock = static_cast<size_t>(batch) * plane * u.oc;
  int8_t* quantized = mInputInt8->host<int8_t>();
  for (int b = 0; b < batch; ++b) {
    const float* source = input->host<float>() + static_cast<size_t>(b) * inPlane * u.oc;
    for (int z = 0; z < icBlocks; ++z) {
      // The source steps over the blocks of the whole batch, while the destination is packed for
      // one image.
      int8->floatToInt8(source + z * inBlock, quantized + static_cast<size_t>(z) * inPlane * u.oc,
                        inPlane, scale, static_cast<ssize_t>(mClampMin),
                        static_cast<ssize_t>(mClampMax), 0);
    }
    float* out = output->host<float>() + static_cast<size_t>(b) * plane * u.oc;
    // Tiles and channel quads claimed one by one, a tile gathered into the column of its
    // thread's seat.
    parallelForSeats(
        static_cast<size_t>(tiles), static_cast<size_t>(threads), [&](size_t index, size_t t) {
          int8_t* column = mColumns->host<int8_t>() + t * mColumns->stride(0);
          const int x = static_cast<int>(index);
          // The last tile may be short: 49 output pixels at 2 per tile make 25 tiles, the last
          // with 1 pixel.
          const int count = std::min(u.pixel, plane - x * u.pixel);
          im2col(column, quantized, 0, &mIm2Col, static_cast<size_t>(x) * u.pixel, count);
          // A tile writes its own pixels in every output quad, with quads outBlock floats apart,
          // so tiles never write the same place.
          int8->int8GemmKernel(out + static_cast<size_t>(x) * u.pixel * u.oc, column,
                               mWeight->host<int8_t>(), mDepthGroupCount, outBlock * sizeof(float),
                               ocQuad, &post, count);
        });
    // This pass is split by quad, since alpha and bias belong to output channels. It rewrites
    // whole quads in place and so must follow all the tiles of the image.
    parallelForThreads(static_cast<size_t>(ocQuad), quadThreads, [&](size_t z) {
      float* quad = out + z * outBlock;
      const float* halfBias = mHalfBias.get() + z * u.oc;
      core->scaleAndBiasC4(quad, quad, halfBias, mAlpha.get() + z * u.oc, plane, 1);
      // The second half of the bias goes in before the clamp, so the limits apply to the finished
      // value: a sum of 200 with alpha 0.01 and bias 1 becomes 2.5 above and 3 here.
      core->addBiasClamp(quad, quad, halfBias, plane, 0, 0, 1, mPostParameters.data());
    });
  }
  return kNoError;
}

std::unique_ptr<Execution> createQuantizedWeightConvolution(
    const Tensor* input, const Tensor* output, const Op* op, Backend* backend,
    const std::shared_ptr<ConvolutionCommon::DecodedWeights>& holder) {
  (void)output;
  const Convolution2D* conv = convolutionParameters(op);
  const Convolution2DCommon* common = conv->common();
  if (conv->bias() == nullptr) return nullptr;
  const int channels = input->channel();
  int group = common->group();
  // A stated input count that differs from the actual channels overrides the group field: 32
  // channels with a count of 16 make 2 groups. A count that does not divide the channels is
  // refused.
  if (common->inputCount() > 0 && common->inputCount() != channels) {
    if (channels % common->inputCount() != 0) return nullptr;
    group = channels / common->inputCount();
  }
  const int oc = common->outputCount();
  const float* bias = conv->bias()->data();
  // The lists come from the model: a short one would be read past its end.
  if (group <= 0 || channels % group != 0 || oc % group != 0 ||
      static_cast<int>(conv->bias()->size()) != oc || holder->alpha.size() != oc ||
      static_cast<int64_t>(holder->weight.size()) !=
          static_cast<int64_t>(oc) * (channels / group) * common->kernelX() * common->kernelY()) {
    NEXO_LOGF(LS_ERROR, "Tavro",
              "%s: int8 weight, alpha or bias count does not fit the convolution",
              op->name() ? op->name()->c_str() : "");
    return nullptr;
  }
  if (group == 1) {
    return std::make_unique<ConvolutionQuantizedWeightExecution>(common, backend, holder.get(),
                                                                 bias, oc);
  }
  const int ocPerGroup = oc / group;
  const int weightsPerGroup = holder->weight.size() / group;
  std::vector<std::shared_ptr<Execution>> units;
  // Weights are ordered by output channel first, so a group's share of weights, alphas and bias is
  // one contiguous run. part lasts for one pass of the loop, which suffices because the
  // constructor copies from it; the quantisation table is shared by all groups.
  for (int g = 0; g < group; ++g) {
    ConvolutionCommon::DecodedWeights part;
    part.quan = holder->quan;
    part.alpha.reset(ocPerGroup);
    part.weight.reset(weightsPerGroup);
    if (part.alpha.get() == nullptr || part.weight.get() == nullptr) return nullptr;
    std::copy_n(holder->alpha.get() + g * ocPerGroup, ocPerGroup, part.alpha.get());
    std::copy_n(holder->weight.get() + static_cast<size_t>(g) * weightsPerGroup, weightsPerGroup,
                part.weight.get());
    units.push_back(std::make_shared<ConvolutionQuantizedWeightExecution>(
        common, backend, &part, bias + g * ocPerGroup, ocPerGroup));
  }
  return std::make_unique<ConvolutionGroupExecution>(backend, std::move(units));
}

}  // namespace Tavro
