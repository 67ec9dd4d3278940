/*
 * Runs uint8 convolutions, ordinary and depthwise, in integer arithmetic on tensors stored in
 * channel blocks of four. A creator checks the op's table before it builds an execution, and the
 * constructor then repacks weights and biases once into the order the inner loops read. onResize
 * derives padding, scratch sizes and, for depthwise, the interior rectangle from the shapes, so it
 * must succeed before onExecute runs. The ordinary path gathers two output pixels at a time into
 * signed bytes and multiplies them by all output blocks. The depthwise path widens one channel
 * block to int16 and treats border and interior pixels apart. Both finish by adding the bias,
 * requantizing to the output scale and clamping to the activation range.
 */
#include "inference/tavro/backend/cpu/conv/quantized_convolution.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_factory.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kPadValid = 1;

// Halves round away from zero. NaN is caught first because std::clamp passes it through and
// converting it to an integer is undefined. The upper bound is the largest float below 2^31:
// 2147483647 has no float of its own and would round up to 2^31, which overflows the cast.
int32_t roundToInt(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(value), -2147483648.0f, 2147483520.0f));
}

// Keeps the low 32 bits, so 4294967301 becomes 5. Sums built modulo 2^32 still come out right when
// the true total fits in 32 bits, even if a partial term such as the offset product does not.
int32_t wrapToInt32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// A missing record reads as zero point 0 and scale 0. The zero scale makes usableQuantizedTable
// reject the table, so an execution built by the creator has all three records.
int32_t zeroPointOf(const QuantizedParam* q) { return q != nullptr ? q->zeroPoint() : 0; }
float scaleOf(const QuantizedParam* q) { return q != nullptr ? q->scale() : 0.0f; }

// The checks both executions need of the table: a shape that divides, zero points of uint8,
// positive finite scales and a multiplier the fixed-point arithmetic can apply.
bool usableQuantizedTable(const TfQuantizedConv2D* table) {
  if (table == nullptr) return false;
  const Convolution2DCommon* common = table->common();
  // The constructors divide by these counts and size their buffers from them, so zero and negative
  // values have to stop here.
  if (common == nullptr || common->outputCount() <= 0 || common->kernelX() <= 0 ||
      common->kernelY() <= 0 || common->strideX() <= 0 || common->strideY() <= 0 ||
      common->dilateX() <= 0 || common->dilateY() <= 0) {
    return false;
  }
  // Both constructors read one bias per output channel without a bounds check. More entries than
  // that are accepted and ignored; the weight count is left to each class's usable().
  if (table->weight() == nullptr || table->bias() == nullptr ||
      table->bias()->size() < static_cast<uint32_t>(common->outputCount())) {
    return false;
  }
  // A zero point within 0 to 255 also keeps zeroPoint - 128 within a signed byte, which the
  // ordinary convolution relies on when it fills padding slots with that value.
  for (const QuantizedParam* q :
       {table->inputQuant(), table->filterQuant(), table->outputQuant()}) {
    const int32_t zero = zeroPointOf(q);
    const float scale = scaleOf(q);
    if (zero < 0 || zero > 255 || !std::isfinite(scale) || scale <= 0.0f) return false;
  }
  const FixedPointMultiplier m = quantizedOutputMultiplier(
      scaleOf(table->inputQuant()), scaleOf(table->filterQuant()), scaleOf(table->outputQuant()));
  return isUsableMultiplier(m);
}

// The cast is unchecked, so the backend must be a CPUBackend. At least one thread is reported,
// which keeps the scratch shapes from having an empty first dimension.
int threadsOf(Backend* backend) {
  return std::max(1, static_cast<CPUBackend*>(backend)->threadNumber());
}

// Shared by both executions: T supplies a static usable(op) and a constructor taking the backend
// and the op. The constructors dereference the table without checks, so usable() has to come
// first; a refused op gives null and a log entry.
template <typename T>
class QuantizedCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    if (!T::usable(op)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Quantized convolution with an unusable table");
      return nullptr;
    }
    return std::make_unique<T>(backend, op);
  }
};

}  // namespace

