#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/fused_sum.h"
#include "inference/tavro/compute/matmul_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/aligned_memory.h"

namespace Tavro {
namespace {

// The deepest reduction that runs straight on the C4 input whatever its output channels.
constexpr int kDirectDepth = 24;
// A reduction deeper than kDirectLongDepth to at most kDirectLongBlocks output blocks runs straight
// on the C4 input too: two groups of the kernel's output blocks (24 and 16 channels), so that each
// pixel's input is read at most twice, from the cache, where the packed product copies it into
// panels and reads each panel once a block. (At 56 x 56 the projections of 144 channels to 24 took
// 230 to 255 us where the panels took 345 to 355; of 240 channels to 40 at 28 x 28, 170 against
// 189. From 32 channels to 24 at 112 x 112 it gained 56 us with FMA, and lost as much in the
// depthwise step after it without, which reads what it wrote.) At the levels without fused
// multiply-add only one group of output blocks runs direct: there the projections of 144 and 240
// channels to 40 at 28 x 28 took 6 and 12 % longer direct than on the panels (fastest of 600 runs),
// where those to 24 at 56 x 56 took 7 % less.
constexpr int kDirectLongDepth = 32;
constexpr int kDirectLongBlocks = 10;
constexpr int kDirectLongBlocksUnfused = 6;
// Positions a run of the direct product, a multiple of the kernel's groups of 4, 6 and 8: long
// enough that the kernel's set-up of each group of output blocks is small beside it (runs of 48
// took 8 % longer on an 8 to 32 layer at 96 x 96), short enough that the run's output is still in
// the cache when its fused sum follows.
constexpr size_t kDirectRun = 192;
// On several threads, at least this many direct runs a thread, each a whole number of
// kDirectRunQuantum positions (the kernel's groups of 4, 6 and 8) and at most kDirectRun: the
// threads claim them as they finish the last, so a thread slowed by a busy processor takes fewer.
constexpr int kDirectRunsPerThread = 4;
constexpr size_t kDirectRunQuantum = 24;
// The fewest quanta of positions a thread on which a product runs direct on several threads as on
// one: a plane of fewer leaves threads without a run, or with one where another has two.
constexpr int kDirectQuantaPerThread = 2;
// A smaller plane runs direct on several threads as on one where its output blocks give each
// thread kDirectShareGroups groups of kDirectShareGroupBlocks or more: each thread takes whole
// groups of output blocks (the sixteen-lane kernel's four blocks a register, two of its pairs)
// over every position, in runs of positions of kDirectRunQuantum and more, where the panels copy
// the input into panels in one loop and multiply them in another.
constexpr int kDirectShareGroups = 3;
constexpr int kDirectShareGroupBlocks = 4;

}  // namespace

PointwiseConvolutionExecution::PointwiseConvolutionExecution(const Convolution2DCommon* common,
                                                             Backend* backend, const float* weights,
                                                             int weightCount, const float* bias,
                                                             int biasCount)
    : CPUConvolution(common, backend), mResource(std::make_shared<Resource>()) {
  const int oc = biasCount;
  const int ic = weightCount / oc;
  mIc = ic;
  mOc = oc;
  mResource->backend = backend;
  if (!allocBias(mResource.get(), bias, biasCount)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not Enough Memory");
    mValid = false;
    return;
  }
  const CoreFunctions* core = static_cast<CPUBackend*>(backend)->coreFunctions();
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  mResource->weight.reset(
      Tensor::createWithShape({upDiv(oc, hP), roundUp(ic, lP), hP}, ElementType::of<float>()));
  mValid = backend->onAcquireBuffer(mResource->weight.get(), MemoryKind::Static);
  if (!mValid) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not Enough Memory");
    return;
  }
  core->packMatMulB(mResource->weight->host<float>(), weights, oc, ic, true);
}

PointwiseConvolutionExecution::PointwiseConvolutionExecution(std::shared_ptr<Resource> resource,
                                                             const Convolution2DCommon* common,
                                                             Backend* backend, int ic, int oc)
    : CPUConvolution(common, backend), mResource(std::move(resource)), mIc(ic), mOc(oc) {}

