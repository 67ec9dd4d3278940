#include "inference/tavro/backend/cpu/conv/convolution_tiled.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Integer division rounding toward minus and plus infinity, for offsets that may be negative.
int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int ceilDiv(int a, int b) { return -floorDiv(-a, b); }

// One gather entry: the source of a run of consecutive output columns and its segment
// {columns, depth, column offset, depth offset}.
constexpr size_t kEntryBytes = sizeof(float*) + 4 * sizeof(int32_t);
// The most output rows of a band of a single output channel, and the most bytes of its input's
// planes: kept in the second-level cache while the band's products read them.
constexpr int kOneChannelBandRows = 16;
constexpr size_t kOneChannelBandBytes = 256 << 10;
// The most output pixels of a tile of a convolution that reads one channel block of input in
// place, and the fewest such tiles a thread.
constexpr int kFewChannelRunPixels = 256;
constexpr int kFewChannelTilesPerThread = 4;

// What one resize fixes for the tiles.
struct TilePlan {
  const CoreFunctions* core;
  uint8_t* gather;
  size_t gatherRowBytes;
  uint8_t* entries;
  int entrySlots;  // per thread
  int kernelX, kernelY, strideX, strideY, dilateX, dilateY, padX, padY;
  int iw, ih, ow, oh, batch, ic, oc;
  int eP, lP, pack, bytes;
  int L, plane, tileCount;
  const float* input;
  float* output;
  const float* weights;
  const float* bias;
  std::array<float, 4> post;
  std::array<size_t, 6> parameters;
  // The input of one channel block read straight from memory (null: gathered), the weights in
  // the pairs of blocks it reads, and the output pixels of one of its tiles.
  FewChannelConvolution fewChannels;
  const float* pairWeights;
  int fewRun;
  // A single output channel from the input's channel planes (null: not so), in bands of oneRows
  // output rows, each band's input rows laid out in a seat's scratch: roundUp(ic, 4) planes of
  // oneHeld rows of onePixels pixels, the input from pixel padX of each row on.
  OneChannelRows oneChannel;
  PlanesFromC4 planesFromC4;
  int oneRows, oneHeld, onePixels, oneBands;
  // Value k of a window, in floats from its origin: in the input, and in a run's padded copy.
  std::vector<int32_t> inputOffsets, paddedOffsets;
  int paddedWidth;  // pixels of a row of a run's padded copy
};

// `count` output pixels of output row oy from pixel ox on, at most eP of them, their input read
// from a copy of their window rows with zeros wherever the windows lie outside the input, the
// zeros the gather would have put there.
void runFewChannelPadded(const TilePlan& p, float* padded, float* out, int oy, int ox, int count) {
  const int sy = (oy % p.oh) * p.strideY - p.padY;
  const int sx = ox * p.strideX - p.padX;
  const int image = (oy / p.oh) * p.ih;
  const int width = (count - 1) * p.strideX + (p.kernelX - 1) * p.dilateX + 1;
  for (int ky = 0; ky < p.kernelY; ++ky) {
    float* row = padded + static_cast<size_t>(ky) * p.paddedWidth * p.pack;
    const int iy = sy + ky * p.dilateY;
    if (iy < 0 || iy >= p.ih) {
      std::fill_n(row, static_cast<size_t>(width) * p.pack, 0.0f);
      continue;
    }
    const int first = std::clamp(-sx, 0, width), last = std::clamp(p.iw - sx, first, width);
    std::fill_n(row, static_cast<size_t>(first) * p.pack, 0.0f);
    std::copy_n(p.input + (static_cast<size_t>(image + iy) * p.iw + sx + first) * p.pack,
                static_cast<size_t>(last - first) * p.pack, row + first * p.pack);
    std::fill_n(row + last * p.pack, static_cast<size_t>(width - last) * p.pack, 0.0f);
  }
  const size_t blockStride = static_cast<size_t>(p.plane) * p.pack;
  p.fewChannels(out, blockStride, padded, static_cast<size_t>(count),
                static_cast<size_t>(p.strideX), p.paddedOffsets.data(), static_cast<size_t>(p.L),
                p.pairWeights, static_cast<size_t>(upDiv(p.oc, p.pack)), p.bias, p.post.data());
}