// Turns an activation code into inclusive bounds on the quantized output, cut to what uint8 can
// hold. With zero point 10 and scale 0.05, code 3 (real values 0 to 6) gives {10, 130}, code 2 (-1
// to 1) gives {0, 30} because 10 - 20 is raised to 0, and code 1 gives {10, 255}. Any other code
// leaves the full range.
std::pair<int32_t, int32_t> quantizedActivationRange(int activation, int32_t zeroPoint,
                                                     float scale) {
  switch (activation) {
    case 3:
      return {std::max(0, zeroPoint + roundToInt(0.0f / scale)),
              std::min(255, zeroPoint + roundToInt(6.0f / scale))};
    case 2:
      return {std::max(0, zeroPoint + roundToInt(-1.0f / scale)),
              std::min(255, zeroPoint + roundToInt(1.0f / scale))};
    case 1:
      return {std::max(0, zeroPoint + roundToInt(0.0f / scale)), 255};
    default:
      return {0, 255};
  }
}

FixedPointMultiplier quantizedOutputMultiplier(float inputScale, float filterScale,
                                               float outputScale) {
  // The two scales are multiplied in float and the result is widened only for the division.
  // Multiplying in double could change the last bits of the ratio, and with them the fixed-point
  // multiplier and some rounded outputs.
  const float product = inputScale * filterScale;
  return fixedPointMultiplier(static_cast<double>(product) / static_cast<double>(outputScale));
}

// ---------------------------------------------------------------------------------------------

bool QuantizedConvolution::usable(const Op* op) {
  // A null op or one whose union holds another table type yields null here, which
  // usableQuantizedTable refuses.
  const TfQuantizedConv2D* table = op != nullptr ? op->main_as_TfQuantizedConv2D() : nullptr;
  if (!usableQuantizedTable(table)) return false;
  const Convolution2DCommon* common = table->common();
  // The weights must fill a whole number of input channels, since the constructor gets the input
  // count by division. With 16 outputs and a 3x3 kernel one input channel takes 144 weights, so
  // 1152 weights mean 8 input channels and 1153 are refused. The product is taken in 64 bits so
  // that large dimensions do not overflow int.
  const int64_t perInput = int64_t{common->outputCount()} * common->kernelX() * common->kernelY();
  const int64_t weights = table->weight()->size();
  return weights > 0 && weights % perInput == 0;
}

