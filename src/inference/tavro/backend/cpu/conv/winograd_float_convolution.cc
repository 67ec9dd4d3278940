/*
 * Computes float convolutions by Winograd tiles: overlapping alpha x alpha input windows (alpha =
 * unit + kernel - 1) are transformed, multiplied by weights transformed once in the constructor,
 * and transformed back into unit x unit output pixels. Up to eP tiles travel together as one
 * column tile, so each of the alpha x alpha points becomes one packed matrix product. onResize
 * must succeed before onExecute, since it reserves the scratch buffers that runColumnTiles splits
 * by seat. Bias and clamp follow in a second pass, once the column tiles are done. Clones share
 * the weights and bias but own their scratch.
 */
#include "inference/tavro/backend/cpu/conv/winograd_float_convolution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/compute/winograd_matrix_generator.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// The last dimension of each shape is the bytes per value, so strides of these tensors count
// bytes. The seat offsets in runColumnTiles rely on that.
Tensor* byteTensor(const std::vector<int>& shape) {
  return Tensor::createWithShape(shape, ElementType::of<uint8_t>());
}

}  // namespace

// The tile algebra yields neighbouring outputs one pixel apart from a single square kernel, hence
// the demand for equal sides, stride 1 and no dilation. A 3x3 kernel at stride 1 passes; 1x1, 3x5
// or stride 2 do not, and neither does a null table.
bool WinogradFloatConvolution::isApplicable(const Convolution2DCommon* common) {
  if (common == nullptr) return false;
  // A kernel height above its default of 1 is always stored in the table.
  return common->kernelX() == common->kernelY() && common->kernelY() > 1 &&
         common->dilateX() == 1 && common->dilateY() == 1 && common->strideX() == 1 &&
         common->strideY() == 1;
}

// Estimates for each candidate unit how many times cheaper than direct convolution it is, and
// returns the best unit, or 0 when no candidate reaches a rate of 1.
int WinogradFloatConvolution::chooseUnit(const Convolution2DCommon* common, const Tensor* input,
                                         const Tensor* output, int threadNumber, Backend* backend) {
  const CoreFunctions* core = coreOf(backend);
  const int ow = output->width(), oh = output->height(), oc = output->channel();
  const int ic = input->channel();
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int threads = std::max(threadNumber, 1);
  // Larger units leave fewer tiles, so the unit is capped by the output area per thread and eP
  // slot. With a 56x56 output, 4 threads and eP 12, 3136 / 48 rounds up to 66, whose root
  // truncates to 8, so units up to 8 are tried.
  const int tilesPerThread = upDiv(ow * oh, threads * eP);
  const int maxUnit =
      std::clamp(static_cast<int>(std::sqrt(static_cast<float>(tilesPerThread))), 2, 8);
  const int k = common->kernelY();
  const float direct = static_cast<float>(ow) * oh * ic * oc * k * k;
  float bestRate = 0.0f;
  int bestUnit = 0;
  for (int unit = 2; unit <= maxUnit; ++unit) {
    const int alpha = unit + k - 1;
    // Only these transform sizes are considered: a 3x3 kernel can get unit 2, 4 or 6, a 5x5 kernel
    // 2 or 4, and a 7x7 kernel only 2.
    if (alpha != 4 && alpha != 6 && alpha != 8) continue;
    if (core->chooseWinogradDestTransform(alpha, unit) == nullptr) continue;
    const float a2 = static_cast<float>(alpha * alpha);
    // Tiles times the cost of one: source transform, point products, destination transform. For a
    // 24x24 output, 64 channels in and out, kernel 3 and unit 4, that is 36 x (4608 + 147456 +
    // 2560) = 5566464, against 21233664 for direct.
    const float winograd =
        static_cast<float>(upDiv(ow, unit)) * upDiv(oh, unit) *
        (2.0f * a2 * ic + a2 * ic * oc + static_cast<float>(alpha + unit) * unit * oc);
    // The subtracted term grows with alpha and holds back large tiles. In the example above, unit
    // 4 scores 3.81 - 0.48 = 3.33 and unit 6 scores 4.81 - 0.85 = 3.96, so unit 6 wins there.
    const float rate = direct / winograd - 0.12f * a2 / static_cast<float>(k * k);
    if (rate > bestRate) {
      bestRate = rate;
      bestUnit = unit;
    }
  }
  return bestRate < 1.0f ? 0 : bestUnit;
}