// Tile x, fewRun output pixels, its input read straight from memory row by row: the pixels of a
// row whose windows all lie inside the input read it in place, in one run; those nearer an edge
// read copies of their window rows, eP pixels at most a copy. Either way each output gets the
// bits of the gathered product.
void runFewChannelTile(const TilePlan& p, int seat, int x) {
  float* padded = reinterpret_cast<float*>(p.gather + seat * p.gatherRowBytes);
  const int xStart = x * p.fewRun;
  const int xCount = std::min(p.fewRun, p.plane - xStart);
  const int oyBegin = xStart / p.ow;
  const int oyEnd = (xStart + xCount - 1) / p.ow;
  const size_t blockStride = static_cast<size_t>(p.plane) * p.pack;
  const size_t hBlocks = static_cast<size_t>(upDiv(p.oc, p.pack));
  // The output pixels of a row whose windows lie inside the input across.
  const int extent = (p.kernelX - 1) * p.dilateX + 1;
  const int insideBegin = std::max(0, ceilDiv(p.padX, p.strideX));
  const int insideEnd = std::min(p.ow, floorDiv(p.iw - extent + p.padX, p.strideX) + 1);
  float* out = p.output + static_cast<size_t>(xStart) * p.pack;
  int remaining = xCount;
  for (int oy = oyBegin; oy <= oyEnd; ++oy) {
    const int oxBegin = oy == oyBegin ? xStart % p.ow : 0;
    const int step = std::min(p.ow - oxBegin, remaining);
    const int oxEnd = oxBegin + step;
    const int sy = (oy % p.oh) * p.strideY - p.padY;
    const bool rowsInside = sy >= 0 && sy + (p.kernelY - 1) * p.dilateY < p.ih;
    int inBegin = oxEnd, inEnd = oxEnd;
    if (rowsInside && insideBegin < insideEnd) {
      inBegin = std::clamp(insideBegin, oxBegin, oxEnd);
      inEnd = std::clamp(insideEnd, inBegin, oxEnd);
      // An edge's copy takes a whole tile of eP pixels, and the run in place whole tiles before
      // the other edge's copy: a copy of the one or two pixels at an edge would chain its few
      // sums' multiply-adds one after another.
      if (inBegin > oxBegin) inBegin = std::min(inEnd, oxBegin + roundUp(inBegin - oxBegin, p.eP));
      if (inEnd < oxEnd) inEnd -= (inEnd - inBegin) % p.eP;
    }
    // Copies of at most eP pixels, of as even a length as the piece allows.
    auto padPieces = [&](int from, int to) {
      const int pieces = upDiv(to - from, p.eP);
      for (int i = 0; i < pieces; ++i) {
        const int ox = from + (to - from) * i / pieces;
        const int end = from + (to - from) * (i + 1) / pieces;
        runFewChannelPadded(p, padded, out + static_cast<size_t>(ox - oxBegin) * p.pack, oy, ox,
                            end - ox);
      }
    };
    padPieces(oxBegin, inBegin);
    if (inBegin < inEnd) {
      const int image = (oy / p.oh) * p.ih;
      const int sx = inBegin * p.strideX - p.padX;
      const float* source = p.input + (static_cast<size_t>(image + sy) * p.iw + sx) * p.pack;
      p.fewChannels(out + static_cast<size_t>(inBegin - oxBegin) * p.pack, blockStride, source,
                    static_cast<size_t>(inEnd - inBegin), static_cast<size_t>(p.strideX),
                    p.inputOffsets.data(), static_cast<size_t>(p.L), p.pairWeights, hBlocks, p.bias,
                    p.post.data());
    }
    padPieces(inEnd, oxEnd);
    out += static_cast<size_t>(step) * p.pack;
    remaining -= step;
  }
}

