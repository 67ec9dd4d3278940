/*
 * Runs a 3x3 stride-1 depthwise convolution over C4 planes, by transformed rows or, for narrow
 * same-size planes, through a direct kernel on the plain weights. The constructor prepares both
 * forms of the weights, which clones share. `onResize` fixes sizes, borders, bands and scratch,
 * and has to follow `onFuseSum`, whose addend it checks. `onFuseProducer` builds on those sizes,
 * and the next resize drops its result. Execution then hands planes or bands of rows to
 * `runPlane`, which keeps three transformed rows in rotation, or, when a pointwise producer is
 * fused, lets that producer fill a few planes in a thread's scratch and convolves them at once.
 */
#include "inference/tavro/backend/cpu/conv/depthwise_convolution_3x3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/fused_sum.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kTransformedRowFloats = 16;  // one kernel row: 4 values of 4 lanes
constexpr int kBlockWeightFloats = 3 * kTransformedRowFloats;

}  // namespace

DepthwiseConvolution3x3::DepthwiseConvolution3x3(const Convolution2DCommon* common,
                                                 Backend* backend, const float* weights,
                                                 int weightCount, const float* bias, int biasCount)
    : CPUConvolution(common, backend), mResource(std::make_shared<Resource>()) {
  (void)weightCount;
  mResource->backend = backend;
  // A failure here or in the weight buffer below leaves mValid false and mPlain empty.
  if (!allocBias(mResource.get(), bias, biasCount)) {
    mValid = false;
    return;
  }
  // The bias count serves as the channel count, so `weights` must hold 9 floats for each bias
  // value; weightCount isn't consulted.
  const int channels = biasCount;
  const int blocks = upDiv(channels, 4);
  // The shape counts bytes: 48 floats a block, times 4 bytes.
  mResource->weight.reset(
      Tensor::createWithShape({kBlockWeightFloats * blocks * 4}, ElementType::of<uint8_t>()));
  if (!backend->onAcquireBuffer(mResource->weight.get(), MemoryKind::Static)) {
    mValid = false;
    return;
  }
  auto plain = std::make_shared<PlainWeights>();
  // Plain weights are interleaved by four channels, and the lanes after the last channel stay
  // zero. Channel 5, kernel element 2 lands at (1 * 9 + 2) * 4 + 1 = 45.
  plain->weight.assign(static_cast<size_t>(blocks) * 9 * 4, 0.0f);
  plain->finite.assign(static_cast<size_t>(blocks), 1);
  for (int c = 0; c < channels; ++c) {
    for (int k = 0; k < 9; ++k) {
      const float v = weights[c * 9 + k];
      plain->weight[(static_cast<size_t>(c / 4) * 9 + k) * 4 + c % 4] = v;
      // One infinite or NaN weight marks its whole block of four channels, which then goes through
      // the transformed rows instead of the small-plane kernel.
      if (!std::isfinite(v)) plain->finite[c / 4] = 0;
    }
  }
  mPlain = std::move(plain);
  float* w = mResource->weight->host<float>();
  // The loop below writes existing channels only, so clearing first gives the unused lanes of the
  // last block zero weights.
  std::memset(w, 0, static_cast<size_t>(kBlockWeightFloats) * blocks * sizeof(float));
  for (int c = 0; c < channels; ++c) {
    float* block = w + (c / 4) * kBlockWeightFloats + c % 4;
    for (int r = 0; r < 3; ++r) {
      const float* k = weights + c * 9 + 3 * r;
      float* row = block + r * kTransformedRowFloats;
      row[0] = k[0];
      // The halves belong to the kernels' row transform, which forms sums and differences of the
      // middle pixels. The kernel row 1, 2, 3 becomes 1, 3, 1, 3. Pixels 1, 2, 3, 4 transform to
      // -2, 5, 1, 2, the products are -2, 15, 1, 6, and the outputs are -2 + 15 + 1 = 14 and 15 -
      // 1 + 6 = 20, as direct sums give.
      row[4] = (k[0] + k[1] + k[2]) * 0.5f;
      row[8] = (k[0] - k[1] + k[2]) * 0.5f;
      row[12] = k[2];
    }
  }
}