// Builds the shared resource once: bias, then weights already in the transform domain. An early
// return leaves mValid false, and the object must not be run then. biasCount stands for the output
// channel count and divides weightCount, so it must be positive.
WinogradFloatConvolution::WinogradFloatConvolution(const Convolution2DCommon* common,
                                                   const Tensor* input, const Tensor* output,
                                                   Backend* backend, const float* weights,
                                                   int weightCount, const float* bias,
                                                   int biasCount, int unit)
    : CPUConvolution(common, backend), mResource(std::make_shared<Resource>()) {
  (void)input;
  (void)output;
  mResource->backend = backend;
  if (!allocBias(mResource.get(), bias, biasCount)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not Enough Memory");
    mValid = false;
    return;
  }
  const CoreFunctions* core = coreOf(backend);
  mKernel = common->kernelY();
  mUnit = unit;
  mAlpha = unit + mKernel - 1;
  mOc = biasCount;
  // The input channel count is recovered from the weight total: 18432 weights with 64 outputs and
  // a 3x3 kernel give 18432 / 64 / 3 / 3 = 32.
  mIc = weightCount / mOc / mKernel / mKernel;
  mThreads = convolutionThreads(backend);
  WinogradMatrixGenerator generator(unit, mKernel, true, 1.0f);
  mA = generator.A();
  mB = generator.B();
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  mSourceTransform = core->chooseWinogradSourceTransform(mAlpha, mAlpha);
  mDestTransform = core->chooseWinogradDestTransform(mAlpha, unit);
  mSourcePackTransform =
      core->chooseWinogradSourceTransformPack(mAlpha, mAlpha, eP, lP, core->pack);
  // Only these two transforms are mandatory. A null mSourcePackTransform merely turns off the
  // fused path in runColumnTiles, and null pair kernels make transformLines go one line at a time.
  if (mSourceTransform == nullptr || mDestTransform == nullptr) {
    mValid = false;
    return;
  }
  mSourcePair = levelVectorKernels().chooseWinogradSourcePair(mAlpha);
  mDestPair = levelVectorKernels().chooseWinogradDestPair(mAlpha, unit);
  makeWorkTensors();

  std::unique_ptr<Tensor> source(
      Tensor::create<float>({mOc, mIc, mKernel, mKernel}, const_cast<float*>(weights)));
  std::shared_ptr<Tensor> transformed = generator.makeWeightTensor(source.get(), lP, hP, true);
  if (transformed == nullptr || transformed->buffer.host == nullptr) {
    mValid = false;
    return;
  }
  std::vector<int> shape = transformed->shape();
  // The extra dimension turns the generator's element shape into a byte count for the uint8
  // tensor.
  shape.push_back(core->bytes);
  mResource->weight.reset(byteTensor(shape));
  mValid = backend->onAcquireBuffer(mResource->weight.get(), MemoryKind::Static);
  if (!mValid) return;
  generator.fillTransformedWeights(transformed.get(), source.get(), true);
  const size_t count = static_cast<size_t>(TensorUtils::elementCount(transformed.get()));
  if (core->bytes == 4) {
    std::memcpy(mResource->weight->buffer.host, transformed->buffer.host, count * sizeof(float));
  } else {
    core->convertFloatToStorage(mResource->weight->buffer.host, transformed->host<float>(), count);
  }
  mPostParameters = getPostParameters();
}