// Band x of output rows of a single output channel, from the planes of its input rows in the
// scratch of `seat`, zeros wherever the windows lie outside the input.
void runOneChannelBand(const TilePlan& p, int seat, int x) {
  float* planes = reinterpret_cast<float*>(p.gather + seat * p.gatherRowBytes);
  const int image = x / p.oneBands;
  const int firstRow = (x % p.oneBands) * p.oneRows;
  const int rows = std::min(p.oneRows, p.oh - firstRow);
  const int held = rows + p.kernelY - 1;
  const size_t rowStep = static_cast<size_t>(p.onePixels);
  const size_t planeStep = static_cast<size_t>(p.oneHeld) * rowStep;
  const int blocks = upDiv(p.ic, p.pack);
  const size_t inputPlane = static_cast<size_t>(p.batch) * p.ih * p.iw;
  // The input pixels of a row the windows read, from planar pixel padX on.
  const int copied = std::min(p.iw, p.onePixels - p.padX);
  for (int b = 0; b < blocks; ++b) {
    float* block = planes + static_cast<size_t>(4 * b) * planeStep;
    for (int h = 0; h < held; ++h) {
      const int iy = firstRow - p.padY + h;
      float* row = block + h * rowStep;
      if (iy < 0 || iy >= p.ih || copied <= 0) {
        for (int j = 0; j < 4; ++j) std::fill_n(row + j * planeStep, rowStep, 0.0f);
        continue;
      }
      for (int j = 0; j < 4; ++j) {
        std::fill_n(row + j * planeStep, p.padX, 0.0f);
        std::fill_n(row + j * planeStep + p.padX + copied, rowStep - p.padX - copied, 0.0f);
      }
      p.planesFromC4(
          row + p.padX, planeStep,
          p.input + (b * inputPlane + static_cast<size_t>(image * p.ih + iy) * p.iw) * p.pack,
          static_cast<size_t>(copied));
    }
  }
  float* out = p.output + static_cast<size_t>(image * p.oh + firstRow) * p.ow * p.pack;
  p.oneChannel(out, planes, planeStep, rowStep, static_cast<size_t>(p.ow),
               static_cast<size_t>(rows), static_cast<size_t>(p.ic), static_cast<size_t>(p.kernelX),
               static_cast<size_t>(p.kernelY), p.weights, static_cast<size_t>(p.pack),
               p.bias != nullptr ? p.bias[0] : 0.0f, p.post.data());
}

// Tile x of eP output positions, gathered into the scratch of `seat` (one per thread).
// Tile x's output blocks [firstBlock, endBlock) of 4 channels, gathered into the buffers of its
// seat. Each output is summed as in the product of all the blocks, so runs of them give its bits.
void runTile(const TilePlan& p, int seat, int x, int firstBlock, int endBlock) {
  float* column = reinterpret_cast<float*>(p.gather + seat * p.gatherRowBytes);
  auto** sources =
      reinterpret_cast<float**>(p.entries + static_cast<size_t>(seat) * p.entrySlots * kEntryBytes);
  auto* segments = reinterpret_cast<int32_t*>(sources + p.entrySlots);
  const int inputPlane = p.batch * p.ih * p.iw;
  const int32_t info[4] = {0, inputPlane, p.eP, p.strideX};
  const int xStart = x * p.eP;
  const int xCount = std::min(p.eP, p.plane - xStart);
  const int oyBegin = xStart / p.ow;
  const int oyEnd = (xStart + xCount - 1) / p.ow;
  bool needZero = false;
  int n = 0;
  int eOffset = 0;
  int remaining = xCount;
  for (int oy = oyBegin; oy <= oyEnd; ++oy) {
    const int oxBegin = oy == oyBegin ? xStart % p.ow : 0;
    const int step = std::min(p.ow - oxBegin, remaining);
    const int sy = (oy % p.oh) * p.strideY - p.padY;
    const int kyStart = std::max(0, ceilDiv(-sy, p.dilateY));
    const int kyEnd = std::min(p.kernelY, ceilDiv(p.ih - sy, p.dilateY));
    if (kyEnd - kyStart < p.kernelY) needZero = true;
    const int rowBase = (oy / p.oh) * p.ih + sy;
    // A run whose every window lies inside the row reads each tap for all its columns; only the
    // others clip, by divisions that would otherwise cost more than a small tile's gather.
    const bool inside =
        oxBegin * p.strideX - p.padX >= 0 &&
        (oxBegin + step - 1) * p.strideX + (p.kernelX - 1) * p.dilateX - p.padX < p.iw;
    for (int ky = kyStart; ky < kyEnd; ++ky) {
      for (int kx = 0; kx < p.kernelX; ++kx) {
        const int sxBase = kx * p.dilateX - p.padX;
        const int start =
            inside ? 0
                   : std::max(0, ceilDiv(p.padX - kx * p.dilateX - oxBegin * p.strideX, p.strideX));
        const int end =
            inside
                ? step
                : std::min(step, floorDiv(p.iw + p.padX - kx * p.dilateX - 1 - oxBegin * p.strideX,
                                          p.strideX) +
                                     1);
        if (end - start < step) needZero = true;
        if (start >= end) continue;
        const int sx = (oxBegin + start) * p.strideX + sxBase;
        const int sourceRow = rowBase + ky * p.dilateY;
        sources[n] =
            const_cast<float*>(p.input) + (static_cast<size_t>(sourceRow) * p.iw + sx) * p.pack;
        int32_t* segment = segments + 4 * n;
        segment[0] = end - start;
        segment[1] = p.ic;
        segment[2] = eOffset + start;
        segment[3] = (ky * p.kernelX + kx) * p.ic;
        ++n;
      }
    }
    eOffset += step;
    remaining -= step;
  }
  if (needZero || p.lP != 1) {
    std::memset(column, 0, static_cast<size_t>(roundUp(p.L, p.lP)) * p.eP * p.bytes);
  }
  if (n > 0) {
    int32_t gatherInfo[4] = {n, info[1], info[2], info[3]};
    p.core->packMatMulA(column, sources, gatherInfo, segments);
  }
  float* out = p.output + static_cast<size_t>(xStart) * p.pack +
               static_cast<size_t>(firstBlock) * p.plane * p.pack;
  std::array<size_t, 6> parameters = p.parameters;
  parameters[2] =
      static_cast<size_t>(std::min(p.oc - p.pack * firstBlock, p.pack * (endBlock - firstBlock)));
  // A block of output channels is a line of hP = pack columns of the packed weights.
  const float* weights = p.weights + static_cast<size_t>(firstBlock) * roundUp(p.L, p.lP) * p.pack;
  const float* bias =
      p.bias != nullptr ? p.bias + static_cast<size_t>(firstBlock) * p.pack : nullptr;
  if (xCount == p.eP) {
    p.core->packedMatMul(out, column, weights, parameters.data(), p.post.data(), bias);
  } else {
    p.core->packedMatMulRemain(out, column, weights, xCount, parameters.data(), p.post.data(),
                               bias);
  }
}

}  // namespace