// Used for clones: the weights are shared, not transformed again.
DepthwiseConvolution3x3::DepthwiseConvolution3x3(std::shared_ptr<Resource> resource,
                                                 std::shared_ptr<const PlainWeights> plain,
                                                 const Convolution2DCommon* common,
                                                 Backend* backend)
    : CPUConvolution(common, backend), mResource(std::move(resource)), mPlain(std::move(plain)) {}

bool DepthwiseConvolution3x3::onFuseSum(const FusedSum* sum) {
  // `finishRows` looks at mSum first, so an old addend has to go before a sum without one is
  // handed to mActivation.
  mSum.reset();
  if (sum != nullptr && sum->withAddend) {
    mActivation.take(nullptr);
    mSum = *sum;
    return true;
  }
  return mActivation.take(sum);
}

ErrorCode DepthwiseConvolution3x3::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  // Dropped before anything can fail, since the fused state holds sizes and a tensor pointer from
  // the previous resize.
  mFused.reset();
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  mIw = input->width();
  mIh = input->height();
  mOw = output->width();
  mOh = output->height();
  mBatch = output->batch();
  mBlocks = upDiv(output->channel(), 4);
  if (input->batch() != mBatch || upDiv(input->channel(), 4) < mBlocks || mIw < 2 || mIh < 2 ||
      mPadX < 0 || mPadY < 0) {
    return kSizeMismatch;
  }
  if (mSum) {
    // The addend is read plane by plane as the output is written.
    const auto* cpu = static_cast<const CPUBackend*>(backend());
    // `finishRows` indexes the addend with the output's offsets, so layout, element size and
    // padded count must all agree. A missing addend is refused here because `onExecute` reads
    // inputs[1] without a check.
    const Tensor* addend = inputs.size() > 1 ? inputs[1] : nullptr;
    if (addend == nullptr || TensorUtils::getDescription(addend)->format != DataFormat_NC4HW4 ||
        TensorUtils::getDescription(output)->format != DataFormat_NC4HW4 ||
        addend->getType() != ElementType::of<float>() || cpu->coreFunctions()->bytes != 4 ||
        cpu->paddedElementCount(addend) != cpu->paddedElementCount(output)) {
      return kSizeMismatch;
    }
  }
  mThreads = convolutionThreads(backend());
  const int planes = mBlocks * mBatch;
  mBands = DepthwiseRowBands::plan(mThreads, planes, mOh,
                                   planes < DepthwiseRowBands::kPlanesPerThread * mThreads);
  const int pairs = upDiv(mOw, 2);
  // One slice per seat, in bytes: three rows of 4 values of 4 lanes of 4-byte floats per pair. For
  // an output width of 5 that is 3 pairs and 576 bytes, or 144 floats, which must match cacheSlice
  // in `onExecute`.
  mCache.reset(
      Tensor::createWithShape({mBands.seats, pairs * 4 * 4 * 4 * 3}, ElementType::of<uint8_t>()));
  if (!backend()->onAcquireBuffer(mCache.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  // The cache carries nothing from one execution to the next, as `runPlane` starts out holding no
  // row.
  backend()->onReleaseBuffer(mCache.get(), MemoryKind::Dynamic);
  const CoreFunctions* core = coreOf(backend());
  // The plane kernel is called without any padding argument, so this path is limited to padding 1
  // with equal input and output sizes.
  mSmallPlanes = core->convDepthwisePlanes != nullptr && mPlain != nullptr && mPadX == 1 &&
                 mPadY == 1 && mOw == mIw && mOh == mIh &&
                 static_cast<size_t>(mIw) <= core->depthwisePlaneWidth;
  // Half the padding rounded up: the pairs before it start left of pixel 0. For mPadX 1 pair 0
  // starts at -1, so the count is 1.
  mLeftUnits = (mPadX + 1) / 2;
  // Pair u reads input pixels 2u - padX .. 2u - padX + 3: the pairs from mLeftUnits up to
  // mRightStart lie wholly inside the row.
  mRightStart = std::max(mLeftUnits, (mIw + mPadX - 2) / 2);
  const std::vector<float> post = getPostParameters();
  std::copy(post.begin(), post.end(), mPost);
  return kNoError;
}

// Works in place on rows already biased and clamped, so a row must pass through once only. The
// addend is read only when mSum is set and may be null otherwise.
void DepthwiseConvolution3x3::finishRows(float* rows, const float* addend, size_t pixels) const {
  if (mSum) {
    applyFusedSum(*mSum, rows, addend, pixels, 0, 1);
  } else {
    mActivation.apply(rows, pixels);
  }
}

// `src` starts at input row srcFrom and `dst` and `addend` at output row dstFrom. With more than
// one plane the rows must be the whole plane and both origins 0, because the finishing step treats
// all the pixels as one contiguous run.
void DepthwiseConvolution3x3::runSmallPlanes(const float* src, float* dst, int block, int planes,
                                             int firstRow, int endRow, int dstFrom, int srcFrom,
                                             const float* addend) const {
  const CoreFunctions* core = coreOf(backend());
  const size_t inputPlane = static_cast<size_t>(mIw) * mIh * 4;
  const size_t outputPlane = static_cast<size_t>(mOw) * mOh * 4;
  float* out = dst + static_cast<size_t>(firstRow - dstFrom) * mOw * 4;
  core->convDepthwisePlanes(out, src, mPlain->weight.data() + static_cast<size_t>(block) * 9 * 4,
                            static_cast<size_t>(planes), mIw, mIh, 3, firstRow, endRow, srcFrom,
                            inputPlane, outputPlane);
  const size_t pixels = static_cast<size_t>(endRow - firstRow) * mOw;
  core->addBiasClamp(out, out, mResource->bias->host<float>() + 4 * block, pixels, outputPlane,
                     outputPlane, planes, mPost);
  // Several planes are whole ones, one after the other, as the addend's.
  finishRows(
      out, addend != nullptr ? addend + static_cast<size_t>(firstRow - dstFrom) * mOw * 4 : nullptr,
      pixels * planes);
}

void DepthwiseConvolution3x3::runPlane(const float* src, float* dst, int block, float* cache,
                                       int firstRow, int endRow, int dstFrom, int srcFrom,
                                       const float* addend) const {
  if (mSmallPlanes && mPlain->finite[block] != 0) {
    runSmallPlanes(src, dst, block, 1, firstRow, endRow, dstFrom, srcFrom, addend);
    return;
  }
  const CoreFunctions* core = coreOf(backend());
  const float* weight =
      mResource->weight->host<float>() + static_cast<size_t>(block) * kBlockWeightFloats;
  const float* bias = mResource->bias->host<float>() + 4 * block;
  const int pairs = upDiv(mOw, 2);
  const size_t rowFloats = static_cast<size_t>(pairs) * kTransformedRowFloats;
  float* rows[3] = {cache, cache + rowFloats, cache + 2 * rowFloats};
  // The row number is relative to the plane, so the offset subtracts srcFrom; a caller may hold
  // just the rows that `rowsSeen` reports.
  auto transform = [&](int inputRow, float* destination) {
    core->depthwise3x3SourceTransform(src + static_cast<size_t>(inputRow - srcFrom) * mIw * 4,
                                      destination, pairs, mIw, mPadX, mLeftUnits, mRightStart);
  };
  // rows[0] holds input row `held` transformed, and rows[1] the row below it where there is one.
  int held = -1;
  auto hold = [&](int inputRow) {
    // Usually the previous row's `advance` has already put this row first, and nothing is
    // transformed. The work below is for the first row of a band, which may start anywhere in the
    // plane.
    if (held == inputRow) return;
    transform(inputRow, rows[0]);
    if (inputRow + 1 < mIh) transform(inputRow + 1, rows[1]);
    held = inputRow;
  };
  auto advance = [&] {
    // Rotates the pointers, not the data: buffers A, B, C become B, C, A. The two lower rows are
    // reused and the oldest buffer is free for the next row, so a middle output row costs one new
    // transform.
    std::rotate(rows, rows + 1, rows + 3);
    ++held;
  };
  auto outputRow = [&](int y) { return dst + static_cast<size_t>(y - dstFrom) * mOw * 4; };
  // A row whose window lies wholly in the padding holds the clamped bias.
  auto biasRow = [&](int y) {
    float* out = outputRow(y);
    for (int x = 0; x < mOw; ++x) {
      for (int lane = 0; lane < 4; ++lane) {
        const float v = bias[lane];
        out[4 * x + lane] = std::max(std::min(v, mPost[3]), mPost[2]);
      }
    }
  };
  const int rowsAvailable = std::min(3, mIh + mPadY);
  // The first output row whose window reaches past the bottom. With 5 input rows and mPadY 1 it is
  // 4, which sees rows 3, 4 and the padding at 5.
  const int lastMiddle = mPadY + mIh - 2;
  const int topEnd = std::min(mPadY, mOh);
  // Above the middle the window's first rows lie in the padding: its lower rows meet input rows
  // 0 and 1.
  for (int j = firstRow; j < std::min(topEnd, endRow); ++j) {
    const int n = j + rowsAvailable - mPadY;
    if (n <= 0) {
      biasRow(j);
      continue;
    }
    // Every row of this loop starts at input row 0, so the rows aren't advanced. The weights skip
    // the kernel rows that fall in the padding: for mPadY 1 and output row 0, kernel rows 1 and 2
    // meet input rows 0 and 1.
    hold(0);
    core->depthwise3x3UnitMulTransform(rows, weight + (mPadY - j) * kTransformedRowFloats,
                                       outputRow(j), n, mOw, bias, mPost);
  }
  // In the middle the window sees three input rows, the third transformed as it is reached.
  const int middleEnd = std::min(lastMiddle, mOh);
  for (int k = std::max(mPadY, firstRow); k < std::min(middleEnd, endRow); ++k) {
    hold(k - mPadY);
    transform(k - mPadY + 2, rows[2]);
    core->depthwise3x3LineMulTransform(rows, weight, outputRow(k), mOw, bias, mPost);
    advance();
  }
  // Below it the window's last rows lie in the padding.
  for (int l = std::max({lastMiddle, mPadY, firstRow}); l < endRow; ++l) {
    const int n = std::min(3, mIh + mPadY - l);
    if (n <= 0) {
      biasRow(l);
      continue;
    }
    // At most two rows remain here, which is what `hold` provides. After `advance` the last input
    // row comes first, and the next output row uses that one alone; the buffer behind it is stale
    // but n is then 1.
    hold(l - mPadY);
    core->depthwise3x3UnitMulTransform(rows, weight, outputRow(l), n, mOw, bias, mPost);
    advance();
  }
  if (endRow > firstRow) {
    finishRows(
        outputRow(firstRow),
        addend != nullptr ? addend + static_cast<size_t>(firstRow - dstFrom) * mOw * 4 : nullptr,
        static_cast<size_t>(endRow - firstRow) * mOw);
  }
}

ErrorCode DepthwiseConvolution3x3::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  if (mFused) {
    // The fused run reads the producer's own input, not inputs[0], as the product is never written
    // out as a whole.
    runFused(mFused->input->host<float>(), outputs[0]->host<float>());
    return kNoError;
  }
  const float* input = inputs[0]->host<float>();
  float* output = outputs[0]->host<float>();
  const float* addend = mSum ? inputs[1]->host<float>() : nullptr;
  float* cache = mCache->host<float>();
  const size_t cacheSlice = static_cast<size_t>(upDiv(mOw, 2)) * kTransformedRowFloats * 3;
  const size_t inputPlane = static_cast<size_t>(mIw) * mIh * 4;
  const size_t outputPlane = static_cast<size_t>(mOw) * mOh * 4;
  const auto tasks = static_cast<size_t>(mBands.tasks), seats = static_cast<size_t>(mBands.seats);
  parallelForSeats(tasks, seats, [&](size_t t, size_t seat) {
    // Whole planes of a single image with finite weights go to the kernel of small planes
    // together, the run of them [runFrom, runEnd) in one call.
    int runFrom = 0, runEnd = 0;
    const auto flush = [&] {
      if (runEnd > runFrom) {
        runSmallPlanes(input + runFrom * inputPlane, output + runFrom * outputPlane, runFrom,
                       runEnd - runFrom, 0, mOh, 0, 0,
                       addend != nullptr ? addend + runFrom * outputPlane : nullptr);
      }
      // Resetting both ends marks the run empty, so a second flush does nothing.
      runFrom = runEnd = 0;
    };
    mBands.forEachRange(static_cast<int>(t), [&](int a, int firstRow, int endRow) {
      // Planes are ordered by block and then by image: with a batch of 2, plane 5 is image 1 of
      // block 2.
      const int block = a / mBatch;
      // Runs need a batch of 1, where the plane index is also the block index that selects weights
      // and bias.
      if (mSmallPlanes && mBatch == 1 && firstRow == 0 && endRow == mOh &&
          mPlain->finite[block] != 0) {
        // A gap ends the run. Planes 3, 4, 6 become the runs [3, 5) and [6, 7).
        if (runEnd != a) flush();
        if (runEnd == runFrom) runFrom = a;
        runEnd = a + 1;
        return;
      }
      runPlane(input + a * inputPlane, output + a * outputPlane, block, cache + seat * cacheSlice,
               firstRow, endRow, 0, 0, addend != nullptr ? addend + a * outputPlane : nullptr);
    });
    // The last run has no successor to flush it.
    flush();
  });
  return kNoError;
}