// Keeps a pointer to the op's table and reads the padding mode through it again in onResize, so
// the op's data must outlive the execution. The op must have passed usable().
QuantizedConvolution::QuantizedConvolution(Backend* backend, const Op* op)
    : Execution(backend), mParameters(op->main_as_TfQuantizedConv2D()) {
  const Convolution2DCommon* common = mParameters->common();
  const int oc = common->outputCount();
  const int kx = common->kernelX(), ky = common->kernelY();
  const int ic = static_cast<int>(mParameters->weight()->size() / oc / kx / ky);
  mOutputCount = oc;
  mInputCount = ic;
  QuantizedConvolutionParams& p = mConvolution;
  p.inputChannelBlocks = upDiv(ic, 4);
  // A depth group is 16 input bytes: four channel blocks of four, counted across all kernel taps.
  // A 3x3 kernel over 5 input channels has 2 blocks a tap, 18 in all, hence 5 groups or 80 bytes
  // per output pixel, the unused tail being padding.
  p.depthGroupCount = upDiv(kx * ky * p.inputChannelBlocks, 4);
  p.dilateX = common->dilateX();
  p.dilateY = common->dilateY();
  p.strideX = common->strideX();
  p.strideY = common->strideY();
  p.kernelX = kx;
  p.kernelY = ky;
  p.padX = common->padX();
  p.padY = common->padY();

  const QuantizedParam* inputQuant = mParameters->inputQuant();
  const QuantizedParam* filterQuant = mParameters->filterQuant();
  const QuantizedParam* outputQuant = mParameters->outputQuant();
  const FixedPointMultiplier m =
      quantizedOutputMultiplier(scaleOf(inputQuant), scaleOf(filterQuant), scaleOf(outputQuant));
  QuantizedConvolutionOutputParams& o = mOutput;
  o.multiplier = m.multiplier;
  o.leftShift = m.leftShift;
  o.rightShift = m.rightShift;
  mActivation = mParameters->activationType();
  const auto range =
      quantizedActivationRange(mActivation, zeroPointOf(outputQuant), scaleOf(outputQuant));
  o.activationMin = range.first;
  o.activationMax = range.second;
  o.outputOffset = zeroPointOf(outputQuant);
  // Both operands are stored shifted down by 128 to fit signed bytes, so their zero points move by
  // the same amount. The differences x - zero and w - zero are unchanged by this.
  o.filterOffset = zeroPointOf(filterQuant) - 128;
  o.inputOffset = zeroPointOf(inputQuant) - 128;

  const int ocBlocks = upDiv(oc, 4);
  const int groups = p.depthGroupCount;
  // Padding slots hold the filter offset, so that they cancel against the row offsets.
  mWeights.assign(static_cast<size_t>(ocBlocks) * groups * 64, static_cast<int8_t>(o.filterOffset));
  // Starts as though every one of the 16 x groups slots were padding. Each real weight then adds
  // its difference from the padding value, so the total matches what mWeights holds, padding
  // included.
  std::vector<int64_t> kernelSum(static_cast<size_t>(oc), int64_t{16} * groups * o.filterOffset);
  const uint8_t* weight = mParameters->weight()->data();
  for (int tap = 0; tap < kx * ky; ++tap) {
    for (int c = 0; c < ic; ++c) {
      // d numbers the channel blocks over all taps, and onExecute must place its input bytes by
      // the same number. The source order is tap, input channel, output channel. The packed order
      // is output block, depth group, output lane, then 16 input bytes: for a 1x1 kernel with 5
      // inputs, input 4 of output 6 has d = 1 and lands at ((1 x 1 + 0) x 4 + 2) x 16 + 4 = 100.
      const int d = tap * p.inputChannelBlocks + c / 4;
      for (int oz = 0; oz < oc; ++oz) {
        const int w = weight[(static_cast<size_t>(tap) * ic + c) * oc + oz];
        // No packed weight is -128, so that a signed byte product never saturates.
        const int shifted = w == 0 ? -127 : w - 128;
        mWeights[((static_cast<size_t>(oz / 4) * groups + d / 4) * 4 + oz % 4) * 16 + (d % 4) * 4 +
                 c % 4] = static_cast<int8_t>(shifted);
        kernelSum[static_cast<size_t>(oz)] += shifted - o.filterOffset;
      }
    }
  }
  const int64_t offsetProduct = int64_t{o.inputOffset} * groups * o.filterOffset * 16;
  o.offsetProduct = wrapToInt32(offsetProduct);
  // Rounded up to whole blocks because onExecute adds four biases per block; lanes past the last
  // output channel keep 0.
  mBias.assign(static_cast<size_t>(ocBlocks) * 4, 0);
  for (int oz = 0; oz < oc; ++oz) {
    mBias[static_cast<size_t>(oz)] =
        wrapToInt32(offsetProduct + mParameters->bias()->Get(static_cast<uint32_t>(oz)) -
                    int64_t{o.inputOffset} * kernelSum[static_cast<size_t>(oz)]);
  }
}