// ---- ConvolutionTiledKernel -------------------------------------------------------------------

ConvolutionTiledKernel::ConvolutionTiledKernel(const Convolution2DCommon* common, Backend* backend)
    : CPUConvolution(common, backend), mGatherTensor(new Tensor(2, Tensor::kChannelFirst)) {}

ConvolutionTiledKernel::~ConvolutionTiledKernel() = default;

void ConvolutionTiledKernel::queryPackMode(int* eP, int* lP, int* hP, const CoreFunctions* core) {
  core->getMatMulPackMode(eP, lP, hP);
}

ErrorCode ConvolutionTiledKernel::onResize(const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs) {
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];

  TilePlan p{};
  p.core = core;
  int hP = 0;
  queryPackMode(&p.eP, &p.lP, &hP, core);
  p.pack = core->pack;
  p.bytes = core->bytes;
  p.kernelX = mCommon->kernelX();
  p.kernelY = mCommon->kernelY();
  p.strideX = mCommon->strideX();
  p.strideY = mCommon->strideY();
  p.dilateX = mCommon->dilateX();
  p.dilateY = mCommon->dilateY();
  p.padX = mPadX;
  p.padY = mPadY;
  p.batch = output->batch();
  p.ow = output->width();
  p.oh = output->height();
  p.oc = output->channel();
  p.iw = input->width();
  p.ih = input->height();
  p.ic = input->channel();
  const int threads = convolutionThreads(cpu);
  if (p.batch <= 0 || p.ow <= 0 || p.oh <= 0) {  // nothing to compute
    mThreadCount = 0;
    return kNoError;
  }

  // A column (width 1, kernel 1 wide) is planned as a row.
  if (p.oh >= 2 && p.ow == 1 && p.iw == 1 && p.kernelX == 1) {
    std::swap(p.ow, p.oh);
    std::swap(p.iw, p.ih);
    std::swap(p.kernelX, p.kernelY);
    std::swap(p.strideX, p.strideY);
    std::swap(p.dilateX, p.dilateY);
    std::swap(p.padX, p.padY);
  }
  const int kernelSize = p.kernelX * p.kernelY;
  p.L = kernelSize * p.ic;
  p.bias = inputs.size() > 2 ? inputs[2]->host<float>() : nullptr;

  int gatherRow = p.eP * p.bytes * roundUp(p.L, p.lP);
  // One channel block of input is read straight from memory where the processor has the kernel:
  // a gather would move as many values as the product multiplies.
  p.fewChannels = nullptr;
  if (p.ic <= p.pack && p.pack == 4 && p.bytes == 4 && p.eP == 16 && p.lP == 1 && hP == 4 &&
      (p.strideX == 1 || p.strideX == 2)) {
    p.fewChannels = levelVectorKernels().fewChannelConvolution;
  }
  if (p.fewChannels != nullptr) {
    p.paddedWidth = (p.eP - 1) * p.strideX + (p.kernelX - 1) * p.dilateX + 1;
    for (int ky = 0; ky < p.kernelY; ++ky) {
      for (int kx = 0; kx < p.kernelX; ++kx) {
        for (int c = 0; c < p.ic; ++c) {
          p.inputOffsets.push_back((ky * p.dilateY * p.iw + kx * p.dilateX) * p.pack + c);
          p.paddedOffsets.push_back((ky * p.paddedWidth + kx * p.dilateX) * p.pack + c);
        }
      }
    }
    gatherRow = std::max(gatherRow, p.kernelY * p.paddedWidth * p.pack * p.bytes);
  }
  // A single output channel of a deeper input, at stride one, reads its input's channel planes,
  // each value of a window once a product, at the levels with fused multiply-add: the gather
  // would move as many values as the product multiplies, three quarters of the product's lanes
  // then running on the zero weights of the block's other outputs (the pose landmark networks'
  // 8 channels to 1 at 256 x 256, 3 x 3, on one thread of the Zen 5: 118 us at AVX-512 and 180 at
  // AVX2 with FMA, where the gathered product had taken 767 and 841). In bands of rows whose
  // planes stay within kOneChannelBandBytes; not at all where a single row's would not.
  p.oneChannel = nullptr;
  p.planesFromC4 = nullptr;
  if (p.fewChannels == nullptr && p.oc == 1 && p.ic > p.pack && p.pack == 4 && p.bytes == 4 &&
      p.lP == 1 && hP == 4 && p.strideX == 1 && p.strideY == 1 && p.dilateX == 1 &&
      p.dilateY == 1 && p.padX >= 0 && p.padY >= 0 && p.padX < p.kernelX && p.padY < p.kernelY &&
      levelVectorKernels().oneChannelRows != nullptr &&
      levelVectorKernels().planesFromC4 != nullptr) {
    const auto reach = static_cast<int64_t>(kOneChannelReach);
    const int64_t pixels = (int64_t{p.ow} + reach - 1) / reach * reach + p.kernelX - 1 + reach;
    const int64_t planes = roundUp(p.ic, 4);
    const auto bandBytes = [&](int rows) {
      return planes * (rows + p.kernelY - 1) * pixels * static_cast<int64_t>(sizeof(float));
    };
    int rows = std::min(kOneChannelBandRows, p.oh);
    while (rows > 1 && bandBytes(rows) > static_cast<int64_t>(kOneChannelBandBytes)) --rows;
    if (bandBytes(rows) <= static_cast<int64_t>(kOneChannelBandBytes)) {
      p.oneChannel = levelVectorKernels().oneChannelRows;
      p.planesFromC4 = levelVectorKernels().planesFromC4;
      p.oneRows = rows;
      p.oneHeld = rows + p.kernelY - 1;
      p.onePixels = static_cast<int>(pixels);
      p.oneBands = upDiv(p.oh, rows);
      gatherRow = std::max(gatherRow, static_cast<int>(bandBytes(rows)));
    }
  }
  mGatherTensor->buffer.type = ElementType::of<uint8_t>();
  mGatherTensor->setLength(0, threads);
  mGatherTensor->setLength(1, gatherRow);
  TensorUtils::setLinearLayout(mGatherTensor.get());
  if (!cpu->onAcquireBuffer(mGatherTensor.get(), MemoryKind::Dynamic)) return kOutOfMemory;

  p.plane = p.batch * p.oh * p.ow;
  p.tileCount = p.oneChannel != nullptr ? p.batch * p.oneBands : upDiv(p.plane, p.eP);
  if (p.fewChannels != nullptr) {
    // A tile of the direct reads is an output row (at most kFewChannelRunPixels), not eP pixels:
    // each run sets up its taps and weights once, which at eP pixels cost nearly a third of the
    // products (the person segmentation network's 3 to 16 channels at 256 x 256, stride 2, on
    // one thread of the Zen 5: the kernel alone 105 against 75 us, the step 133 against 97).
    // Shorter where the threads would get fewer than kFewChannelTilesPerThread tiles each.
    p.fewRun = std::clamp(p.ow, p.eP, kFewChannelRunPixels);
    while (p.fewRun > p.eP && upDiv(p.plane, p.fewRun) < kFewChannelTilesPerThread * threads) {
      p.fewRun = std::max(p.eP, p.fewRun / 2);
    }
    p.tileCount = upDiv(p.plane, p.fewRun);
  }
  const int linesPerTile = upDiv(p.eP, p.ow) + 1;
  p.entrySlots = kernelSize * linesPerTile;
  const size_t entryBytes = static_cast<size_t>(threads) * p.entrySlots * kEntryBytes;
  BufferAllocator* allocator = cpu->getBufferAllocator();
  if (entryBytes > static_cast<size_t>(INT32_MAX)) {
    cpu->onReleaseBuffer(mGatherTensor.get(), MemoryKind::Dynamic);
    return kOutOfMemory;
  }
  mEntries = allocator->alloc(static_cast<int32_t>(entryBytes));
  if (!mEntries) {
    cpu->onReleaseBuffer(mGatherTensor.get(), MemoryKind::Dynamic);
    return kOutOfMemory;
  }
  cpu->onReleaseBuffer(mGatherTensor.get(), MemoryKind::Dynamic);
  allocator->free(mEntries);

  // Fewer tiles than threads (a product of few positions, as a fully connected layer's): each
  // tile's output blocks are cut into runs of at least two, about kPiecesPerThread pieces a thread
  // over all the tiles, that the threads claim as they finish the last.
  const int blocks = upDiv(p.oc, p.pack);
  mBlockRuns = 1;
  if (threads > 1 && p.tileCount < threads && p.fewChannels == nullptr && hP == p.pack &&
      blocks >= 2) {
    mBlockRuns =
        std::clamp(upDiv(static_cast<int>(kPiecesPerThread) * threads, p.tileCount), 1, blocks / 2);
  }
  mThreadCount = std::min(threads, p.tileCount * mBlockRuns);
  p.gather = mGatherTensor->host<uint8_t>();
  p.gatherRowBytes = static_cast<size_t>(gatherRow);
  p.entries = mEntries.address();
  p.input = input->host<float>();
  p.output = output->host<float>();
  p.weights = inputs[1]->host<float>();
  const std::vector<float> post = getPostParameters();
  std::copy(post.begin(), post.end(), p.post.begin());
  p.parameters = {static_cast<size_t>(p.eP) * p.bytes,
                  static_cast<size_t>(p.L),
                  static_cast<size_t>(p.oc),
                  static_cast<size_t>(p.plane) * p.pack * p.bytes,
                  0,
                  0};
  mTileCount = p.tileCount;
  mPairWeights.clear();
  mOnChannelPlanes = p.oneChannel != nullptr;
  if (p.oneChannel != nullptr) {
    mTileFunction = [p](int seat, int x) { runOneChannelBand(p, seat, x); };
  } else if (p.fewChannels != nullptr) {
    mPairDepth = static_cast<size_t>(p.L);
    mPairBlocks = static_cast<size_t>(upDiv(p.oc, p.pack));
    mPairWeights.resize(mPairBlocks * p.pack * mPairDepth);
    p.pairWeights = mPairWeights.data();
    mTileFunction = [p](int seat, int x) { runFewChannelTile(p, seat, x); };
  } else {
    const int runs = mBlockRuns;
    mTileFunction = [p, runs, blocks](int seat, int index) {
      const int run = index / p.tileCount;
      runTile(p, seat, index % p.tileCount, blocks * run / runs, blocks * (run + 1) / runs);
    };
  }
  return kNoError;
}