bool DepthwiseConvolution3x3::onFuseProducer(const std::shared_ptr<Execution>& producer,
                                             const std::vector<Tensor*>& producerInputs) {
  mFused.reset();
  auto product = std::dynamic_pointer_cast<PointwiseConvolutionExecution>(producer);
  const int threads = convolutionThreads(backend());
  // A fused sum is refused because the fused run passes no addend on. `planBands` stands last, so
  // the producer is asked to plan only once every other condition holds.
  if (product == nullptr || mSum || producerInputs.size() != 1 || mBatch != 1 || threads == 1 ||
      int64_t{mOw} * mOh > kWholePlanePixels || processorKernelLevel() < KernelLevel::kAvx2Fma ||
      TensorUtils::getDescription(producerInputs[0])->format != DataFormat_NC4HW4 ||
      producerInputs[0]->height() != mIh || producerInputs[0]->width() != mIw ||
      product->outputBlocks() != mBlocks || !product->planBands(producerInputs[0], true)) {
    return false;
  }
  Fused f;
  f.producer = std::move(product);
  f.input = producerInputs[0];
  f.planeFloats = static_cast<size_t>(mIw) * mIh * 4;
  f.groupBlocks =
      wholePlaneGroupBlocks(mBlocks, threads, f.planeFloats * sizeof(float), kGroupBytes);
  f.groups = upDiv(mBlocks, f.groupBlocks);
  f.seats = std::max(1, std::min(threads, f.groups));
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  const auto lines = [](size_t floats) { return (floats + kLineFloats - 1) / kLineFloats; };
  f.cacheOffset = lines(f.planeFloats * f.groupBlocks) * kLineFloats;
  // A seat holds the product's planes, then the row scratch, both rounded up to whole lines, plus
  // one spare line because the vector's start and the seats within it may not be aligned. If a
  // line had 16 floats, 100 floats would take 112.
  f.seatFloats = f.cacheOffset + lines(rowScratchFloats()) * kLineFloats + kLineFloats;
  f.scratch.assign(f.seatFloats * f.seats, 0.0f);
  mFused = std::move(f);
  // The product runs band by band within this step alone until the next resize.
  mFused->producer->runsBandsOnly();
  return true;
}