// Shares the weights and bias through mResource, while the work tensors are made anew because two
// executions writing the same scratch would corrupt each other. The thread count comes from the
// new backend and must be set before makeWorkTensors, which sizes the buffers by it.
WinogradFloatConvolution::WinogradFloatConvolution(const WinogradFloatConvolution& source,
                                                   const Convolution2DCommon* common,
                                                   Backend* backend)
    : CPUConvolution(common, backend),
      mResource(source.mResource),
      mA(source.mA),
      mB(source.mB),
      mSourceTransform(source.mSourceTransform),
      mDestTransform(source.mDestTransform),
      mSourcePackTransform(source.mSourcePackTransform),
      mSourcePair(source.mSourcePair),
      mDestPair(source.mDestPair),
      mPostParameters(source.mPostParameters),
      mUnit(source.mUnit),
      mAlpha(source.mAlpha),
      mKernel(source.mKernel),
      mThreads(convolutionThreads(backend)),
      mIc(source.mIc),
      mOc(source.mOc) {
  makeWorkTensors();
}

WinogradFloatConvolution::~WinogradFloatConvolution() = default;

// Each buffer has one slice per thread. The tile buffer holds the transformed source (ic4 blocks)
// followed by the products (oc4 blocks); the transform buffer holds one spare tile, region 0,
// ahead of eP x ic4 tiles, region 1; the operand buffer holds alpha packed operands, as the fused
// path fills that many at once.
void WinogradFloatConvolution::makeWorkTensors() {
  const CoreFunctions* core = coreOf(backend());
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack, bytes = core->bytes;
  const int ic4 = upDiv(mIc, pack), oc4 = upDiv(mOc, pack);
  const int a2 = mAlpha * mAlpha;
  mTileBuffer.reset(byteTensor({mThreads, eP, ic4 + oc4, a2 * pack, bytes}));
  mTransformBuffer.reset(byteTensor({mThreads, eP * ic4 + 1, a2, pack, bytes}));
  mOperandBuffer.reset(byteTensor({mThreads, mAlpha, ic4 * pack * eP, bytes}));
}

ErrorCode WinogradFloatConvolution::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  // Scratch sizes and weight strides were fixed from mIc and mOc, so other channel counts would
  // index outside them.
  if (inputs[0]->channel() != mIc || outputs[0]->channel() != mOc) return kSizeMismatch;
  Backend* cpu = backend();
  Tensor* order[] = {mTileBuffer.get(), mOperandBuffer.get(), mTransformBuffer.get()};
  int acquired = 0;
  for (Tensor* t : order) {
    if (!cpu->onAcquireBuffer(t, MemoryKind::Dynamic)) break;
    ++acquired;
  }
  // Only what was acquired is handed back, also after a partial failure. onExecute still works in
  // these buffers, so it depends on a Dynamic release leaving their host pointers usable.
  for (int i = 0; i < acquired; ++i) cpu->onReleaseBuffer(order[i], MemoryKind::Dynamic);
  return acquired < 3 ? kOutOfMemory : kNoError;
}