// The threads claim tiles as they finish the last, so that one slowed by a busy processor does
// fewer of them.
ErrorCode ConvolutionTiledKernel::onExecute(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  if (mThreadCount <= 0) return kNoError;
  (void)outputs;
  if (!mPairWeights.empty()) {
    // Weights given as inputs are packed again at every run.
    interleaveBlockPairs(mPairWeights.data(), inputs[1]->host<float>(), mPairDepth, mPairBlocks,
                         4 * mPairDepth);
  }
  parallelForSeats(static_cast<size_t>(mTileCount) * mBlockRuns, static_cast<size_t>(mThreadCount),
                   [this](size_t x, size_t seat) {
                     mTileFunction(static_cast<int>(seat), static_cast<int>(x));
                   });
  return kNoError;
}

// ---- ConvolutionTiledExecution ----------------------------------------------------------------

void ConvolutionTiledExecution::reorderWeights(const float* source, float* destination,
                                               int inputCount, int outputCount, int kernelSize,
                                               const CoreFunctions* core) {
  const size_t block = static_cast<size_t>(inputCount) * kernelSize;
  for (int o = 0; o < outputCount; ++o) {
    const float* src = source + o * block;
    float* dst = destination + o * block;
    for (int c = 0; c < inputCount; ++c) {
      for (int k = 0; k < kernelSize; ++k) dst[k * inputCount + c] = src[c * kernelSize + k];
    }
  }
  if (core->bytes < 4) {
    core->convertFloatToStorage(destination, destination, block * outputCount);
  }
}