void DepthwiseConvolution3x3::runFused(const float* source, float* destination) {
  Fused& f = *mFused;
  const size_t outputPlane = static_cast<size_t>(mOw) * mOh * 4;
  float* scratchBase = f.scratch.data();
  parallelForSeats(
      static_cast<size_t>(f.groups), static_cast<size_t>(f.seats), [&](size_t task, size_t seat) {
        // The seat's first line-aligned float.
        float* start = scratchBase + seat * f.seatFloats;
        const auto address = reinterpret_cast<uintptr_t>(start);
        const uintptr_t aligned =
            (address + kMemoryAlignment - 1) / kMemoryAlignment * kMemoryAlignment;
        // Moves up to the next aligned address, within the spare line. For an alignment of 64,
        // address 1000 becomes 1024, a step of 6 floats.
        float* held = start + (aligned - address) / sizeof(float);
        const int firstBlock = static_cast<int>(task) * f.groupBlocks;
        // The last group may be shorter: 10 blocks in groups of 4 run as 4, 4 and 2.
        const int groupBlocks = std::min(f.groupBlocks, mBlocks - firstBlock);
        f.producer->runBand(source, held, f.planeFloats, 0, static_cast<size_t>(mIw) * mIh,
                            static_cast<size_t>(firstBlock), static_cast<size_t>(groupBlocks));
        for (int b = 0; b < groupBlocks; ++b) {
          const int block = firstBlock + b;
          // The product's planes are consumed right after `runBand` writes them, before the seat's
          // next group overwrites them.
          runHeldRows(held + b * f.planeFloats, 0, destination + block * outputPlane, block, 0, mOh,
                      held + f.cacheOffset);
        }
      });
}