ErrorCode QuantizedConvolution::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  // The packed weights fix both channel counts, so a new shape may change the plane and the batch
  // but not the channels.
  if (input->dimensions() < 4 || output->dimensions() < 4 || input->channel() != mInputCount ||
      output->channel() != mOutputCount || input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  QuantizedConvolutionParams& p = mConvolution;
  const int s = mParameters->common()->padMode() == kPadValid ? 1 : 0;
  p.inputWidth = input->width();
  p.inputHeight = input->height();
  p.outputWidth = output->width();
  p.outputHeight = output->height();
  // The leading padding is worked out from the actual shapes and replaces the values copied in the
  // constructor. An input of 5, kernel 3, stride 1 and output of 5 give (3 + 4 - 5) / 2 = 1. With
  // an odd total, the extra element falls on the trailing side: kernel 2 over 4 to 4 gives 1 / 2 =
  // 0.
  p.padX = (p.kernelX + (p.outputWidth - 1) * p.strideX - p.inputWidth + s) / 2;
  p.padY = (p.kernelY + (p.outputHeight - 1) * p.strideY - p.inputHeight + s) / 2;
  const int pairs = upDiv(p.outputWidth * p.outputHeight, 2);
  // Work is shared out in pairs of pixels, so more seats than pairs would only take scratch that
  // nobody fills.
  mThreads = std::min(threadsOf(backend()), std::max(1, pairs));
  const int ocBlocks = upDiv(mOutputCount, 4);
  TensorUtils::setShape(&mIm2Col, {mThreads, 2, p.depthGroupCount * 16});
  mIm2Col.buffer.type = ElementType::of<int8_t>();
  TensorUtils::setShape(&mProducts, {mThreads, 2, ocBlocks * 4});
  mProducts.buffer.type = ElementType::of<int32_t>();
  TensorUtils::setShape(&mRowOffsets, {mThreads, 2});
  mRowOffsets.buffer.type = ElementType::of<int32_t>();
  Tensor* work[] = {&mIm2Col, &mProducts, &mRowOffsets};
  // All three are acquired before the first is released, because onExecute uses them at the same
  // time.
  for (Tensor* t : work) {
    if (!backend()->onAcquireBuffer(t, MemoryKind::Dynamic)) return kOutOfMemory;
  }
  for (Tensor* t : work) backend()->onReleaseBuffer(t, MemoryKind::Dynamic);
  return kNoError;
}