ConvolutionTiledExecution::ConvolutionTiledExecution(const Convolution2DCommon* common,
                                                     Backend* backend, const float* weights,
                                                     int weightCount, const float* bias,
                                                     int biasCount)
    : Execution(backend), mResource(std::make_shared<CPUConvolution::Resource>()) {
  mResource->backend = backend;
  mValid = CPUConvolution::allocBias(mResource.get(), bias, biasCount);
  const CoreFunctions* core = static_cast<CPUBackend*>(backend)->coreFunctions();
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int oc = biasCount;
  const int kernelSize = common->kernelX() * common->kernelY();
  const int ic = weightCount / oc / common->kernelX() / common->kernelY();
  const int L = ic * kernelSize;
  mIc = ic;
  mOc = oc;
  mResource->weight.reset(Tensor::createWithShape(
      {core->bytes * hP * lP * upDiv(oc, hP) * upDiv(L, lP)}, ElementType::of<uint8_t>()));
  std::unique_ptr<Tensor> temporary(
      Tensor::createWithShape({oc * L * 4}, ElementType::of<uint8_t>()));
  if (mValid) {
    if (!backend->onAcquireBuffer(mResource->weight.get(), MemoryKind::Static)) {
      mValid = false;
    } else if (!backend->onAcquireBuffer(temporary.get(), MemoryKind::Static)) {
      mValid = false;
    }
  }
  if (!mValid) return;
  float* reordered = temporary->host<float>();
  reorderWeights(weights, reordered, ic, oc, kernelSize, core);
  core->packMatMulB(mResource->weight->host<float>(), reordered, oc, L, true);
  backend->onReleaseBuffer(temporary.get(), MemoryKind::Static);
  mKernel = std::make_shared<ConvolutionTiledKernel>(common, backend);
}