// Processes column tiles [first, end) in the scratch slice of `seat`. Two concurrent calls must
// never share a seat, but they may share the output, since each tile writes only its own unit x
// unit pixels.
void WinogradFloatConvolution::runColumnTiles(int first, int end, int seat, const Tensor* input,
                                              Tensor* output) const {
  const CoreFunctions* core = coreOf(backend());
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack;
  const size_t vector = static_cast<size_t>(pack);  // one channel block, the step between vectors
  const int alpha = mAlpha, unit = mUnit, a2 = alpha * alpha;
  const int ic4 = upDiv(mIc, pack), oc4 = upDiv(mOc, pack);
  const int iw = input->width(), ih = input->height();
  const int ow = output->width(), oh = output->height();
  const int batch = input->batch();
  const int wUnit = upDiv(ow, unit), hUnit = upDiv(oh, unit);
  const int total = wUnit * hUnit * batch;
  // Only the last column tile can be short, so its xC equals `remain`: 50 tiles with eP 12 make
  // five column tiles, the last holding 2.
  const int remain = total % eP;
  const size_t inBlock = static_cast<size_t>(iw) * ih * batch * pack;
  const size_t outBlock = static_cast<size_t>(ow) * oh * batch * pack;
  // Distance in values between the weights of consecutive points; it has to match the layout from
  // makeWeightTensor. With 64 outputs, 32 inputs, hP 8 and lP 1 it is 8 x 32 x 8 = 2048.
  const size_t weightPoint = static_cast<size_t>(upDiv(mOc, hP)) * roundUp(mIc, lP) * hP;
  const std::array<size_t, 6> fullParameters = {static_cast<size_t>(remain) * sizeof(float),
                                                static_cast<size_t>(mIc),
                                                static_cast<size_t>(mOc),
                                                static_cast<size_t>(eP) * pack * sizeof(float),
                                                0,
                                                0};
  // The fourth entry is the byte step between output channel blocks, and it must agree with
  // dstZStep: eP columns for a full product, `remain` columns for the short one.
  std::array<size_t, 6> remainParameters = fullParameters;
  remainParameters[3] = static_cast<size_t>(remain) * pack * sizeof(float);

  auto* tileBuffer = reinterpret_cast<float*>(mTileBuffer->host<uint8_t>() +
                                              static_cast<size_t>(seat) * mTileBuffer->stride(0));
  auto* transform = reinterpret_cast<float*>(
      mTransformBuffer->host<uint8_t>() + static_cast<size_t>(seat) * mTransformBuffer->stride(0));
  auto* operand = reinterpret_cast<float*>(mOperandBuffer->host<uint8_t>() +
                                           static_cast<size_t>(seat) * mOperandBuffer->stride(0));
  float* region0 = transform;
  float* region1 = transform + static_cast<size_t>(a2) * pack;
  const float* source = input->host<float>();
  float* destination = output->host<float>();
  const float* weights = mResource->weight->host<float>();

  for (int t = first; t < end; ++t) {
    const int xIndex = t * eP;
    const int xC = std::min(eP, total - xIndex);
    // Nearly full column tiles transform and pack in one pass when the table has the fused kernel.
    const bool fast = mSourcePackTransform != nullptr && 10 * xC > 8 * eP;
    // The fused path always works on eP columns, even when some are spare. With eP 12 it takes 10
    // or more tiles (100 > 96); 9 tiles go the ordinary way, with products spaced by xC.
    const int columns = fast ? eP : xC;
    const size_t dstZStep = static_cast<size_t>(columns) * pack;
    float* products = tileBuffer + static_cast<size_t>(a2) * ic4 * columns * pack;
    if (fast && xC < eP) {
      // The empty tile slots of every line feed the product's spare columns: make them zeros.
      for (int line = 0; line < ic4 * a2; ++line) {
        std::fill_n(region1 + (static_cast<size_t>(line) * eP + xC) * pack,
                    static_cast<size_t>(eP - xC) * pack, 0.0f);
      }
    }

    // Source transform: rows first into region 1, then columns into the tile buffer.
    for (int x = 0; x < xC; ++x) {
      // Tiles count along columns, then rows, then batches. With wUnit 5 and hUnit 4, index 33
      // gives y 6, so batch 1, row 2, column 3.
      const int index = xIndex + x;
      const int y = index / wUnit;
      const int b = y / hUnit, row = y % hUnit, column = index % wUnit;
      const int srcY = row * unit - mPadY, srcX = column * unit - mPadX;
      const int sy = std::max(0, -srcY), ey = std::min(srcY + alpha, ih) - srcY;
      const int sx = std::max(0, -srcX), ex = std::min(srcX + alpha, iw) - srcX;
      const bool full = sy == 0 && sx == 0 && ey == alpha && ex == alpha;
      for (int z = 0; z < ic4; ++z) {
        const float* plane = source + z * inBlock + static_cast<size_t>(b) * ih * iw * pack;
        const float* tile;
        size_t rowStep;
        if (full) {
          tile = plane + (static_cast<size_t>(srcY) * iw + srcX) * pack;
          rowStep = static_cast<size_t>(iw) * pack;
        } else {
          std::fill_n(region0, static_cast<size_t>(a2) * pack, 0.0f);
          for (int yy = sy; yy < ey; ++yy) {
            // A window wholly in the side padding has ex <= sx; the unsigned copy length below
            // would wrap to a huge value without this exit.
            if (ex <= sx) break;
            std::memcpy(region0 + (static_cast<size_t>(yy) * alpha + sx) * pack,
                        plane + (static_cast<size_t>(srcY + yy) * iw + srcX + sx) * pack,
                        static_cast<size_t>(ex - sx) * pack * sizeof(float));
          }
          tile = region0;
          rowStep = static_cast<size_t>(alpha) * pack;
        }
        if (fast) {
          // Rows only: value j of row i lands in line (j, i) of block z, at the tile's slot.
          float* block = region1 + (static_cast<size_t>(z) * a2 * eP + x) * pack;
          transformLines(
              mSourceTransform, mSourcePair, {tile, rowStep, vector},
              {block, static_cast<size_t>(eP) * pack, static_cast<size_t>(alpha) * pack * eP},
              alpha);
          continue;
        }
        transformLines(mSourceTransform, mSourcePair, {tile, rowStep, vector},
                       {region1, vector, static_cast<size_t>(alpha) * pack}, alpha);
        // The first pass left value j of row i at vector j alpha + i, so each line here is one
        // column of the tile. The result is ordered by point, channel block, tile, with point =
        // row index x alpha + column index, the same numbering as the fused path and the weights.
        transformLines(
            mSourceTransform, mSourcePair, {region1, static_cast<size_t>(alpha) * pack, vector},
            {tileBuffer + static_cast<size_t>(z) * xC * pack + x * pack,
             static_cast<size_t>(ic4) * xC * pack, static_cast<size_t>(alpha) * ic4 * xC * pack},
            alpha);
      }
    }

    if (fast) {
      // Columns: the fused kernel transforms the eP tiles of column c of every block and writes
      // alpha operand rows; row j is the operand of point j alpha + c.
      const size_t rowStride = static_cast<size_t>(ic4) * pack * eP;
      for (int c = 0; c < alpha; ++c) {
        for (int z = 0; z < ic4; ++z) {
          mSourcePackTransform(
              region1 +
                  (static_cast<size_t>(z) * a2 * eP + static_cast<size_t>(c) * alpha * eP) * pack,
              operand + static_cast<size_t>(z) * pack * eP, rowStride);
        }
        // These products must finish before the next c, which overwrites the same operand rows.
        // Products of spare columns are computed from zeros and never read back.
        for (int j = 0; j < alpha; ++j) {
          const int p = j * alpha + c;
          core->packedMatMul(products + static_cast<size_t>(p) * oc4 * dstZStep,
                             operand + static_cast<size_t>(j) * rowStride,
                             weights + p * weightPoint, fullParameters.data(), nullptr, nullptr);
        }
      }
    }

    // One product per point over the xC tiles.
    for (int p = 0; p < a2 && !fast; ++p) {
      float* sources[1] = {tileBuffer + static_cast<size_t>(p) * ic4 * xC * pack};
      const int32_t info[4] = {1, xC, xC, 1};
      const int32_t sizes[4] = {xC, mIc, 0, 0};
      core->packMatMulA(operand, sources, info, sizes);
      float* out = products + static_cast<size_t>(p) * oc4 * dstZStep;
      const float* pointWeights = weights + p * weightPoint;
      if (xC == eP) {
        core->packedMatMul(out, operand, pointWeights, fullParameters.data(), nullptr, nullptr);
      } else {
        core->packedMatMulRemain(out, operand, pointWeights, xC, remainParameters.data(), nullptr,
                                 nullptr);
      }
    }

    // Destination transform: columns into region 0, then rows into the output.
    for (int x = 0; x < xC; ++x) {
      const int index = xIndex + x;
      const int y = index / wUnit;
      const int b = y / hUnit, row = y % hUnit, column = index % wUnit;
      const int dstY = row * unit, dstX = column * unit;
      const int ey = std::min(unit, oh - dstY), ex = std::min(unit, ow - dstX);
      for (int z = 0; z < oc4; ++z) {
        // Turns the alpha x alpha points of one tile into alpha lines of `unit` vectors in region
        // 0, one line per column index. The second transform then reads across those lines, one
        // output row at a time.
        transformLines(mDestTransform, mDestPair,
                       {products + z * dstZStep + x * pack, static_cast<size_t>(oc4) * dstZStep,
                        static_cast<size_t>(alpha) * oc4 * dstZStep},
                       {region0, static_cast<size_t>(unit) * pack, vector}, alpha);
        float* plane = destination + z * outBlock + static_cast<size_t>(b) * oh * ow * pack;
        float* corner = plane + (static_cast<size_t>(dstY) * ow + dstX) * pack;
        if (ex == unit) {
          transformLines(mDestTransform, mDestPair,
                         {region0, vector, static_cast<size_t>(unit) * pack},
                         {corner, static_cast<size_t>(ow) * pack, vector}, ey);
          continue;
        }
        // The transform writes `unit` pixels whatever the image width, so at the right edge it
        // goes to region 1, no longer needed by now, and only ex pixels are copied. With width 10
        // and unit 4, the third tile starts at 8 and keeps 2. Writing directly would spill into
        // the next row or past the buffer.
        for (int j = 0; j < ey; ++j) {
          mDestTransform(region0 + j * pack, region1, static_cast<size_t>(unit) * pack, pack);
          std::memcpy(corner + static_cast<size_t>(j) * ow * pack, region1,
                      static_cast<size_t>(ex) * pack * sizeof(float));
        }
      }
    }
  }
}