ErrorCode PointwiseConvolutionExecution::onResize(const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs) {
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  mUnits.clear();
  mDirect.reset();
  mDirectBlockShares = mDirectBlockRuns = 0;
  mBands.reset();
  mFused.reset();
  mBlock.reset();
  mPlane = {};
  mAddend = nullptr;
  // With a fused producer the depthwise step's input follows the step's own.
  const bool withAddend = mSum && mSum->withAddend;
  const Tensor* addend = withAddend ? (inputs.size() >= 2 ? inputs[1] : nullptr) : nullptr;
  mAddend = addend;
  // An addend of fewer channels holds whole blocks of a single image: its lines are the output's
  // first ones.
  const bool fewer = addend != nullptr && addend->channel() < mOc;
  if (withAddend &&
      (addend == nullptr || !isPackedImageOf(addend, ElementType::of<float>()) ||
       addend->batch() != outputs[0]->batch() || addend->channel() > mOc ||
       (fewer && (addend->channel() % 4 != 0 || addend->batch() != 1)) ||
       addend->height() != outputs[0]->height() || addend->width() != outputs[0]->width())) {
    return kSizeMismatch;
  }
  if (inputs[0]->channel() != mIc || outputs[0]->channel() != mOc ||
      inputs[0]->batch() != outputs[0]->batch() || inputs[0]->width() != outputs[0]->width() ||
      inputs[0]->height() != outputs[0]->height()) {
    return kSizeMismatch;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctions* core = cpu->coreFunctions();
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int bytes = core->bytes;
  const int e = output->batch() * output->height() * output->width();
  const int ic = input->channel();
  const int oc = output->channel();
  const int icC4 = upDiv(ic, 4);
  const int ocC4 = upDiv(oc, 4);
  mPlane = {output->batch(), output->width(), output->height()};
  const int threads = convolutionThreads(cpu);
  (void)icC4;
  if (e <= 0) return kNoError;
  // A deep reduction to few channels runs direct on every thread count, each thread taking runs of
  // positions, whose deep input the shares by positions would each copy into panels (four threads
  // took 5 to 9 % less time on the MobileNetV2-like, face landmark, palm and pose networks). So
  // does any product that runs direct on one thread where its positions give each thread
  // kDirectQuantaPerThread quanta: the panels' copies of the input cost more than the threads
  // gain (on four threads of the Zen 5 the segmentation, face detection and face landmark networks
  // took 7 to 14 % less time, the hand, palm, pose and MobileNetV2-like ones up to 5 % less, and
  // the products of 480 and 672 channels to 80 and 112 at 14 x 14 about a quarter less). A
  // smaller plane keeps the shares below, which also split the output channels: 288 channels to
  // 288 at 4 x 4, a single run direct, took twice as long on four threads. Unless its output
  // blocks give each thread kDirectShareGroups groups or more: then each thread runs direct on
  // whole groups of them over every position, in one loop where the panels took two and a copy
  // (on four threads of the Zen 5 the hand network's projections of 1152 channels to 192 at
  // 7 x 7 took 30 us where they had taken 50, the palm network's of 256 to 256 at 12 x 12 and
  // 6 x 6 27 and 11 us where they had taken 38 and 17; medians of five alternated rounds).
  const bool directByPositions =
      threads > 1 &&
      upDiv(e, static_cast<int>(kDirectRunQuantum)) >= kDirectQuantaPerThread * threads &&
      directOnOneThread(e);
  const bool directByBlocks = threads > 1 && !directByPositions && !deepToFewChannels() &&
                              ocC4 >= kDirectShareGroups * kDirectShareGroupBlocks * threads &&
                              directOnOneThread(e);
  if (threads == 1 || directByPositions || directByBlocks || deepToFewChannels()) {
    planDirect(addend, e,
               (threads == 1 || directByPositions || directByBlocks) && directOnOneThread(e));
  }
  if (mDirect && directByBlocks) {
    // A whole number of shares a thread, one or two, each of whole groups of blocks; each share's
    // positions in as many runs of whole quanta as give the threads two indices each.
    const int groups = upDiv(ocC4, kDirectShareGroupBlocks);
    const int perThread = std::clamp(groups / (2 * kDirectShareGroups * threads), 1, 2);
    mDirectBlockShares = static_cast<size_t>(perThread * threads);
    const size_t quanta = static_cast<size_t>(upDiv(e, static_cast<int>(kDirectRunQuantum)));
    mDirectBlockRuns = std::min<size_t>(quanta, static_cast<size_t>(3 - perThread));
    releasePacked();
    return kNoError;
  }
  if (mDirect) {
    // On several threads the runs are as many as a whole number a thread and their quanta shared
    // out evenly, so that each thread's own share of the runs is within a quantum of the others':
    // runs of one length left 17 of them at 56 x 56 for four threads, one thread taking a fifth.
    const size_t quanta = static_cast<size_t>(upDiv(e, static_cast<int>(kDirectRunQuantum)));
    const size_t count = static_cast<size_t>(threads);
    const size_t fewest =
        std::max(kDirectRunsPerThread * count,
                 (quanta + kDirectRun / kDirectRunQuantum - 1) / (kDirectRun / kDirectRunQuantum));
    mDirectQuanta = threads == 1 ? 0 : quanta;
    mDirectRuns = threads == 1 ? static_cast<size_t>(upDiv(e, static_cast<int>(kDirectRun)))
                               : std::min(quanta, (fewest + count - 1) / count * count);
    releasePacked();
    return kNoError;
  }
  // On the panels: the packed weights, and no pairs until a band or a fused step asks for them.
  if (!ensurePacked()) return kOutOfMemory;
  mPairs.reset();
  const std::vector<float> post = getPostParameters();
  BufferAllocator* allocator = cpu->getBufferAllocator();
  allocator->beginBarrier();
  struct BarrierEnd {
    BufferAllocator* allocator;
    ~BarrierEnd() { allocator->endBarrier(); }
  } barrierEnd{allocator};

  const size_t lineBytes = static_cast<size_t>(4) * e * bytes;
  auto planUnit = [&](Unit& unit, size_t positions, size_t h, bool withBias, int planThreads = 1) {
    unit.scratch = std::make_unique<StrassenMatrixMultiplier::PlannerScratch>(
        allocator, cpu->getStaticAllocator());
    unit.planner = std::make_shared<StrassenMatrixMultiplier>(core, unit.scratch.get(), planThreads,
                                                              planThreads > 1, 5);
    StrassenMatrixMultiplier::Operands operands;
    operands.e = positions;
    operands.l = static_cast<size_t>(ic);
    operands.h = h;
    operands.aLineStrideBytes = lineBytes;
    operands.cLineStrideBytes = lineBytes;
    operands.a = input->host<uint8_t>() + unit.aOffset;
    operands.b = mResource->weight->host<uint8_t>() + unit.bOffset;
    operands.fixedB = true;
    operands.c = outputs[0]->host<uint8_t>() + unit.cOffset;
    operands.bias = withBias ? mResource->bias->host<uint8_t>() + unit.biasOffset : nullptr;
    if (addend != nullptr) {
      // Laid out as the output, so a share's part of it starts at the share's output offset,
      // where the addend reaches that far.
      const size_t firstLine = static_cast<size_t>(unit.cOffset) / lineBytes;
      const size_t addendLines = static_cast<size_t>(upDiv(addend->channel(), 4));
      operands.sum = &*mSum;
      operands.addendLines = addendLines > firstLine ? addendLines - firstLine : 0;
      unit.addendOffset = operands.addendLines > 0 ? unit.cOffset : 0;
      operands.addend = addend->host<uint8_t>() + unit.addendOffset;
    } else if (mSum) {
      // The activation alone: no line of C has an addend (the product plans one, never read).
      operands.sum = &*mSum;
      operands.addendLines = 0;
      unit.addendOffset = 0;
      operands.addend = operands.c;
    }
    allocator->beginGroup();
    const int code = unit.planner->plan(operands, post);
    allocator->endGroup();
    return code;
  };

  // The shares take whole tiles of eP positions or whole hP blocks of output channels, as many to
  // each share as the others within one. Only the last share by positions also takes the positions
  // past the last tile. Shares by output channels each pack every position of the input, so they
  // are taken only where the positions are fewer than the output channel blocks. The threads take
  // the shares as they finish the last, so that a thread slowed by a busy processor does less of
  // the layer in place of holding it up; the caller then waits only for the shares still running
  // once every share is taken, half a share a thread or so. By positions there are up to
  // kPositionSharesPerThread shares a thread, a tile a share at least: a share packs only its own
  // tiles, so a small share costs little more than its product, and eight shares a thread in
  // place of four halve that wait at the end of the large layers. By output channels there are up
  // to kChannelSharesPerThread, kMinimumShareBlocks blocks a share and a whole number of shares a
  // thread, so that the packing of the positions that each share repeats stays small beside its
  // product.
  constexpr int kPositionSharesPerThread = 8;
  constexpr int kChannelSharesPerThread = 4;
  constexpr int kMinimumShareBlocks = 16;
  auto planShares = [&]() -> ErrorCode {
    if (e / eP >= 2 * threads && e > ocC4) {
      const int tiles = e / eP;
      const int shares = std::min(tiles, kPositionSharesPerThread * threads);
      mUnits.resize(shares);
      for (int i = 0; i < shares; ++i) {
        Unit& unit = mUnits[i];
        const int start = eP * static_cast<int>(int64_t{tiles} * i / shares);
        const int end =
            i == shares - 1 ? e : eP * static_cast<int>(int64_t{tiles} * (i + 1) / shares);
        const int n = end - start;
        if (n <= 0) {
          unit.valid = false;
          continue;
        }
        unit.aOffset = unit.cOffset = 4 * start * bytes;
        if (planUnit(unit, n, oc, true) != 0) return kOutOfMemory;
      }
      return kNoError;
    }
    const int hPack = hP > 4 ? hP / 4 : 1;
    const int blocks = upDiv(ocC4, hPack);
    const int perThread =
        std::clamp(blocks / (threads * kMinimumShareBlocks / hPack), 1, kChannelSharesPerThread);
    const int count = std::min(blocks, threads * perThread);
    mUnits.resize(count);
    for (int i = 0; i < count; ++i) {
      Unit& unit = mUnits[i];
      const int ocStart = hPack * (blocks * i / count);
      const int ocEnd = i == count - 1 ? ocC4 : hPack * (blocks * (i + 1) / count);
      const int n = ocEnd - ocStart;
      if (n <= 0) {
        unit.valid = false;
        continue;
      }
      const int hStart = 4 * ocStart / hP;
      const int hBlocks = std::min(upDiv(4 * n, hP), upDiv(oc, hP) - hStart);
      unit.aOffset = 0;
      unit.bOffset = hP * roundUp(ic, lP) * bytes * hStart;
      unit.biasOffset = 4 * bytes * ocStart;
      unit.cOffset = 4 * bytes * ocStart * e;
      const size_t h = std::min(static_cast<size_t>(hBlocks) * hP, static_cast<size_t>(4) * n);
      if (planUnit(unit, e, h, true) != 0) return kOutOfMemory;
    }
    return kNoError;
  };

  // The planner takes a Strassen level by the size of its product, and a level sums differently
  // from the plain kernel. So that every thread count gives the same values, a product the
  // planner would take a level for as a whole (as it does on one thread) is planned as a whole,
  // its steps split over the threads; the shares below are taken only when neither the whole nor
  // any share takes a level.
  auto planWhole = [&] {
    mUnits.clear();
    mUnits.resize(1);
    return planUnit(mUnits[0], e, oc, true, threads) != 0 ? kOutOfMemory : kNoError;
  };
  if (threads == 1) return planWhole();
  if (const ErrorCode code = planWhole();
      code != kNoError || mUnits[0].planner->plannedLevels() > 0) {
    return code;
  }
  // Too few tiles of positions to give each thread two: the whole plan packs each tile once (and,
  // with fewer tiles than threads, splits its channel blocks among the threads), where shares by
  // output channels would each pack every tile again.
  if (e / eP < 2 * threads) return kNoError;
  mUnits.clear();
  const ErrorCode code = planShares();
  if (code != kNoError) return code;
  for (const Unit& unit : mUnits) {
    if (unit.valid && unit.planner->plannedLevels() > 0) return planWhole();
  }
  return kNoError;
}

bool PointwiseConvolutionExecution::deepToFewChannels() const {
  const bool fused = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  return mIc > kDirectLongDepth &&
         upDiv(mOc, 4) <= (fused ? kDirectLongBlocks : kDirectLongBlocksUnfused);
}

bool PointwiseConvolutionExecution::directOnOneThread(int e) const {
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  return processorKernelLevel() >= KernelLevel::kAvx2Fma &&
         !StrassenMatrixMultiplier::takesLevel(core, static_cast<size_t>(e),
                                               static_cast<size_t>(mIc), static_cast<size_t>(mOc));
}

void PointwiseConvolutionExecution::planDirect(const Tensor* addend, int e, bool anyDepth) {
  mDirect = makeDirect(addend, e, anyDepth);
}

std::optional<PointwiseConvolutionExecution::Direct> PointwiseConvolutionExecution::makeDirect(
    const Tensor* addend, int e, bool anyDepth) {
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const FewChannelConvolution kernel = levelVectorKernels().fewChannelConvolution;
  const int64_t lineFloats = int64_t{4} * e;
  if (kernel == nullptr || (!anyDepth && mIc > kDirectDepth && !deepToFewChannels()) ||
      core->bytes != 4 || eP != kMatMulEPack || lP != 1 || hP != 4 ||
      lineFloats * upDiv(mIc, 4) > INT32_MAX) {
    return std::nullopt;
  }
  Direct d;
  d.kernel = kernel;
  d.positions = static_cast<size_t>(e);
  d.blocks = static_cast<size_t>(upDiv(mOc, 4));
  for (int k = 0; k < mIc; ++k) {
    d.offsets.push_back(static_cast<int32_t>((k / 4) * lineFloats + k % 4));
  }
  d.weights = pairWeights();
  if (d.weights == nullptr) return std::nullopt;
  if (addend != nullptr) d.addendLines = static_cast<size_t>(upDiv(addend->channel(), 4));
  d.post = getPostParameters();
  return d;
}

namespace {

// The inverse of interleaveBlockPairs over blocks of l x 4 packed contiguously.
void unpairBlocks(float* B, const float* W, size_t l, size_t hBlocks) {
  size_t y = 0;
  for (; y + 2 <= hBlocks; y += 2) {
    float* low = B + y * 4 * l;
    float* high = low + 4 * l;
    for (size_t k = 0; k < l; ++k, W += 8) {
      std::copy_n(W, 4, low + 4 * k);
      std::copy_n(W + 4, 4, high + 4 * k);
    }
  }
  if (y < hBlocks) std::copy_n(W, 4 * l, B + y * 4 * l);
}

}  // namespace

const float* PointwiseConvolutionExecution::pairWeights() {
  if (!mPairs) {
    if (mResource->weight == nullptr) return nullptr;
    const size_t l = static_cast<size_t>(mIc);
    const size_t blocks = static_cast<size_t>(upDiv(mOc, 4));
    auto pairs = std::make_shared<std::vector<float>>(blocks * 4 * l);
    interleaveBlockPairs(pairs->data(), mResource->weight->host<float>(), l, blocks, 4 * l);
    mPairs = std::move(pairs);
  }
  return mPairs->data();
}

bool PointwiseConvolutionExecution::ensurePacked() {
  if (mResource->weight != nullptr) return true;
  // Given back only where the pairs hold them, which are packed with four outputs a block.
  if (!mPairs || mResource->backend == nullptr) return false;
  std::shared_ptr<Tensor> weight(
      Tensor::createWithShape({upDiv(mOc, 4), mIc, 4}, ElementType::of<float>()));
  if (weight == nullptr || !mResource->backend->onAcquireBuffer(weight.get(), MemoryKind::Static)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not Enough Memory");
    return false;
  }
  unpairBlocks(weight->host<float>(), mPairs->data(), static_cast<size_t>(mIc),
               static_cast<size_t>(upDiv(mOc, 4)));
  mResource->weight = std::move(weight);
  return true;
}

void PointwiseConvolutionExecution::releasePacked() {
  // A clone may run them on its panels.
  if (!mPairs || mResource.use_count() != 1 || mResource->weight == nullptr ||
      mResource->backend == nullptr) {
    return;
  }
  if (mResource->weight->buffer.host != nullptr) {
    mResource->backend->onReleaseBuffer(mResource->weight.get(), MemoryKind::Static);
  }
  mResource->weight.reset();
}

size_t PointwiseConvolutionExecution::heldWeightBytes() const {
  size_t bytes = mPairs ? mPairs->size() * sizeof(float) : 0;
  if (mResource->weight != nullptr && mResource->weight->buffer.host != nullptr) {
    bytes += static_cast<size_t>(mResource->weight->size());
  }
  return bytes;
}

bool PointwiseConvolutionExecution::planBands(const Tensor* input, bool anyDepth) {
  mBands.reset();
  if (mSum || input->channel() != mIc || input->batch() != 1) return false;
  // Over any reduction the bands keep the bits of a plan without a Strassen level only.
  if (anyDepth && !mDirect && plannedStrassen()) return false;
  mBands = makeDirect(nullptr, input->height() * input->width(), anyDepth);
  return mBands.has_value();
}

bool PointwiseConvolutionExecution::plannedStrassen() const {
  return std::any_of(mUnits.begin(), mUnits.end(), [](const Unit& unit) {
    return unit.valid && unit.planner != nullptr && unit.planner->plannedLevels() > 0;
  });
}

void PointwiseConvolutionExecution::runBand(const float* a, float* c, size_t cLine, size_t first,
                                            size_t count, size_t firstBlock, size_t blocks) const {
  const Direct& d = *mBands;
  // In runs as onExecute's, whose input stays in the cache for every group of output blocks.
  for (size_t done = 0; done < count; done += kDirectRun) {
    d.kernel(c + 4 * done, cLine, a + 4 * (first + done), std::min(kDirectRun, count - done), 1,
             d.offsets.data(), static_cast<size_t>(mIc),
             d.weights + 4 * static_cast<size_t>(mIc) * firstBlock, blocks,
             mResource->bias->host<float>() + 4 * firstBlock,
             d.post.empty() ? nullptr : d.post.data());
  }
}

std::pair<size_t, size_t> PointwiseConvolutionExecution::directRun(size_t i,
                                                                   size_t positions) const {
  if (mDirectQuanta == 0) {
    return {std::min(positions, i * kDirectRun), std::min(positions, (i + 1) * kDirectRun)};
  }
  const size_t first = kDirectRunQuantum * (mDirectQuanta * i / mDirectRuns);
  const size_t end = kDirectRunQuantum * (mDirectQuanta * (i + 1) / mDirectRuns);
  return {std::min(positions, first), std::min(positions, end)};
}

std::pair<size_t, size_t> PointwiseConvolutionExecution::directBlockShare(size_t share) const {
  const size_t blocks = mDirect->blocks;
  const size_t groups = (blocks + kDirectShareGroupBlocks - 1) / kDirectShareGroupBlocks;
  const size_t first = kDirectShareGroupBlocks * (groups * share / mDirectBlockShares);
  const size_t end = kDirectShareGroupBlocks * (groups * (share + 1) / mDirectBlockShares);
  return {std::min(blocks, first), std::min(blocks, end)};
}

void PointwiseConvolutionExecution::runDirect(const float* a, float* c, const float* addend,
                                              size_t first, size_t count, size_t firstBlock,
                                              size_t blocks) const {
  const Direct& d = *mDirect;
  if (blocks == 0) blocks = d.blocks - firstBlock;
  const size_t line = 4 * d.positions;
  float* out = c + firstBlock * line + 4 * first;
  d.kernel(out, line, a + 4 * first, count, 1, d.offsets.data(), static_cast<size_t>(mIc),
           d.weights + 4 * static_cast<size_t>(mIc) * firstBlock, blocks,
           mResource->bias->host<float>() + 4 * firstBlock,
           d.post.empty() ? nullptr : d.post.data());
  if (!mSum) return;
  // The sum after the product's clamp, as the packed product's tiles take it: the addend holds
  // the output's first d.addendLines blocks.
  const size_t addendLines = addend != nullptr ? d.addendLines : 0;
  const size_t held =
      addendLines > firstBlock ? std::min(addendLines - firstBlock, blocks) : size_t{0};
  if (held > 0) {
    applyFusedSum(*mSum, out, addend + firstBlock * line + 4 * first, count, line, held);
  }
  if (held < blocks) applyFusedSum(*mSum, out + held * line, nullptr, count, line, blocks - held);
}

bool PointwiseConvolutionExecution::onFuseProducer(const std::shared_ptr<Execution>& producer,
                                                   const std::vector<Tensor*>& producerInputs) {
  mFused.reset();
  auto source = std::dynamic_pointer_cast<DepthwiseRowSource>(producer);
  if (source == nullptr || !source->runsRows() || producerInputs.size() != 1 || mPlane.batch != 1 ||
      !isPackedImageOf(producerInputs[0], ElementType::of<float>()) ||
      producerInputs[0]->batch() != 1 || upDiv(producerInputs[0]->channel(), 4) < upDiv(mIc, 4)) {
    return false;
  }
  const int width = mPlane.width, height = mPlane.height;
  if (width <= 0 || height <= 0) return false;
  // On one thread, and on planes of fewer than kFusedPlanePixels pixels, the two steps apart took
  // less time or as much: the bands' depthwise rows cost more than the cache saves.
  const int threads = convolutionThreads(backend());
  if (threads == 1 || int64_t{width} * height < kFusedPlanePixels) return false;
  const size_t rowFloats = static_cast<size_t>(width) * 4 * upDiv(mIc, 4);
  // As many bands as the scratch needs, and kFusedBandsPerThread a thread where the rows allow.
  const int budgetRows = static_cast<int>(std::clamp<size_t>(
      kFusedBandBytes / sizeof(float) / rowFloats, 1, static_cast<size_t>(height)));
  const int bands =
      std::max(upDiv(height, budgetRows), std::min(height, kFusedBandsPerThread * threads));
  const int bandRows = upDiv(height, bands);
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  const auto lines = [](size_t floats) { return (floats + kLineFloats - 1) / kLineFloats; };
  Fused f;
  f.source = std::move(source);
  f.input = producerInputs[0];
  f.width = width;
  f.height = height;
  f.bands = bands;
  // Each channel block's rows of the band on cache lines of their own.
  f.lineFloats = lines(static_cast<size_t>(4) * bandRows * width) * kLineFloats;
  f.bandFloats = f.lineFloats * static_cast<size_t>(upDiv(mIc, 4));
  f.seatFloats = f.bandFloats + lines(f.source->rowScratchFloats()) * kLineFloats + kLineFloats;
  f.seats = std::max(1, std::min(threads, bands));
  // The rows come from the model: scratch past what a tensor of the session may hold is not
  // taken, and the two steps run apart.
  const size_t limit = static_cast<CPUBackend*>(backend())->runtime()->limits().tensorBytes;
  if (f.seatFloats > limit / sizeof(float) / static_cast<size_t>(f.seats) ||
      f.lineFloats / 4 > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  // A product of kDirectDepth to kDirectLongDepth channels runs apart on the packed panels; the
  // direct kernel gives their bits, so on a band it runs direct as well, where the plan of the
  // whole takes no Strassen level (which sums otherwise). (The MobileNetV2-like net, whose 112 x
  // 112 pair of 32 channels to 16 so fuses, took 0.96 of its time on four threads of the Zen 5,
  // medians of 9 alternated rounds of 200 runs under heavy load, faster in every round.)
  const bool panelDepth = mIc > kDirectDepth && mIc <= kDirectLongDepth;
  if (panelDepth && std::any_of(mUnits.begin(), mUnits.end(), [](const Unit& unit) {
        return unit.valid && unit.planner != nullptr && unit.planner->plannedLevels() > 0;
      })) {
    return false;
  }
  std::optional<Direct> product =
      makeDirect(nullptr, static_cast<int>(f.lineFloats / 4), panelDepth);
  if (!product) return false;
  f.product = std::move(*product);
  f.product.addendLines =
      mAddend != nullptr ? static_cast<size_t>(upDiv(mAddend->channel(), 4)) : 0;
  f.scratch.assign(f.seatFloats * f.seats, 0.0f);
  mFused = std::move(f);
  // Its own plan runs no more until the next resize: the fused product runs the pairs alone.
  releasePacked();
  return true;
}

namespace {

// The first float at or after `start` that begins a cache line.
float* lineAligned(float* start) {
  const auto address = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = (address + kMemoryAlignment - 1) / kMemoryAlignment * kMemoryAlignment;
  return start + (aligned - address) / sizeof(float);
}

}  // namespace

void PointwiseConvolutionExecution::productOfBand(const Direct& d, const float* band, float* c,
                                                  const float* addend, size_t first, size_t count,
                                                  size_t line, size_t held) const {
  // In runs as onExecute's, whose input stays in the cache for every group of output blocks.
  for (size_t done = 0; done < count; done += kDirectRun) {
    const size_t n = std::min(kDirectRun, count - done);
    float* out = c + 4 * (first + done);
    d.kernel(out, line, band + 4 * done, n, 1, d.offsets.data(), static_cast<size_t>(mIc),
             d.weights, d.blocks, mResource->bias->host<float>(),
             d.post.empty() ? nullptr : d.post.data());
    if (!mSum) continue;
    // The sum after the product's clamp, as runDirect takes it.
    if (held > 0) applyFusedSum(*mSum, out, addend + 4 * (first + done), n, line, held);
    if (held < d.blocks) {
      applyFusedSum(*mSum, out + held * line, nullptr, n, line, d.blocks - held);
    }
  }
}

void PointwiseConvolutionExecution::runFused(const float* source, float* c, const float* addend) {
  Fused& f = *mFused;
  const size_t width = static_cast<size_t>(f.width);
  const size_t line = 4 * width * f.height;  // of the output and the addend
  const size_t bandLine = f.lineFloats;      // of the scratch
  const Direct& d = f.product;
  const size_t held = addend != nullptr ? std::min(d.addendLines, d.blocks) : 0;
  const int blocksIn = upDiv(mIc, 4);
  float* scratchBase = f.scratch.data();
  parallelForSeats(static_cast<size_t>(f.bands), static_cast<size_t>(f.seats),
                   [&](size_t task, size_t seat) {
                     const int firstRow = static_cast<int>(int64_t{f.height} * task / f.bands);
                     const int endRow = static_cast<int>(int64_t{f.height} * (task + 1) / f.bands);
                     if (endRow <= firstRow) return;
                     float* band = lineAligned(scratchBase + seat * f.seatFloats);
                     float* own = band + f.bandFloats;
                     for (int b = 0; b < blocksIn; ++b) {
                       f.source->runRows(source, band + b * bandLine, b, firstRow, endRow, own);
                     }
                     productOfBand(d, band, c, addend, static_cast<size_t>(firstRow) * width,
                                   static_cast<size_t>(endRow - firstRow) * width, line, held);
                   });
}

bool PointwiseConvolutionExecution::onFuseBlock(const std::shared_ptr<Execution>& expand,
                                                const std::vector<Tensor*>& expandInputs,
                                                const std::shared_ptr<Execution>& depthwise) {
  mBlock.reset();
  auto source = std::dynamic_pointer_cast<DepthwiseRowSource>(depthwise);
  auto expansion = std::dynamic_pointer_cast<PointwiseConvolutionExecution>(expand);
  if (source == nullptr || expansion == nullptr || mFused || !source->runsRows() ||
      expandInputs.size() != 1 || mPlane.batch != 1 ||
      !isPackedImageOf(expandInputs[0], ElementType::of<float>()) ||
      expandInputs[0]->batch() != 1 || expansion->outputBlocks() != upDiv(mIc, 4)) {
    return false;
  }
  const int width = mPlane.width, height = mPlane.height;
  const int inWidth = expandInputs[0]->width(), inHeight = expandInputs[0]->height();
  const int threads = convolutionThreads(backend());
  if (threads == 1 || width <= 0 || height <= 0 || inWidth <= 0 || inHeight <= 0) return false;
  // At the levels without fused multiply-add the expansion, which apart runs on the packed panels,
  // runs direct on the bands, and the block gained nothing: on four threads of the Zen 5 at the
  // avx2 level the hand landmark networks took 1.01 (lite) and 1.06 (full) of their time fused,
  // medians of 21 alternated rounds under heavy load.
  if (processorKernelLevel() < KernelLevel::kAvx2Fma) return false;
  // As onFuseProducer: a product of kDirectDepth to kDirectLongDepth channels, or a deeper one
  // on the panels, runs direct on the bands where the plan of the whole takes no Strassen level.
  if (!mDirect && plannedStrassen()) return false;
  const int blocks = upDiv(mIc, 4);
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  const auto lines = [](size_t floats) { return (floats + kLineFloats - 1) / kLineFloats; };
  // The most expanded rows a band of `rows` output rows sees, over every band the runs cut.
  const auto heldRowsOf = [&](int rows) {
    int most = 0;
    for (int first = 0; first < height; ++first) {
      int from = 0, end = 0;
      source->rowsSeen(first, std::min(height, first + rows), &from, &end);
      most = std::max(most, end - from);
    }
    return std::max(most, 1);
  };
  const size_t inRowFloats = static_cast<size_t>(inWidth) * 4;
  const size_t own = lines(source->rowScratchFloats()) * kLineFloats;
  const auto seatFloatsOf = [&](int rows, size_t* held, size_t* line) {
    *held = lines(inRowFloats * static_cast<size_t>(heldRowsOf(rows))) * kLineFloats;
    *line = lines(static_cast<size_t>(4) * rows * width) * kLineFloats;
    return (*held + *line) * static_cast<size_t>(blocks) + own + kLineFloats;
  };
  Block b;
  // kBlockRunsPerThread runs a thread where each has kBlockRunRows rows, else fewer, down to one
  // a thread; a band at most a run's rows, and at most what the scratch holds.
  int runsPerThread = kBlockRunsPerThread;
  while (runsPerThread > 1 && height < runsPerThread * threads * kBlockRunRows) --runsPerThread;
  b.runs = std::clamp(runsPerThread * threads, 1, height);
  b.bandRows = std::min(kBlockBandRows, upDiv(height, b.runs));
  while (b.bandRows > 1 &&
         seatFloatsOf(b.bandRows, &b.heldFloats, &b.lineFloats) * sizeof(float) > kBlockBandBytes) {
    --b.bandRows;
  }
  b.seatFloats = seatFloatsOf(b.bandRows, &b.heldFloats, &b.lineFloats);
  b.depthwiseOffset = b.heldFloats * static_cast<size_t>(blocks);
  b.ownOffset = b.depthwiseOffset + b.lineFloats * static_cast<size_t>(blocks);
  b.seats = std::max(1, std::min(threads, b.runs));
  // The rows and channels come from the model: scratch past what a tensor of the session may hold
  // is not taken, and the steps run apart.
  const size_t limit = static_cast<CPUBackend*>(backend())->runtime()->limits().tensorBytes;
  if (b.seatFloats > limit / sizeof(float) / static_cast<size_t>(b.seats) ||
      b.lineFloats / 4 > static_cast<size_t>(INT32_MAX) ||
      b.heldFloats / 4 > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  // The expansion's bands last, so that a block refused leaves it no pairs it does not run.
  if (!expansion->planBands(expandInputs[0], true)) return false;
  std::optional<Direct> product = makeDirect(nullptr, static_cast<int>(b.lineFloats / 4), true);
  if (!product) return false;
  b.product = std::move(*product);
  b.product.addendLines =
      mAddend != nullptr ? static_cast<size_t>(upDiv(mAddend->channel(), 4)) : 0;
  b.expand = std::move(expansion);
  b.depthwise = std::move(source);
  b.input = expandInputs[0];
  b.inWidth = inWidth;
  b.width = width;
  b.height = height;
  b.scratch.assign(b.seatFloats * static_cast<size_t>(b.seats), 0.0f);
  b.held.assign(static_cast<size_t>(b.seats), SeatRows{});
  mBlock = std::move(b);
  // Neither this product's own plan nor the expansion's runs until the next resize: the block
  // runs both on their pairs alone.
  releasePacked();
  mBlock->expand->runsBandsOnly();
  return true;
}

void PointwiseConvolutionExecution::runBlock(const float* source, float* c, const float* addend) {
  Block& b = *mBlock;
  const size_t width = static_cast<size_t>(b.width);
  const size_t inWidth = static_cast<size_t>(b.inWidth);
  const size_t inRowFloats = 4 * inWidth;
  const size_t line = 4 * width * b.height;  // of the output and the addend
  const Direct& d = b.product;
  const size_t held = addend != nullptr ? std::min(d.addendLines, d.blocks) : 0;
  const int blocks = upDiv(mIc, 4);
  float* scratchBase = b.scratch.data();
  // No seat holds rows of this run yet.
  std::fill(b.held.begin(), b.held.end(), SeatRows{});
  parallelForSeats(static_cast<size_t>(b.runs), static_cast<size_t>(b.seats),
                   [&](size_t task, size_t seat) {
                     const int firstRow = static_cast<int>(int64_t{b.height} * task / b.runs);
                     const int endRow = static_cast<int>(int64_t{b.height} * (task + 1) / b.runs);
                     if (endRow <= firstRow) return;
                     float* expanded = lineAligned(scratchBase + seat * b.seatFloats);
                     float* band = expanded + b.depthwiseOffset;
                     float* own = expanded + b.ownOffset;
                     // The expanded rows the scratch holds: [heldFrom, heldEnd). A run that
                     // follows the last one its seat ran (a thread's own share of the runs, taken
                     // in order) keeps the rows that one's last band left, which its first band's
                     // windows share; another starts afresh.
                     SeatRows& seatRows = b.held[seat];
                     const bool follows = seatRows.end == firstRow;
                     int heldFrom = follows ? seatRows.heldFrom : 0;
                     int heldEnd = follows ? seatRows.heldEnd : 0;
                     // The run's rows in bands of as many rows as the others within one.
                     const int rows = endRow - firstRow;
                     const int bands = upDiv(rows, b.bandRows);
                     for (int i = 0; i < bands; ++i) {
                       const int row = firstRow + rows * i / bands;
                       const int bandEnd = firstRow + rows * (i + 1) / bands;
                       int from = 0, end = 0;
                       b.depthwise->rowsSeen(row, bandEnd, &from, &end);
                       // The rows this band shares with the last move to the top of each block's
                       // scratch.
                       const int kept = heldEnd > from && from >= heldFrom ? heldEnd - from : 0;
                       if (kept > 0 && from > heldFrom) {
                         for (int k = 0; k < blocks; ++k) {
                           float* plane = expanded + k * b.heldFloats;
                           std::memmove(plane, plane + (from - heldFrom) * inRowFloats,
                                        kept * inRowFloats * sizeof(float));
                         }
                       }
                       if (end > from + kept) {
                         b.expand->runBand(source, expanded + kept * inRowFloats, b.heldFloats,
                                           static_cast<size_t>(from + kept) * inWidth,
                                           static_cast<size_t>(end - from - kept) * inWidth, 0,
                                           static_cast<size_t>(blocks));
                       }
                       heldFrom = from;
                       heldEnd = end;
                       for (int k = 0; k < blocks; ++k) {
                         b.depthwise->runHeldRows(expanded + k * b.heldFloats, heldFrom,
                                                  band + k * b.lineFloats, k, row, bandEnd, own);
                       }
                       productOfBand(d, band, c, addend, static_cast<size_t>(row) * width,
                                     static_cast<size_t>(bandEnd - row) * width, line, held);
                     }
                     seatRows = SeatRows{endRow, heldFrom, heldEnd};
                   });
}

ErrorCode PointwiseConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
  if (mBlock) {
    runBlock(mBlock->input->host<float>(), outputs[0]->host<float>(), addendOf(inputs));
    return kNoError;
  }
  if (mFused) {
    runFused(mFused->input->host<float>(), outputs[0]->host<float>(), addendOf(inputs));
    return kNoError;
  }
  if (mDirect) {
    const float* a = inputs[0]->host<float>();
    float* c = outputs[0]->host<float>();
    const float* addend = addendOf(inputs);
    const size_t positions = mDirect->positions;
    const size_t helpers = static_cast<size_t>(convolutionThreads(backend())) - 1;
    if (mDirectBlockShares > 0) {
      // Index i: share i / runs, run i % runs of its positions, so that each thread's own part of
      // the indices is whole shares.
      const size_t runs = mDirectBlockRuns;
      const size_t quanta = (positions + kDirectRunQuantum - 1) / kDirectRunQuantum;
      parallelForWithHelpers(mDirectBlockShares * runs, helpers, [&](size_t i) {
        const auto [firstBlock, endBlock] = directBlockShare(i / runs);
        const size_t run = i % runs;
        const size_t first = std::min(positions, kDirectRunQuantum * (quanta * run / runs));
        const size_t end = std::min(positions, kDirectRunQuantum * (quanta * (run + 1) / runs));
        if (endBlock > firstBlock && end > first) {
          runDirect(a, c, addend, first, end - first, firstBlock, endBlock - firstBlock);
        }
      });
      return kNoError;
    }
    parallelForWithHelpers(mDirectRuns, helpers, [&](size_t i) {
      const auto [first, end] = directRun(i, positions);
      if (end > first) runDirect(a, c, addend, first, end - first);
    });
    return kNoError;
  }
  const uint8_t* a = inputs[0]->host<uint8_t>();
  // Given back while another step runs this product in bands: its own plan does not run.
  if (mResource->weight == nullptr) return kInvalidValue;
  const uint8_t* b = mResource->weight->host<uint8_t>();
  const uint8_t* bias = mResource->bias->host<uint8_t>();
  uint8_t* c = outputs[0]->host<uint8_t>();
  const auto* addend = reinterpret_cast<const uint8_t*>(addendOf(inputs));
  const size_t helpers = static_cast<size_t>(convolutionThreads(backend())) - 1;
  parallelForWithHelpers(mUnits.size(), helpers, [&](size_t i) {
    Unit& unit = mUnits[i];
    if (!unit.valid) return;
    unit.planner->execute(a + unit.aOffset, b + unit.bOffset, bias + unit.biasOffset,
                          c + unit.cOffset, addend ? addend + unit.addendOffset : nullptr);
  });
  return kNoError;
}

bool PointwiseConvolutionExecution::onFuseSum(const FusedSum* sum) {
  mSum.reset();
  if (sum != nullptr) mSum = *sum;
  return true;
}

bool PointwiseConvolutionExecution::onClone(Backend* backend, const Op* op,
                                            std::unique_ptr<Execution>* dst) {
  // The clone shares the packed weights, and may run them.
  if (mValid && !ensurePacked()) return false;
  return cloneOnCommon(mValid, op, dst, [&](const Convolution2DCommon* common) {
    return std::make_unique<PointwiseConvolutionExecution>(mResource, common, backend, mIc, mOc);
  });
}

}  // namespace Tavro