ConvolutionTiledExecution::ConvolutionTiledExecution(
    std::shared_ptr<CPUConvolution::Resource> resource, const Convolution2DCommon* common,
    Backend* backend, int ic, int oc)
    : Execution(backend),
      mResource(std::move(resource)),
      mKernel(std::make_shared<ConvolutionTiledKernel>(common, backend)),
      mIc(ic),
      mOc(oc) {}

ErrorCode ConvolutionTiledExecution::onResize(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  if (inputs[0]->channel() != mIc || outputs[0]->channel() != mOc) return kSizeMismatch;
  mKernelInputs = {inputs[0], mResource->weight.get(), mResource->bias.get()};
  return mKernel->onResize(mKernelInputs, outputs);
}

ErrorCode ConvolutionTiledExecution::onExecute(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  (void)inputs;
  return mKernel->onExecute(mKernelInputs, outputs);
}

bool ConvolutionTiledExecution::onClone(Backend* backend, const Op* op,
                                        std::unique_ptr<Execution>* dst) {
  return cloneOnCommon(mValid, op, dst, [&](const Convolution2DCommon* common) {
    return std::make_unique<ConvolutionTiledExecution>(mResource, common, backend, mIc, mOc);
  });
}

// ---- ConvolutionTiledMultiInputExecution ------------------------------------------------------

