/*
 * Computes a transposed convolution as a matrix product into a column buffer followed by a scatter
 * that sums, adds the bias and clamps. createDeconvolution checks the op against its tensors and
 * chooses the execution; FloatDeconvolution packs the weights once and hands them, with the bias,
 * to an inner DeconvolutionGemmCol2Im as extra inputs. The inner resize plans the product and
 * stores the scatter as a closure over the current sizes and addresses. A run only replays these
 * two steps, so it needs a successful resize for the same shapes first.
 */
#include "inference/tavro/backend/cpu/conv/deconvolution.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/deconvolution_strided.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

// The deepest reduction whose product runs straight on the C4 input (as the pointwise
// convolution's kDirectDepth).
constexpr int kDirectDeconvolutionDepth = 24;

}  // namespace

// The base is constructed first, so mCommon is already set when getPostParameters reads it. The op
// must be known to carry convolution parameters by now; createDeconvolution establishes that
// before it builds an execution.
DeconvolutionBase::DeconvolutionBase(const Tensor* input, const Op* op, Backend* backend)
    : CPUConvolution(convolutionParameters(op)->common(), backend),
      mInputChannels(input->channel()),
      mPostParameters(getPostParameters()) {}

// Replaces the resize of CPUConvolution instead of extending it, because a transposed convolution
// derives its pads by another rule. The channel-packed layout is tested at creation, in
// createDeconvolution.
ErrorCode DeconvolutionBase::onResize(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs) {
  const auto pads = ConvolutionCommon::convolutionTransposePad(inputs[0], outputs[0], mCommon);
  mPadX = pads.first;
  mPadY = pads.second;
  return kNoError;
}