// The scratch a caller of `runRows` or `runHeldRows` must supply for one thread, equal to one
// cache slice of `onExecute`.
size_t DepthwiseConvolution3x3::rowScratchFloats() const {
  return static_cast<size_t>(upDiv(mOw, 2)) * kTransformedRowFloats * 3;
}

// `source` is the whole input, while `dst` starts at firstRow of the output plane.
void DepthwiseConvolution3x3::runRows(const float* source, float* dst, int block, int firstRow,
                                      int endRow, float* scratch) const {
  runPlane(source + static_cast<size_t>(block) * mIw * mIh * 4, dst, block, scratch, firstRow,
           endRow, firstRow);
}

// The result is the half-open range [from, end), clamped to the input. With 10 input rows and
// mPadY 1, output rows [4, 6) need [3, 7). With mPadY 2, output row 0 sees input row 0 alone, but
// the range is [0, 2) since `hold` transforms row 1 as well.
void DepthwiseConvolution3x3::rowsSeen(int firstRow, int endRow, int* from, int* end) const {
  // The window's rows, and the row below the first that a band's first output row transforms
  // with it (runPlane's hold).
  *from = std::clamp(firstRow - mPadY, 0, mIh);
  *end = std::clamp(std::max(endRow - 1 - mPadY + 3, *from + 2), *from, mIh);
}

// `held` starts at input row heldFrom and must cover the range `rowsSeen` gives for these output
// rows.
void DepthwiseConvolution3x3::runHeldRows(const float* held, int heldFrom, float* dst, int block,
                                          int firstRow, int endRow, float* scratch) const {
  runPlane(held, dst, block, scratch, firstRow, endRow, firstRow, heldFrom);
}

bool DepthwiseConvolution3x3::onClone(Backend* backend, const Op* op,
                                      std::unique_ptr<Execution>* dst) {
  return cloneOnCommon(mValid, op, dst, [&](const Convolution2DCommon* common) {
    // Sizes, the fused sum and the fused producer aren't passed on, so a clone needs its own
    // fusing and resize before it runs.
    return std::make_unique<DepthwiseConvolution3x3>(mResource, mPlain, common, backend);
  });
}

}  // namespace Tavro