ConvolutionTiledMultiInputExecution::ConvolutionTiledMultiInputExecution(
    const Convolution2DCommon* common, Backend* backend)
    : Execution(backend),
      mCommon(common),
      mKernel(std::make_shared<ConvolutionTiledKernel>(common, backend)) {}

ErrorCode ConvolutionTiledMultiInputExecution::onResize(const std::vector<Tensor*>& inputs,
                                                        const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const Tensor* weight = inputs[1];
  if (weight->dimensions() < 2) return kSizeMismatch;
  const int ic = weight->length(1);
  const int k = weight->stride(1);
  const int oc = outputs[0]->channel();
  // The kernel reads the depth from the input and the kernel sizes from the parameters; weights
  // of any other size would be read past their end.
  if (ic != inputs[0]->channel() || k != mCommon->kernelX() * mCommon->kernelY() ||
      weight->length(0) != oc || TensorUtils::elementCount(weight) != oc * ic * k) {
    return kSizeMismatch;
  }
  const int L = ic * k;
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  mPackedWeight.reset(
      Tensor::createWithShape({upDiv(oc, hP), upDiv(L, lP), lP * hP}, ElementType::of<float>()));
  if (core->bytes < 4) {
    mScratch.reset(Tensor::createWithShape({2, L * oc}, ElementType::of<int32_t>()));
  } else {
    mScratch.reset(Tensor::createWithShape({L * oc}, ElementType::of<float>()));
  }
  if (!cpu->onAcquireBuffer(mPackedWeight.get(), MemoryKind::Dynamic) ||
      !cpu->onAcquireBuffer(mScratch.get(), MemoryKind::Dynamic)) {
    return kOutOfMemory;
  }
  mOwnBias.reset();
  const int alignedOc = roundUp(oc, core->pack);
  if (inputs.size() > 2 && TensorUtils::elementCount(inputs[2]) % core->pack == 0 &&
      TensorUtils::elementCount(inputs[2]) >= alignedOc) {
    mKernelInputs = {inputs[0], mPackedWeight.get(), inputs[2]};
  } else {
    mOwnBias.reset(Tensor::createWithShape({alignedOc}, ElementType::of<float>()));
    if (!cpu->onAcquireBuffer(mOwnBias.get(), MemoryKind::Dynamic)) return kOutOfMemory;
    mKernelInputs = {inputs[0], mPackedWeight.get(), mOwnBias.get()};
  }
  cpu->onReleaseBuffer(mScratch.get(), MemoryKind::Dynamic);
  const ErrorCode code = mKernel->onResize(mKernelInputs, outputs);
  cpu->onReleaseBuffer(mPackedWeight.get(), MemoryKind::Dynamic);
  if (mOwnBias) cpu->onReleaseBuffer(mOwnBias.get(), MemoryKind::Dynamic);
  return code;
}

ErrorCode ConvolutionTiledMultiInputExecution::onExecute(const std::vector<Tensor*>& inputs,
                                                         const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const int bytes = core->bytes;
  if (mOwnBias) {
    const int count = mOwnBias->elementSize();
    std::memset(mOwnBias->buffer.host, 0, static_cast<size_t>(count) * bytes);
    if (inputs.size() > 2) {
      const int given = std::min(TensorUtils::elementCount(inputs[2]), count);
      std::memcpy(mOwnBias->buffer.host, inputs[2]->buffer.host,
                  static_cast<size_t>(given) * bytes);
    }
  }
  const Tensor* weight = inputs[1];
  const int ic = weight->length(1);
  const int oc = weight->length(0);
  const int k = weight->stride(1);
  float* scratch = mScratch->host<float>();
  const size_t block = static_cast<size_t>(ic) * k;
  if (bytes == 4) {
    ConvolutionTiledExecution::reorderWeights(weight->host<float>(), scratch, ic, oc, k, core);
  } else {
    float* widened = scratch + block * oc;
    core->convertStorageToFloat(widened, weight->host<void>(), block * oc);
    ConvolutionTiledExecution::reorderWeights(widened, scratch, ic, oc, k, core);
  }
  core->packMatMulB(mPackedWeight->host<float>(), scratch, oc, ic * k, true);
  return mKernel->onExecute(mKernelInputs, outputs);
}

}  // namespace Tavro