ErrorCode QuantizedConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const QuantizedConvolutionParams& p = mConvolution;
  const QuantizedConvolutionOutputParams& o = mOutput;
  const int batch = input->batch();
  const int plane = p.outputWidth * p.outputHeight;
  const int inPlane = p.inputWidth * p.inputHeight;
  const int pairs = upDiv(plane, 2);
  const int groups = p.depthGroupCount;
  const int ocBlocks = upDiv(mOutputCount, 4);
  // The distance between two channel blocks of the same pixel: a block holds the planes of the
  // whole batch one after another, four bytes a pixel. An image is therefore reached by a plane
  // offset, not by a step over all its channels.
  const size_t blockStep = static_cast<size_t>(batch) * inPlane * 4;
  const size_t outBlockStep = static_cast<size_t>(batch) * plane * 4;
  // With a 1x1 kernel, stride 1 and no padding, output pixel i reads input pixel i, so the window
  // arithmetic can go. The block count must also be a multiple of four: then every byte of every
  // group is written and the fill below can be skipped.
  const bool oneByOne = p.kernelX == 1 && p.kernelY == 1 && p.strideX == 1 && p.strideY == 1 &&
                        p.padX == 0 && p.padY == 0 && p.inputChannelBlocks % 4 == 0 &&
                        p.outputWidth == p.inputWidth && p.outputHeight == p.inputHeight;
  const uint8_t* src = input->host<uint8_t>();
  uint8_t* dst = output->host<uint8_t>();
  const int threads = mThreads;
  for (int b = 0; b < batch; ++b) {
    const uint8_t* in = src + static_cast<size_t>(b) * inPlane * 4;
    uint8_t* out = dst + static_cast<size_t>(b) * plane * 4;
    // Pairs of pixels claimed one by one, each gathered into the scratch of its thread's seat.
    parallelForSeats(
        static_cast<size_t>(pairs), static_cast<size_t>(threads), [&](size_t pair, size_t t) {
          // The strides here must match the shapes set in onResize: each seat owns room for two
          // pixels in each of the three buffers.
          int8_t* column = mIm2Col.host<int8_t>() + t * 2 * groups * 16;
          int32_t* products = mProducts.host<int32_t>() + t * 2 * ocBlocks * 4;
          int32_t* rowOffsets = mRowOffsets.host<int32_t>() + t * 2;
          const int u = static_cast<int>(pair);
          // The last pair of an odd plane has a single pixel: 5 pixels make 3 pairs, and the third
          // has count 1.
          const int count = std::min(2, plane - 2 * u);
          // The shifted zero point stands for a real zero, so taps outside the image and unused
          // tail slots add nothing to the result. The fill covers both pixels, 16 bytes each per
          // group, and is repeated for every pair because the previous one left its bytes behind.
          if (!oneByOne) std::memset(column, static_cast<int8_t>(o.inputOffset), groups * 32);
          for (int px = 0; px < count; ++px) {
            const int index = 2 * u + px;
            const int ox = index % p.outputWidth, oy = index / p.outputWidth;
            // The two pixels are interleaved by group: pixel 0 takes bytes 0 to 15 and pixel 1
            // bytes 16 to 31 of each 32.
            int8_t* pixelColumn = column + px * 16;
            if (oneByOne) {
              for (int g = 0; g < groups; ++g) {
                for (int k = 0; k < 16; ++k) {
                  const uint8_t x = in[(4 * g + k / 4) * blockStep + index * 4 + k % 4];
                  pixelColumn[g * 32 + k] = static_cast<int8_t>(x - 128);
                }
              }
            } else {
              // Input position of the first tap; it may be negative. Taps that fall outside are
              // skipped below and keep the filled value.
              const int sx = ox * p.strideX - p.padX, sy = oy * p.strideY - p.padY;
              for (int fy = 0; fy < p.kernelY; ++fy) {
                const int iy = sy + fy * p.dilateY;
                if (iy < 0 || iy >= p.inputHeight) continue;
                for (int fx = 0; fx < p.kernelX; ++fx) {
                  const int ix = sx + fx * p.dilateX;
                  if (ix < 0 || ix >= p.inputWidth) continue;
                  const int tap = fy * p.kernelX + fx;
                  for (int c = 0; c < p.inputChannelBlocks; ++c) {
                    const int d = tap * p.inputChannelBlocks + c;
                    const uint8_t* pixel = in + c * blockStep + (iy * p.inputWidth + ix) * 4;
                    // All four lanes are copied even if the last block has fewer real channels.
                    // The extra lanes meet weights equal to the filter offset, so whatever they
                    // hold cancels.
                    for (int l = 0; l < 4; ++l) {
                      pixelColumn[(d / 4) * 32 + (d % 4) * 4 + l] =
                          static_cast<int8_t>(pixel[l] - 128);
                    }
                  }
                }
              }
            }
            // The term F times the sum of x from the constructor's expansion, which depends on the
            // pixel and so cannot go into the bias. The sum runs over the padding slots too, as
            // their weights also take part in the product.
            int32_t sum = 0;
            for (int g = 0; g < groups; ++g) {
              for (int k = 0; k < 16; ++k) sum += pixelColumn[g * 32 + k];
            }
            rowOffsets[px] = wrapToInt32(int64_t{o.filterOffset} * sum);
          }
          // A lone last pixel still goes through the two-pixel kernel. Its partner's offset is set
          // to a defined value, and its products are never read because the loop below stops at
          // count.
          if (count < 2) rowOffsets[1] = 0;
          int8GemmTile2x4(products, column, mWeights.data(), rowOffsets,
                          static_cast<size_t>(groups), 8 * sizeof(int32_t),
                          static_cast<size_t>(ocBlocks));
          for (int z = 0; z < ocBlocks; ++z) {
            for (int px = 0; px < count; ++px) {
              for (int k = 0; k < 4; ++k) {
                // Products lie by output block, then pixel, then lane, eight to a block. The
                // addition wraps on purpose, to match the biases reduced modulo 2^32. The output
                // zero point is added before clamping because the activation bounds already
                // include it.
                const int32_t acc = wrappingAdd(products[z * 8 + px * 4 + k], mBias[4 * z + k]);
                const int32_t value =
                    requantize(acc, o.multiplier, o.leftShift, o.rightShift) + o.outputOffset;
                out[z * outBlockStep + (2 * u + px) * 4 + k] =
                    static_cast<uint8_t>(std::clamp(value, o.activationMin, o.activationMax));
              }
            }
          }
        });
  }
  return kNoError;
}

// ---------------------------------------------------------------------------------------------

bool QuantizedDepthwiseConvolution::usable(const Op* op) {
  const TfQuantizedConv2D* table = op != nullptr ? op->main_as_TfQuantizedConv2D() : nullptr;
  if (!usableQuantizedTable(table)) return false;
  const Convolution2DCommon* common = table->common();
  // One filter per channel is needed; surplus weights are accepted and not read.
  return table->weight()->size() >=
         uint64_t(common->outputCount()) * common->kernelX() * common->kernelY();
}