DeconvolutionWithBias::DeconvolutionWithBias(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionBase(input, op, backend) {
  const Convolution2D* conv = convolutionParameters(op);
  const int outputCount = mCommon->outputCount();
  mBias.reset(Tensor::createWithShape({roundUp(outputCount, 4)}, ElementType::of<float>()));
  if (!backend->onAcquireBuffer(mBias.get(), MemoryKind::Static)) {
    // A constructor cannot return an error, so the failure is left in mValid; the
    // FloatDeconvolution constructor reads it and stops before packing weights.
    mValid = false;
    return;
  }
  float* bias = mBias->host<float>();
  // Clearing the whole tensor first covers both the spare entries and an op without a bias list.
  // The scatter can then add a bias in every case: with 6 output channels it reads 8 floats, the
  // last two zero.
  std::memset(bias, 0, static_cast<size_t>(roundUp(outputCount, 4)) * sizeof(float));
  if (conv->bias() != nullptr) {
    // At most outputCount values: a longer list would be written past the tensor.
    const size_t count = std::min<size_t>(conv->bias()->size(), static_cast<size_t>(outputCount));
    if (count > 0) std::memcpy(bias, conv->bias()->data(), count * sizeof(float));
  }
}

DeconvolutionWithBias::~DeconvolutionWithBias() {
  if (mBias != nullptr && mBias->buffer.host != nullptr) {
    backend()->onReleaseBuffer(mBias.get(), MemoryKind::Static);
  }
}

DeconvolutionGemmCol2Im::DeconvolutionGemmCol2Im(const Tensor* input, const Op* op,
                                                 Backend* backend)
    : DeconvolutionBase(input, op, backend) {}

// Plans the product for the current shapes, then builds the scatter that consumes it. The weight
// and bias tensors must already hold their final values and keep their memory until the next
// resize, because the direct path copies the weights here and the scatter keeps the bias address.
ErrorCode DeconvolutionGemmCol2Im::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  // This sets mPadX and mPadY, which the tap runs and the scatter below copy, so it has to come
  // first.
  DeconvolutionBase::onResize(inputs, outputs);
  Tensor* input = inputs[0];
  Tensor* weight = inputs[1];
  Tensor* bias = inputs[2];
  Tensor* output = outputs[0];
  const int oc = output->channel();
  // The scatter reads the bias in fours, so the tensor must cover whole blocks: 6 output channels
  // need exactly 8 elements.
  if (roundUp(oc, 4) != TensorUtils::elementCount(bias)) return kSizeMismatch;
  // The packed weights were laid out for fixed channel counts. A resize may therefore change
  // width, height and batch, but neither the input nor the output channels.
  if (input->channel() != mInputChannels || input->batch() != output->batch() ||
      oc != mCommon->outputCount()) {
    return kSizeMismatch;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const int kernelX = mCommon->kernelX();
  const int kernelY = mCommon->kernelY();
  const int dilateX = mCommon->dilateX();
  const int dilateY = mCommon->dilateY();
  const int strideX = mCommon->strideX();
  const int strideY = mCommon->strideY();
  const int iw = input->width();
  const int ih = input->height();
  const int ow = output->width();
  const int oh = output->height();
  const int batch = output->batch();
  const int ocBlocks = upDiv(oc, 4);
  const int kernelSize = kernelX * kernelY;
  // The pictures of a batch count as further pixels of one long row, so a single product serves
  // them all: a batch of 2 pictures of 5 x 3 gives 30 positions.
  const int plane = iw * ih * batch;
  // The former plan refers to buffers of the former shape, so it is dropped before new memory is
  // requested. The multiplier also has to go before mScratch is replaced further down, since it
  // was built with a pointer to that scratch.
  mScatter = nullptr;
  mScatterItems = 0;
  mMultiplier.reset();

  std::unique_ptr<Tensor> column(
      Tensor::createWithShape({kernelSize * ocBlocks, plane, 4}, ElementType::of<float>()));
  if (!backend()->onAcquireBuffer(column.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  // Wraps the input's own memory under a shape that merges batch, rows and columns into one axis,
  // which is how the product counts its positions.
  std::unique_ptr<Tensor> inputView(Tensor::create({upDiv(mInputChannels, 4), plane, 4},
                                                   ElementType::of<float>(), input->host<float>()));
  const int threads = convolutionThreads(cpu);
  mDirect.reset();
  const int columnBlocks = kernelSize * ocBlocks;
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const FewChannelConvolution fewChannels = levelVectorKernels().fewChannelConvolution;
  // A short reduction runs straight on the C4 input, as the pointwise convolution's does: the
  // packed product would copy every pixel's few channels into panels first. Only where the
  // planned product would take no Strassen level, so that each value keeps its bits.
  if (fewChannels != nullptr && mInputChannels <= kDirectDeconvolutionDepth && core->bytes == 4 &&
      eP == kMatMulEPack && lP == 1 && hP == 4 &&
      int64_t{4} * plane * upDiv(mInputChannels, 4) <= INT32_MAX &&
      !StrassenMatrixMultiplier::takesLevel(core, static_cast<size_t>(plane),
                                            static_cast<size_t>(mInputChannels),
                                            static_cast<size_t>(4 * columnBlocks))) {
    Direct d;
    d.kernel = fewChannels;
    d.l = static_cast<size_t>(mInputChannels);
    d.blocks = static_cast<size_t>(columnBlocks);
    d.positions = static_cast<size_t>(plane);
    // Gives each input channel's distance from a pixel's first value in the C4 layout. With 30
    // positions, channel 5 lies in the second block, at 1 * 4 * 30 + 1 = 121. The INT32_MAX test
    // above keeps the largest offset within int32_t.
    for (int k = 0; k < mInputChannels; ++k) {
      d.offsets.push_back(static_cast<int32_t>((k / 4) * int64_t{4} * plane + k % 4));
    }
    d.pairs.resize(d.blocks * 4 * d.l);
    // The packed weight holds l x 4 floats for each block, hence the step of 4 * l from block to
    // block. The pairs are a copy, so a direct run no longer reads the weight tensor.
    interleaveBlockPairs(d.pairs.data(), weight->host<float>(), d.l, d.blocks, 4 * d.l);
    d.column = column->host<float>();
    mDirect = std::move(d);
  } else {
    mScratch = std::make_unique<StrassenMatrixMultiplier::PlannerScratch>(
        cpu->getBufferAllocator(), cpu->getStaticAllocator());
    mMultiplier =
        std::make_shared<StrassenMatrixMultiplier>(core, mScratch.get(), threads, true, 5);
    BufferAllocator* allocator = cpu->getBufferAllocator();
    // The group is closed before the plan's result is looked at, so a failed plan still leaves the
    // allocator's begin and end calls matched.
    allocator->beginGroup();
    // The packed weights are the layer's own and stay as they are: a Strassen level takes their
    // block sums once, here.
    const int code =
        mMultiplier->plan({inputView.get(), weight}, {column.get()}, {}, 0, 0, /*fixedB=*/true);
    allocator->endGroup();
    allocator->endBarrier();
    if (code != 0) {
      backend()->onReleaseBuffer(column.get(), MemoryKind::Dynamic);
      mMultiplier.reset();
      return kOutOfMemory;
    }
  }

  const float* columnData = column->host<float>();
  const float* biasData = bias->host<float>();
  const int padX = mPadX;
  const int padY = mPadY;
  const float* post = mPostParameters.data();
  // The scatter runs over blocks of 4 output channels; with fewer blocks than the pieces that the
  // threads claim (parallelForPieces), each block is cut into bands of output rows as well. A band
  // takes the taps that land in it in the order the whole block takes them, so every output value
  // is summed in the same order whatever the bands and the thread count.
  const int most = static_cast<int>(piecesOf(SIZE_MAX, threads));
  // Suppose `most` is 16 and there are 3 output blocks: each block is cut into 6 bands, which
  // makes 18 items. The minimum with the output height keeps a band from being empty when the
  // picture is low.
  const int bands = ocBlocks >= most ? 1 : std::min(oh, upDiv(most, ocBlocks));
  const int items = ocBlocks * bands;
  // For each tap across, the input columns whose output lies inside the output row, as (first
  // input column, count, first output column): output column x strideX - padX + kx dilateX of
  // input column x, which grows with x.
  std::vector<int32_t> tapRuns(static_cast<size_t>(3 * kernelX));
  // With 4 input columns, stride 2, pad 1, no dilation and 7 output columns, tap 0 starts at -1.
  // Input column 0 would land outside, so the run is first 1, count 3, output column 1, and the
  // tap reaches output columns 1, 3 and 5. Clipping here spares the row kernel any border test.
  for (int kx = 0; kx < kernelX; ++kx) {
    const int start = kx * dilateX - padX;
    const int first = std::min(iw, firstReaching(start, strideX, 0));
    const int end = std::min(iw, firstReaching(start, strideX, ow));
    tapRuns[3 * kx] = first;
    tapRuns[3 * kx + 1] = std::max(0, end - first);
    tapRuns[3 * kx + 2] = start + first * strideX;
  }
  // Every output pixel gathers its taps in the order of input row, input column and tap. Taps of
  // one input row that share an output pixel share its tap row too, so the scatter walks each tap
  // row of an input row across the whole row and keeps that order.
  // When the taps of the input pixels tile the output, every output pixel takes exactly one tap:
  // it is written once, as the sum of zero and that tap, and takes its bias while it is at hand.
  const bool tiles = dilateX == 1 && dilateY == 1 && strideX == kernelX && strideY == kernelY &&
                     padX == 0 && padY == 0 && ow == iw * strideX && oh == ih * strideY;
  const auto tileRow = levelVectorKernels().deconvolutionTileRow;
  const auto scatterRow = levelVectorKernels().deconvolutionScatterRow;
  // The closure captures by value because it outlives this call, but the pointers among its
  // captures own nothing: the column, the bias and mPostParameters must stay in place until the
  // last run. The output address is an argument, so it is looked up anew in each run.
  auto scatter = [=](float* outputData, size_t firstItem, size_t endItem) {
    const size_t outputBlock = static_cast<size_t>(batch) * oh * ow * 4;
    // The distance in floats between the products of one pixel for neighbouring taps, since the
    // column buffer stores all positions of a tap together.
    const size_t tapStep = static_cast<size_t>(plane) * 4;
    for (int item = static_cast<int>(firstItem); item < static_cast<int>(endItem); ++item) {
      const int z = item / bands;
      const int band = item % bands;
      // Neighbouring bands share the same boundary formula, so they cover the rows without gap or
      // overlap even when the height does not divide. With 20 rows and 6 bands, band 2 takes rows
      // 6 to 9 and band 3 starts at 10.
      const int rowBegin = oh * band / bands;
      const int rowEnd = oh * (band + 1) / bands;
      float* block = outputData + z * outputBlock;
      const float* src = columnData + static_cast<size_t>(z) * kernelSize * plane * 4;
      for (int b = 0; b < batch; ++b) {
        float* image = block + static_cast<size_t>(b) * oh * ow * 4;
        if (tiles) {
          for (int oy = rowBegin; oy < rowEnd; ++oy) {
            // In a tiling, an output row has a single source: with a kernel height of 2, output
            // row 5 comes from input row 2 and tap row 1. No clearing is needed on this path
            // because tileRow writes the row instead of adding to it.
            const int y = oy / kernelY;
            const int ky = oy % kernelY;
            float* out = image + static_cast<size_t>(oy) * ow * 4;
            const float* taps = src + static_cast<size_t>(ky) * kernelX * tapStep +
                                (static_cast<size_t>(b) * ih + y) * iw * 4;
            tileRow(out, taps, tapStep, static_cast<size_t>(iw), static_cast<size_t>(kernelX),
                    biasData + 4 * z, post);
          }
          continue;
        }
        const size_t bandFloats = static_cast<size_t>(rowEnd - rowBegin) * ow * 4;
        // The sums start from zero, and an item clears just its own rows. Other bands of the same
        // block may be in progress on other threads, so touching their rows would destroy their
        // sums.
        std::memset(image + static_cast<size_t>(rowBegin) * ow * 4, 0, bandFloats * sizeof(float));
        for (int y = 0; y < ih; ++y) {
          const int oy0 = y * strideY - padY;
          int kyStart, kyEnd;
          // Subtracting rowBegin makes the band the valid range of the clipping. For an input row
          // that starts at output row 5, a band of rows 6 to 9 and 3 undilated taps, the start is
          // -1 and the extent 4, so taps 1 and 2 remain, landing in rows 6 and 7.
          clippedTaps(oy0 - rowBegin, dilateY, kernelY, rowEnd - rowBegin, &kyStart, &kyEnd);
          const size_t rowPixel = (static_cast<size_t>(b) * ih + y) * iw;
          for (int ky = kyStart; ky < kyEnd; ++ky) {
            float* row = image + static_cast<size_t>(oy0 + ky * dilateY) * ow * 4;
            const float* taps = src + static_cast<size_t>(ky) * kernelX * tapStep + rowPixel * 4;
            scatterRow(row, taps, tapStep, tapRuns.data(), static_cast<size_t>(kernelX),
                       static_cast<size_t>(strideX));
          }
        }
        float* rows = image + static_cast<size_t>(rowBegin) * ow * 4;
        // The bias and clamp are applied in place once all input rows have been added. Clamping
        // earlier would cut partial sums that later taps could still bring back into range.
        core->addBiasClamp(rows, rows, biasData + 4 * z,
                           static_cast<size_t>(rowEnd - rowBegin) * ow, 0, 0, 1, post);
      }
    }
  };
  mScatter = scatter;
  mScatterItems = static_cast<size_t>(items);
  mThreads = threads;
  // Every output value written, and each tap's product read, once.
  mScatterElements =
      static_cast<size_t>(ocBlocks) * 4 *
      (static_cast<size_t>(batch) * oh * ow + static_cast<size_t>(kernelSize) * plane);
  // Released only after the plan is made, so that memory the plan requests cannot coincide with
  // the column. The run still works at this address, but it fills the column and consumes it
  // within one onExecute, so no content has to last between runs.
  backend()->onReleaseBuffer(column.get(), MemoryKind::Dynamic);
  return kNoError;
}

// The product has to be complete before the scatter begins, because one band of output rows can
// gather products of input pixels that different threads computed.
ErrorCode DeconvolutionGemmCol2Im::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  if (mDirect) {
    const Direct& d = *mDirect;
    const float* input = inputs[0]->host<float>();
    const size_t line = 4 * d.positions;
    parallelForPieces(d.positions, mThreads, (d.l + 4 * d.blocks) * d.positions,
                      [&](size_t first, size_t end) {
                        // A piece moves both the column and the input pointer to its first pixel.
                        // The channel offsets are relative to a pixel, so the same table serves
                        // all pieces, while `line` still spans the full row of positions.
                        d.kernel(d.column + 4 * first, line, input + 4 * first, end - first, 1,
                                 d.offsets.data(), d.l, d.pairs.data(), d.blocks, nullptr, nullptr);
                      });
  } else {
    // No addresses are passed, so the product works on the buffers given to plan during the
    // resize. On this path the input must still lie where it lay then.
    mMultiplier->execute(nullptr, nullptr, nullptr, nullptr);
  }
  float* output = outputs[0]->host<float>();
  parallelForPieces(mScatterItems, mThreads, mScatterElements,
                    [&](size_t first, size_t end) { mScatter(output, first, end); });
  return kNoError;
}

DeconvolutionWithPackedWeight::~DeconvolutionWithPackedWeight() {
  // The inner execution may hold addresses inside the weight and bias without owning them, so it
  // must not run once this begins. The bias itself is given back afterwards by the base
  // destructor.
  if (mWeight != nullptr && mWeight->buffer.host != nullptr) {
    backend()->onReleaseBuffer(mWeight.get(), MemoryKind::Static);
  }
  mInner.reset();
}

ErrorCode DeconvolutionWithPackedWeight::onResize(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs) {
  mInnerInputs = {inputs[0], mWeight.get(), mBias.get()};
  return mInner->onResize(mInnerInputs, outputs);
}

ErrorCode DeconvolutionWithPackedWeight::onExecute(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
  // Relies on the list that onResize filled; only the input entry is renewed, as the packed weight
  // and the bias stay the same tensors.
  mInnerInputs[0] = inputs[0];
  return mInner->onExecute(mInnerInputs, outputs);
}

FloatDeconvolution::FloatDeconvolution(const Tensor* input, const Op* op, Backend* backend)
    : DeconvolutionWithPackedWeight(input, op, backend) {
  // Without a bias tensor the execution is unusable, so it stays without mWeight and mInner. A
  // caller has to consult the valid state before a resize, which would go through mInner.
  if (!mValid) return;
  const Convolution2D* conv = convolutionParameters(op);
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  // The holder must stay in scope as long as `weights` is read, since the pointer may lead into
  // the values it owns.
  ConvolutionCommon::getConvParameters(&holder, conv, &weights, &weightCount);
  const CoreFunctions* core = coreOf(backend);
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int oc = mCommon->outputCount();
  const int ocBlocks = upDiv(oc, 4);
  const int kernelSize = mCommon->kernelX() * mCommon->kernelY();
  const int ic = mInputChannels;
  // Counts the product's output values per pixel, with channels rounded up to whole blocks: a 3 x
  // 3 kernel and 6 output channels give 9 * 4 * 2 = 72.
  const int h = kernelSize * 4 * ocBlocks;
  mWeight.reset(
      Tensor::createWithShape({upDiv(h, hP), lP * upDiv(ic, lP), hP}, ElementType::of<float>()));
  std::unique_ptr<Tensor> staging(Tensor::createWithShape({h * ic}, ElementType::of<float>()));
  // If the staging buffer is refused after the weight was acquired, the weight is left to the
  // destructor, which returns it.
  if (!backend->onAcquireBuffer(mWeight.get(), MemoryKind::Static) ||
      !backend->onAcquireBuffer(staging.get(), MemoryKind::Static)) {
    mValid = false;
    return;
  }
  float* temporary = staging->host<float>();
  const int32_t offsets[2] = {kernelSize, kernelSize};
  // For each input channel the taps play the part of pixels and the output channels are packed in
  // fours. The result is ordered by output block, then tap, which is the order in which the
  // scatter walks the column. With 9 taps and 6 output channels, input channel 1 is read from
  // float 54 and written from float 72.
  for (int c = 0; c < ic; ++c) {
    core->packC4(temporary + static_cast<size_t>(c) * ocBlocks * kernelSize * 4,
                 weights + static_cast<size_t>(c) * kernelSize * oc, kernelSize, oc, offsets);
  }
  core->packMatMulB(mWeight->host<float>(), temporary, h, ic, false);
  backend->onReleaseBuffer(staging.get(), MemoryKind::Static);
  mInner = std::make_unique<DeconvolutionGemmCol2Im>(input, op, backend);
}

// The divisions are on integers, so a kernel of 5 with stride 2 gives 2 and stays with the general
// execution, while a kernel of 6 gives 3 and qualifies. One qualifying axis is enough, even one
// whose own stride is 1, as long as the other axis is strided.
bool deconvolutionUsesStrides(const Convolution2DCommon* common, const Backend* backend) {
  if (backend->type() != 0) return false;
  const int sx = common->strideX();
  const int sy = common->strideY();
  if (sx <= 1 && sy <= 1) return false;
  if (common->dilateX() != 1 || common->dilateY() != 1) return false;
  return common->kernelX() / sx > 2 || common->kernelY() / sy > 2;
}

std::unique_ptr<Execution> createDeconvolution(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs, const Op* op,
                                               Backend* backend) {
  const Convolution2D* conv = convolutionParameters(op);
  if (conv == nullptr || conv->common() == nullptr || inputs.empty() || outputs.empty()) {
    return nullptr;
  }
  const Convolution2DCommon* common = conv->common();
  const Tensor* input = inputs[0];
  const int ic = input->channel();
  const int oc = common->outputCount();
  const int group = common->group();
  // The order matters: group is known to be at least 1 before the remainders divide by it.
  if (common->kernelX() < 1 || common->kernelY() < 1 || common->strideX() < 1 ||
      common->strideY() < 1 || common->dilateX() < 1 || common->dilateY() < 1 || oc < 1 ||
      group < 1 || ic < 1 || ic % group != 0 || oc % group != 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: deconvolution parameters do not fit its input", opName(op));
    return nullptr;
  }
  if (group != 1) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: grouped deconvolution is not supported", opName(op));
    return nullptr;
  }
  if (TensorUtils::getDescription(input)->format != DataFormat_NC4HW4 ||
      TensorUtils::getDescription(outputs[0])->format != DataFormat_NC4HW4 ||
      outputs[0]->channel() != oc) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: deconvolutions take channel-packed tensors only", opName(op));
    return nullptr;
  }
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  ConvolutionCommon::getConvParameters(&holder, conv, &weights, &weightCount);
  // The lists come from the model: a short one would be read past its end.
  const int64_t expected = int64_t{ic} * oc * common->kernelX() * common->kernelY();
  const size_t biasCount = conv->bias() != nullptr ? conv->bias()->size() : 0;
  // The product is formed in 64 bits so that large parameters cannot wrap into a matching count.
  // For 8 input channels, 6 output channels and a 3 x 3 kernel, 432 weights are required; the bias
  // list may hold 6 values or be absent.
  if (weights == nullptr || weightCount != expected || expected > INT32_MAX ||
      (biasCount != 0 && biasCount != static_cast<size_t>(oc))) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: weight or bias count does not fit the deconvolution",
              opName(op));
    return nullptr;
  }
  // Both constructors rely on the checks above. A non-null result can still be unusable if memory
  // ran out during construction, which FloatDeconvolution reports through mValid.
  if (deconvolutionUsesStrides(common, backend)) {
    return std::make_unique<DeconvolutionWithStride>(input, op, backend);
  }
  return std::make_unique<FloatDeconvolution>(input, op, backend);
}

bool registerDeconvolutionCreator() {
  // Static storage keeps the creator alive after this function returns, since the registration
  // receives its address.
  static const CPUBackend::FunctionCreator<&createDeconvolution> creator;
  return CPUBackend::addCreator(OpType_Deconvolution, &creator);
}

}  // namespace Tavro