// Takes lines two at a time when a pair kernel exists and finishes an odd one singly: 3 lines make
// one pair and one single. Within a line, vectorStride separates its values; lineStep leads to the
// next line.
void WinogradFloatConvolution::transformLines(WinogradTransform one, WinogradPairTransform two,
                                              Lines from, TargetLines to, int count) {
  int i = 0;
  if (two != nullptr) {
    for (; i + 2 <= count; i += 2) {
      two(from.base + i * from.lineStep, from.base + (i + 1) * from.lineStep,
          to.base + i * to.lineStep, to.base + (i + 1) * to.lineStep, from.vectorStride,
          to.vectorStride);
    }
  }
  for (; i < count; ++i) {
    one(from.base + i * from.lineStep, to.base + i * to.lineStep, from.vectorStride,
        to.vectorStride);
  }
}

ErrorCode WinogradFloatConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  const CoreFunctions* core = coreOf(backend());
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int ow = output->width(), oh = output->height();
  const int total = upDiv(ow, mUnit) * upDiv(oh, mUnit) * input->batch();
  const int tileCount = upDiv(total, eP);
  // Never more seats than mThreads, the number of slices in the scratch buffers, and never more
  // than there is work. An empty output or batch gives zero tiles and returns at once.
  const int threads = std::min(mThreads, tileCount);
  if (threads <= 0) return kNoError;
  // The threads claim column tiles as they finish the last, each working in the buffers of its
  // seat, so that a thread a busy processor holds up does fewer of them in place of holding up the
  // layer; a tile's values do not depend on the seat that ran it.
  parallelForSeats(static_cast<size_t>(tileCount), static_cast<size_t>(threads),
                   [&](size_t tile, size_t seat) {
                     const int t = static_cast<int>(tile);
                     runColumnTiles(t, t + 1, static_cast<int>(seat), input, output);
                   });
  const int pack = core->pack;
  const int oc4 = upDiv(mOc, pack);
  const size_t plane = static_cast<size_t>(ow) * oh * output->batch();
  float* out = output->host<float>();
  const float* bias = mResource->bias->host<float>();
  // Bias and clamp apply to real output pixels, not to transform-domain values, so they wait until
  // the destination transforms are complete. Each block reads `pack` bias values, so the bias must
  // extend to mOc rounded up to `pack`.
  parallelForWithHelpers(static_cast<size_t>(oc4), static_cast<size_t>(threads) - 1, [&](size_t z) {
    float* block = out + z * plane * pack;
    core->addBiasClamp(block, block, bias + z * pack, plane, 0, 0, 1, mPostParameters.data());
  });
  return kNoError;
}

// The copy goes through the sharing constructor, so no weights are transformed again; it still
// needs its own onResize before it can run.
bool WinogradFloatConvolution::onClone(Backend* backend, const Op* op,
                                       std::unique_ptr<Execution>* dst) {
  return cloneOnCommon(mValid, op, dst, [&](const Convolution2DCommon* common) {
    return std::unique_ptr<Execution>(new WinogradFloatConvolution(*this, common, backend));
  });
}

}  // namespace Tavro