QuantizedDepthwiseConvolution::QuantizedDepthwiseConvolution(Backend* backend, const Op* op)
    : Execution(backend), mParameters(op->main_as_TfQuantizedConv2D()) {
  const Convolution2DCommon* common = mParameters->common();
  mStrideY = common->strideY();
  mStrideX = common->strideX();
  mActivation = mParameters->activationType();
  mOutputCount = common->outputCount();
  const int blocks = upDiv(mOutputCount, 4);
  mBias.assign(static_cast<size_t>(blocks) * 4, 0);
  // Unlike the ordinary convolution, no offset terms are folded in: the weights below have their
  // zero point already removed.
  for (int c = 0; c < mOutputCount; ++c)
    mBias[static_cast<size_t>(c)] = mParameters->bias()->Get(c);
  const int kernelSize = common->kernelX() * common->kernelY();
  const int filterZero = zeroPointOf(mParameters->filterQuant());
  mWeight.assign(static_cast<size_t>(blocks) * kernelSize * 4, 0);
  const uint8_t* weight = mParameters->weight()->data();
  for (int c = 0; c < mOutputCount; ++c) {
    for (int p = 0; p < kernelSize; ++p) {
      // The difference lies between -255 and 255, too wide for a byte, hence int16. The source
      // order is tap then channel; the packed order is channel block, tap, lane, so that one tap's
      // four lanes are adjacent. Fill lanes of the last block keep weight 0.
      mWeight[(static_cast<size_t>(c / 4) * kernelSize + p) * 4 + c % 4] =
          static_cast<int16_t>(weight[static_cast<size_t>(p) * mOutputCount + c] - filterZero);
    }
  }
}

ErrorCode QuantizedDepthwiseConvolution::onResize(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  if (input->dimensions() < 4 || output->dimensions() < 4 || input->channel() != mOutputCount ||
      output->channel() != mOutputCount || input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  const Convolution2DCommon* common = mParameters->common();
  const int iw = input->width(), ih = input->height();
  const int ow = output->width(), oh = output->height();
  mThreads = threadsOf(backend());
  // Each thread gets room for one whole channel block of the input plane, widened to int16.
  TensorUtils::setShape(&mScratch, {mThreads, ih, iw, 4});
  mScratch.buffer.type = ElementType::of<int16_t>();
  if (!backend()->onAcquireBuffer(&mScratch, MemoryKind::Dynamic)) return kOutOfMemory;
  backend()->onReleaseBuffer(&mScratch, MemoryKind::Dynamic);

  const int kx = common->kernelX(), ky = common->kernelY();
  mDilationX = common->dilateX();
  mDilationY = common->dilateY();
  QuantizedDepthwiseParams& k = mKernel;
  k.kernelX = static_cast<uint64_t>(kx);
  k.kernelY = static_cast<uint64_t>(ky);
  // These steps are in bytes: four lanes of two bytes each. mInputRowStep below counts int16
  // elements instead, as unit() adds it to a typed pointer.
  k.weightRowStep = static_cast<uint64_t>(kx) * 4 * 2;
  k.dilationXStep = static_cast<uint64_t>(mDilationX) * 4 * 2;
  k.dilationYStep = static_cast<uint64_t>(mDilationY) * iw * 4 * 2;
  k.sourceXStep = static_cast<uint64_t>(mStrideX) * 4 * 2;
  const QuantizedParam* outputQuant = mParameters->outputQuant();
  const FixedPointMultiplier m =
      quantizedOutputMultiplier(scaleOf(mParameters->inputQuant()),
                                scaleOf(mParameters->filterQuant()), scaleOf(outputQuant));
  k.multiplier = m.multiplier;
  k.leftShift = m.leftShift;
  k.rightShift = m.rightShift;
  const auto range =
      quantizedActivationRange(mActivation, zeroPointOf(outputQuant), scaleOf(outputQuant));
  k.activationMin = range.first;
  k.activationMax = range.second;
  k.outputOffset = zeroPointOf(outputQuant);
  mInputZeroPoint = zeroPointOf(mParameters->inputQuant());

  // A total below 2 leaves no leading padding, which also covers negative totals where the input
  // extends past the last window. Input 5, kernel 3, stride 1 and output 5 give a total of 2 and a
  // padding of 1.
  const int numeratorY = mStrideY * (oh - 1) + ky - ih;
  const int numeratorX = mStrideX * (ow - 1) + kx - iw;
  mPadY = numeratorY >= 2 ? numeratorY / 2 : 0;
  mPadX = numeratorX >= 2 ? numeratorX / 2 : 0;
  // Counts the leading outputs whose window starts before the input, capped at the output's
  // extent. With padding 3 and stride 2 the windows start at -3, -1 and 1, so the answer is 2.
  const auto leading = [](int pad, int stride, int extent) {
    if (pad <= 0) return 0;
    int x = 1;
    while (x * stride < pad) ++x;
    return std::min(extent, x);
  };
  mLeft = leading(mPadX, mStrideX, ow);
  mTop = leading(mPadY, mStrideY, oh);
  // Drops trailing columns whose last tap falls beyond the input. With input 5, kernel 3, stride 1
  // and padding 1, column 4 ends at 4 + 2 - 1 = 5, so mRight becomes 4. Stopping at mLeft allows
  // an empty interior but never a reversed one; the rows follow the same rule.
  mRight = ow;
  while (mRight > mLeft && (mRight - 1) * mStrideX + (kx - 1) * mDilationX - mPadX >= iw) --mRight;
  mBottom = oh;
  while (mBottom > mTop && (mBottom - 1) * mStrideY + (ky - 1) * mDilationY - mPadY >= ih) {
    --mBottom;
  }
  mOutputRowBytes = ow * 4;
  mInputRowStep = iw * 4;
  mWeightBlockStep = ky * kx * 4;
  return kNoError;
}

// Computes the four lanes of one output pixel from taps [kyStart, kyEnd) x [kxStart, kxEnd).
// `source` must point at the first of those taps, while `weight` points at tap 0 of the block,
// which is why only the source index subtracts the start. An empty range reads neither and gives
// the requantized bias.
void QuantizedDepthwiseConvolution::unit(uint8_t* dst, const int16_t* source, const int16_t* weight,
                                         const int32_t* bias, int kyStart, int kyEnd, int kxStart,
                                         int kxEnd) const {
  const QuantizedDepthwiseParams& k = mKernel;
  int32_t acc[4] = {0, 0, 0, 0};
  for (int fy = kyStart; fy < kyEnd; ++fy) {
    for (int fx = kxStart; fx < kxEnd; ++fx) {
      const int16_t* s =
          source + (fy - kyStart) * mDilationY * mInputRowStep + (fx - kxStart) * mDilationX * 4;
      const int16_t* w = weight + (fy * static_cast<int>(k.kernelX) + fx) * 4;
      for (int l = 0; l < 4; ++l) acc[l] = wrappingAdd(acc[l], int32_t{s[l]} * int32_t{w[l]});
    }
  }
  for (int l = 0; l < 4; ++l) {
    const int32_t value =
        requantize(wrappingAdd(acc[l], bias[l]), k.multiplier, k.leftShift, k.rightShift) +
        k.outputOffset;
    dst[l] = static_cast<uint8_t>(std::clamp(value, k.activationMin, k.activationMax));
  }
}

ErrorCode QuantizedDepthwiseConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const int batch = input->batch();
  const int iw = input->width(), ih = input->height();
  const int ow = output->width(), oh = output->height();
  const int kx = static_cast<int>(mKernel.kernelX), ky = static_cast<int>(mKernel.kernelY);
  const int blocks = upDiv(input->channel(), 4);
  // No more tasks than channel blocks; a task beyond that would have nothing to do.
  const int tasks = std::min(mThreads, blocks);
  const uint8_t* src = input->host<uint8_t>();
  uint8_t* dst = output->host<uint8_t>();
  int16_t* scratch = mScratch.host<int16_t>();
  // The first and last kernel tap inside [0, extent) from an origin, dilation apart.
  const auto window = [](int origin, int dilation, int kernel, int extent) {
    int start = 0;
    while (start < kernel && origin + start * dilation < 0) ++start;
    int end = start;
    while (end < kernel && origin + end * dilation < extent) ++end;
    return std::pair<int, int>{start, end};
  };
  for (int b = 0; b < batch; ++b) {
    parallelFor(static_cast<size_t>(tasks), [&](size_t t) {
      int16_t* widened = scratch + t * static_cast<size_t>(ih) * iw * 4;
      // Blocks are dealt out in turn: with 5 blocks and 2 tasks, task 0 takes 0, 2, 4 and task 1
      // takes 1, 3. Each task reuses its own scratch for one block after another, so a block must
      // be finished before the next is widened.
      for (int z = static_cast<int>(t); z < blocks; z += tasks) {
        // Planes are ordered by channel block first, then by image within the batch.
        const size_t item = static_cast<size_t>(z) * batch + b;
        uint8ToInt16WithOffset(widened, src + item * ih * iw * 4, mInputZeroPoint,
                               static_cast<size_t>(ih) * iw, 1, 0, 0);
        uint8_t* out = dst + item * oh * ow * 4;
        const int16_t* weight = mWeight.data() + static_cast<size_t>(z) * mWeightBlockStep;
        const int32_t* bias = mBias.data() + 4 * z;
        const auto border = [&](int y0, int y1, int x0, int x1) {
          for (int oy = y0; oy < y1; ++oy) {
            const int sy = oy * mStrideY - mPadY;
            const auto [kyStart, kyEnd] = window(sy, mDilationY, ky, ih);
            for (int ox = x0; ox < x1; ++ox) {
              const int sx = ox * mStrideX - mPadX;
              const auto [kxStart, kxEnd] = window(sx, mDilationX, kx, iw);
              // With no tap inside the image there is no valid source position to form, so the
              // empty ranges are passed with a pointer that unit() does not read.
              if (kyEnd <= kyStart || kxEnd <= kxStart) {
                unit(out + (oy * ow + ox) * 4, widened, weight, bias, 0, 0, 0, 0);
                continue;
              }
              // The first tap inside the block; the taps before it fall outside.
              const int16_t* first =
                  widened + (static_cast<size_t>(sy + kyStart * mDilationY) * iw + sx +
                             kxStart * mDilationX) *
                                4;
              unit(out + (oy * ow + ox) * 4, first, weight, bias, kyStart, kyEnd, kxStart, kxEnd);
            }
          }
        };
        // The four strips and the interior cover each output pixel once: the top and bottom strips
        // take full rows, corners included, and the side strips take just the rows between them.
        border(0, mTop, 0, ow);
        border(std::max(mBottom, mTop), oh, 0, ow);
        border(mTop, mBottom, 0, mLeft);
        border(mTop, mBottom, std::max(mRight, mLeft), ow);
        for (int oy = mTop; oy < mBottom; ++oy) {
          for (int ox = mLeft; ox < mRight; ++ox) {
            // From mTop and mLeft on, the window starts inside the input, and before mBottom and
            // mRight it also ends there, so every tap can be used without the window search.
            const int16_t* origin =
                widened +
                (static_cast<ptrdiff_t>(oy * mStrideY - mPadY) * iw + ox * mStrideX - mPadX) * 4;
            unit(out + (oy * ow + ox) * 4, origin, weight, bias, 0, ky, 0, kx);
          }
        }
      }
    });
  }
  return kNoError;
}

// ---------------------------------------------------------------------------------------------

bool registerQuantizedConvolutionCreator() {
  // The backend is given the creator's address, so the object is static and outlives this call.
  static const QuantizedCreator<QuantizedConvolution> creator;
  return CPUBackend::addCreator(OpType_TfQuantizedConv2D, &creator);
}

bool registerQuantizedDepthwiseCreator() {
  // Both op types carry the same table type; the op type registered here is what selects the
  // depthwise reading of its weights.
  static const QuantizedCreator<QuantizedDepthwiseConvolution> creator;
  return CPUBackend::addCreator(OpType_QuantizedDepthwiseConv2D, &creator);
}

}  // namespace Tavro
