#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/depthwise3x3_kernels.h"
#include "inference/tavro/backend/cpu/conv/depthwise_convolution_3x3.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

bool isPacked(const Tensor* tensor) {
  return TensorUtils::getDescription(tensor)->format == DataFormat_NC4HW4;
}

bool padsAreNonNegative(const Convolution2DCommon* common) {
  if (common->padX() < 0 || common->padY() < 0) return false;
  if (common->pads() != nullptr) {
    for (const int pad : *common->pads()) {
      if (pad < 0) return false;
    }
  }
  return true;
}

// A single column as a single row: the plane's pixels are consecutive either way, and the line
// kernel then computes the whole column in one call.
DepthwiseGeometry asRow(const DepthwiseGeometry& g) {
  return DepthwiseGeometry{.iw = g.ih,
                           .ih = 1,
                           .ow = g.oh,
                           .oh = 1,
                           .kw = g.kh,
                           .kh = 1,
                           .strideX = g.strideY,
                           .strideY = 1,
                           .dilateX = g.dilateY,
                           .dilateY = 1,
                           .padX = g.padY,
                           .padY = g.padX};
}

// Whether every input row and column the windows reach, from the leading pad to a stride past the
// last window's far end, is an int: sizes, strides, dilations and pads all come from the model,
// and the border and centre work their positions out in int.
bool reachFitsInt(const DepthwiseGeometry& g) {
  const auto fits = [](int out, int kernel, int stride, int dilate, int pad) {
    const int64_t reach = int64_t{std::max(out, 1) - 1} * stride + int64_t{kernel - 1} * dilate + 1;
    return reach + stride + std::abs(int64_t{pad}) <= std::numeric_limits<int>::max();
  };
  return fits(g.ow, g.kw, g.strideX, g.dilateX, g.padX) &&
         fits(g.oh, g.kh, g.strideY, g.dilateY, g.padY);
}

// Whether the kernel of whole small planes computes the step: a window three or five pixels
// square at stride one, its border the window's half on every side, on planes no wider than the
// kernel takes.
bool takesSmallPlanes(const DepthwiseGeometry& g, const CoreFunctions* core) {
  return core->convDepthwisePlanes != nullptr && g.kw == g.kh && (g.kw == 3 || g.kw == 5) &&
         g.strideX == 1 && g.strideY == 1 && g.dilateX == 1 && g.dilateY == 1 &&
         g.padX == g.kw / 2 && g.padY == g.kh / 2 && g.ow == g.iw && g.oh == g.ih && g.iw >= 1 &&
         static_cast<size_t>(g.iw) <= core->depthwisePlaneWidth;
}

size_t dilationXStep(const DepthwiseGeometry& g) { return static_cast<size_t>(g.dilateX) * 4; }
size_t dilationYStep(const DepthwiseGeometry& g) {
  return static_cast<size_t>(g.dilateY) * g.iw * 4;
}

}  // namespace

DepthwiseGeometry depthwiseGeometry(const Tensor* input, const Tensor* output,
                                    const Convolution2DCommon* common, int padX, int padY) {
  DepthwiseGeometry g;
  g.iw = input->width();
  g.ih = input->height();
  g.ow = output->width();
  g.oh = output->height();
  g.kw = common->kernelX();
  g.kh = common->kernelY();
  g.strideX = common->strideX();
  g.strideY = common->strideY();
  g.dilateX = common->dilateX();
  g.dilateY = common->dilateY();
  g.padX = padX;
  g.padY = padY;
  return g;
}

void computeCentre(DepthwiseGeometry& g, int width, int height, int reachWidth, int reachHeight) {
  g.left = std::min(width, g.padX > 0 ? (g.padX + g.strideX - 1) / g.strideX : 0);
  g.top = std::min(height, g.padY > 0 ? (g.padY + g.strideY - 1) / g.strideY : 0);
  g.right = width;
  while (g.right > g.left &&
         (g.right - 1) * g.strideX + (g.kw - 1) * g.dilateX - g.padX >= reachWidth) {
    --g.right;
  }
  g.bottom = height;
  while (g.bottom > g.top &&
         (g.bottom - 1) * g.strideY + (g.kh - 1) * g.dilateY - g.padY >= reachHeight) {
    --g.bottom;
  }
}

void DepthwiseActivation::apply(float* rows, size_t pixels) const {
  if (mHardSwish) hardSwishFloat(rows, rows, 4 * pixels);
}

int wholePlaneGroupBlocks(int blocks, int threads, size_t planeBytes, size_t budgetBytes) {
  const int budget =
      static_cast<int>(std::min<size_t>(budgetBytes / std::max<size_t>(1, planeBytes), 1 << 16));
  int best = 2, most = 0;
  for (int size = 2; size <= std::max(2, std::min(budget, roundUp(blocks, 2))); size += 2) {
    const int path = upDiv(upDiv(blocks, size), std::max(threads, 1)) * size;
    if (most == 0 || path <= most) {
      most = path;
      best = size;
    }
  }
  return best;
}

void DepthwisePlaneTasks::execute(const Tensor* input, Tensor* output) const {
  const float* source = input->host<float>();
  float* destination = output->host<float>();
  parallelForThreads(static_cast<size_t>(count), threads,
                     [&](size_t t) { run(source, destination, static_cast<int>(t)); });
}

DepthwiseRowBands DepthwiseRowBands::plan(int threads, int planes, int rows, bool bandPerThread) {
  DepthwiseRowBands b;
  b.planes = planes;
  b.rows = std::max(rows, 1);
  const int units = planes * b.rows;
  b.seats = std::max(1, std::min(threads, units));
  if (bandPerThread && b.seats > 1 && b.rows >= kRowsPerBand * b.seats) {
    b.bands = b.seats;
    b.bandTasks = std::clamp(kTasksPerThread, 1, std::max(planes, 1));
    b.tasks = b.bands * b.bandTasks;
    return b;
  }
  auto bandsFor = [&](int tasks) {
    return std::min(tasks / std::gcd(std::max(planes, 1), tasks), b.rows);
  };
  // A band recomputes the input rows its first output rows share with the band above, so of the
  // task counts from one to kTasksPerThread a thread the one that cuts the planes into the fewest
  // bands is taken, the most tasks among equals.
  b.tasks = b.seats;
  if (b.seats > 1) {
    for (int tasks = std::min(kTasksPerThread * b.seats, units); tasks > b.seats; --tasks) {
      if (bandsFor(tasks) < bandsFor(b.tasks) ||
          (bandsFor(tasks) == bandsFor(b.tasks) && tasks > b.tasks)) {
        b.tasks = tasks;
      }
    }
  }
  b.bands = bandsFor(b.tasks);
  return b;
}

DepthwiseConvolutionCore::DepthwiseConvolutionCore(const Convolution2DCommon* common,
                                                   Backend* backend)
    : CPUConvolution(common, backend) {}

ErrorCode DepthwiseConvolutionCore::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  if (const ErrorCode base = CPUConvolution::onResize(inputs, outputs); base != kNoError) {
    return base;
  }
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  mBatch = output->batch();
  const int blocks = upDiv(output->channel(), 4);
  if (input->batch() != mBatch || upDiv(input->channel(), 4) < blocks) return kSizeMismatch;
  mGeometry = depthwiseGeometry(input, output, mCommon, mPadX, mPadY);
  mAsRow = mGeometry.iw == 1 && mGeometry.ow == 1 && mGeometry.oh > 1 && mGeometry.kw == 1;
  if (mAsRow) mGeometry = asRow(mGeometry);
  if (!reachFitsInt(mGeometry)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "depthwise window reaches past the integer range");
    return kInvalidValue;
  }
  computeConvolutionCentre(mGeometry);
  mSmallPlanes = takesSmallPlanes(mGeometry, coreOf(backend())) && !mAsRow;
  const std::vector<float> post = getPostParameters();
  std::copy(post.begin(), post.end(), mPost);
  mBands =
      DepthwiseRowBands::plan(convolutionThreads(backend()), mBatch * blocks, mGeometry.oh, true);
  if (const ErrorCode padded = planPadded(); padded != kNoError) return padded;
  mFiniteBlocks.clear();
  if (mWeightsFixed) {
    const size_t weightBlock = static_cast<size_t>(mGeometry.kw) * mGeometry.kh * 4;
    const float* weight = inputs[1]->host<float>();
    for (int block = 0; block < blocks; ++block) {
      const float* w = weight + block * weightBlock;
      mFiniteBlocks.push_back(
          std::all_of(w, w + weightBlock, [](float v) { return std::isfinite(v); }) ? 1 : 0);
    }
  }
  return kNoError;
}

ErrorCode DepthwiseConvolutionCore::planPadded() {
  const DepthwiseGeometry& g = mGeometry;
  mPadded.reset();
  mHeld.clear();
  mBlocks = 0;
  mBlockScratch.reset();
  if (mSmallPlanes) return kNoError;
  const int64_t pixels = int64_t{g.ow} * g.oh;
  const int64_t centre = int64_t{std::max(0, g.right - g.left)} * std::max(0, g.bottom - g.top);
  // A 5 x 5 window at stride two whose line runs two output rows at a time takes the copy
  // whatever its border: the line then reads its rows from cache (144 channels at 64 x 64 to
  // 32 x 32 took 87 to 90 us where they had taken 118 to 124 over the input in place, 96 at
  // 64 x 64 56 to 58 where they had taken 76 to 79; one thread, alternated rounds). Its border
  // pixels then take their taps over the zeros of the copy, fused where the level fuses, in
  // place of the clipped window's taps of convDepthwiseUnit.
  const size_t pairsWidth = coreOf(backend())->depthwiseFiveRowPairsWidth;
  const bool rowPairs = pairsWidth > 0 && static_cast<size_t>(g.ow) >= pairsWidth && g.kw == 5 &&
                        g.kh == 5 && g.strideX == 2 && g.strideY == 2 && g.dilateX == 1 &&
                        g.dilateY == 1;
  if (pixels == 0) return kNoError;
  // Where the border does not repay a copy of each plane, runBlocks still takes the planes: its
  // own copy, a row at a time with their channels side by side, costs less than its gain (one
  // thread of the Zen 5, alternated rounds: 192 channels at 32 x 32 to 16 x 16 15 us where
  // runPlane's 23, 144 at 56 x 56 to 28 x 28 32 where 40).
  if (!rowPairs && (pixels - centre) * kPaddedBorderShare < pixels) return planBlocks();
  const int width = (g.ow - 1) * g.strideX + (g.kw - 1) * g.dilateX + 1;
  const int rows = (g.oh - 1) * g.strideY + (g.kh - 1) * g.dilateY + 1;
  // Each seat's copy starts on a cache line of its own: a line that two seats write would pass
  // between their processors with every plane.
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  // Strides far wider than the windows make a copy of rows the windows step over: one whose
  // copies for all seats pass what a tensor of the session may hold is not taken, and the border
  // goes pixel by pixel.
  const uint64_t floats =
      (uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(rows) * 4 + kLineFloats - 1) /
      kLineFloats * kLineFloats;
  const uint64_t limit =
      std::min<uint64_t>(static_cast<CPUBackend*>(backend())->runtime()->limits().tensorBytes,
                         std::numeric_limits<int>::max());
  if (floats > limit / sizeof(float) / static_cast<uint32_t>(mBands.seats)) return planBlocks();
  mPaddedWidth = width;
  mPaddedFloats = static_cast<size_t>(floats);
  mPadded.reset(Tensor::createWithShape({mBands.seats, static_cast<int>(mPaddedFloats)},
                                        ElementType::of<float>()));
  if (!backend()->onAcquireBuffer(mPadded.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  mHeld.resize(static_cast<size_t>(mBands.seats));
  // Held until runBlocks's scratch, which the same tasks use beside it, is planned too.
  const ErrorCode blocks = planBlocks();
  backend()->onReleaseBuffer(mPadded.get(), MemoryKind::Dynamic);
  return blocks;
}

ErrorCode DepthwiseConvolutionCore::planBlocks() {
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  if (mSmallPlanes || mBatch != 1 || mAsRow || core->convDepthwiseBlocks == nullptr ||
      core->depthwiseBlocks < 2 || g.kw != g.kh || (g.kw != 3 && g.kw != 5) || g.strideX != 2 ||
      g.strideY != 2 || g.dilateX != 1 || g.dilateY != 1) {
    return kNoError;
  }
  const uint64_t width = uint64_t{2} * (static_cast<uint32_t>(g.ow) - 1) + g.kw;
  const uint64_t rows = core->depthwiseBlockRows;
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  const uint64_t floats =
      ((uint64_t{static_cast<uint32_t>(g.kw)} * g.kh + rows * width) * 4 * core->depthwiseBlocks +
       kLineFloats - 1) /
      kLineFloats * kLineFloats;
  const uint64_t limit =
      std::min<uint64_t>(static_cast<CPUBackend*>(backend())->runtime()->limits().tensorBytes,
                         std::numeric_limits<int>::max());
  if (floats > limit / sizeof(float) / static_cast<uint32_t>(mBands.seats)) return kNoError;
  mBlockFloats = static_cast<size_t>(floats);
  mBlockScratch.reset(Tensor::createWithShape({mBands.seats, static_cast<int>(mBlockFloats)},
                                              ElementType::of<float>()));
  if (!backend()->onAcquireBuffer(mBlockScratch.get(), MemoryKind::Dynamic)) return kOutOfMemory;
  backend()->onReleaseBuffer(mBlockScratch.get(), MemoryKind::Dynamic);
  mBlocks = static_cast<int>(core->depthwiseBlocks);
  return kNoError;
}

void DepthwiseConvolutionCore::runBlocks(const float* source, float* destination,
                                         const float* weight, const float* bias, int plane,
                                         int firstRow, int endRow, float* scratch) const {
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  const size_t inputPlane = static_cast<size_t>(g.iw) * g.ih * 4;
  const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  float* out = destination + plane * outputPlane + static_cast<size_t>(firstRow) * g.ow * 4;
  core->convDepthwiseBlocks(out, outputPlane, source + plane * inputPlane, inputPlane,
                            weight + plane * weightBlock, g.iw, g.ih, g.ow, g.kw, g.padX, g.padY,
                            firstRow, endRow, scratch);
  // Without the copy, the pixels that runPlane takes one at a time with their windows clipped
  // (the corners, unfused where the level fuses) take those sums again, so that a plane keeps its
  // bits whether it runs with its neighbours or alone: every other pixel's taps over zeros leave
  // its sum as runPlane's lines give it.
  if (mPadded == nullptr) {
    for (int p = plane; p < plane + mBlocks; ++p) {
      runPlane(source + p * inputPlane, destination + p * outputPlane, weight + p * weightBlock,
               nullptr, true, firstRow, endRow, 0, 0, true);
    }
  }
  const size_t pixels = static_cast<size_t>(g.ow) * (endRow - firstRow);
  core->addBiasClamp(out, out, bias + 4 * plane, pixels, outputPlane, outputPlane, mBlocks, mPost);
  for (int p = 0; p < mBlocks; ++p) mActivation.apply(out + p * outputPlane, pixels);
}

bool DepthwiseConvolutionCore::runHeldBlocks(const float* held, size_t heldPlaneStep, int heldFrom,
                                             int heldEnd, float* destination, const float* weight,
                                             const float* bias, int block, int firstRow, int endRow,
                                             float* scratch) const {
  if (mBlocks == 0 || mPadded == nullptr ||
      block + mBlocks > static_cast<int>(mFiniteBlocks.size()) ||
      !std::all_of(mFiniteBlocks.begin() + block, mFiniteBlocks.begin() + block + mBlocks,
                   [](uint8_t finite) { return finite != 0; })) {
    return false;
  }
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  float* out = destination + block * outputPlane + static_cast<size_t>(firstRow) * g.ow * 4;
  // The rows held stand as an input of their own whose leading pad takes the rows above them:
  // the windows' rows outside them lie outside the input.
  core->convDepthwiseBlocks(out, outputPlane, held, heldPlaneStep, weight + block * weightBlock,
                            g.iw, static_cast<size_t>(heldEnd - heldFrom), g.ow, g.kw, g.padX,
                            g.padY + heldFrom, firstRow, endRow, scratch);
  const size_t pixels = static_cast<size_t>(g.ow) * (endRow - firstRow);
  core->addBiasClamp(out, out, bias + 4 * block, pixels, outputPlane, outputPlane, mBlocks, mPost);
  for (int p = 0; p < mBlocks; ++p) mActivation.apply(out + p * outputPlane, pixels);
  return true;
}

void DepthwiseConvolutionCore::borderPixel(const float* src, float* dst, const float* weight,
                                           int oy, int ox, int srcFrom, int dstFrom) const {
  const DepthwiseGeometry& g = mGeometry;
  const int sy = oy * g.strideY - g.padY;
  const int sx = ox * g.strideX - g.padX;
  int kyStart, kyEnd, kxStart, kxEnd;
  clippedTaps(sy, g.dilateY, g.kh, g.ih, &kyStart, &kyEnd);
  clippedTaps(sx, g.dilateX, g.kw, g.iw, &kxStart, &kxEnd);
  float* out = dst + (static_cast<size_t>(oy - dstFrom) * g.ow + ox) * 4;
  if (kyEnd <= kyStart || kxEnd <= kxStart) {
    std::memset(out, 0, 4 * sizeof(float));
    return;
  }
  const size_t weightRow = 4 * static_cast<size_t>(g.kw);
  const int y = sy + kyStart * g.dilateY - srcFrom;
  const int x = sx + kxStart * g.dilateX;
  coreOf(backend())->convDepthwiseUnit(out, src + (static_cast<size_t>(y) * g.iw + x) * 4,
                                       weight + kyStart * weightRow + kxStart * 4, kxEnd - kxStart,
                                       kyEnd - kyStart, weightRow, dilationXStep(g),
                                       dilationYStep(g));
}

void DepthwiseConvolutionCore::padRows(const float* src, float* padded, int firstRow, int endRow,
                                       bool zerosHeld, int srcFrom) const {
  const DepthwiseGeometry& g = mGeometry;
  const int sx = -g.padX;
  const int copyStart = std::clamp(sx, 0, g.iw);
  const int copyEnd = std::clamp(sx + mPaddedWidth, copyStart, g.iw);
  const size_t rowFloats = static_cast<size_t>(mPaddedWidth) * 4;
  const size_t leading = static_cast<size_t>(copyStart - sx) * 4;
  const size_t copied = static_cast<size_t>(copyEnd - copyStart) * 4;
  for (int y = firstRow; y < endRow; ++y) {
    float* row = padded + static_cast<size_t>(y - firstRow) * rowFloats;
    if (y < 0 || y >= g.ih || copied == 0) {
      if (!zerosHeld) std::fill_n(row, rowFloats, 0.0f);
      continue;
    }
    if (!zerosHeld) {
      std::fill_n(row, leading, 0.0f);
      std::fill(row + leading + copied, row + rowFloats, 0.0f);
    }
    std::memcpy(row + leading, src + (static_cast<size_t>(y - srcFrom) * g.iw + copyStart) * 4,
                copied * sizeof(float));
  }
}

void DepthwiseConvolutionCore::runPaddedPlane(const float* src, float* dst, const float* weight,
                                              const float* bias, int firstRow, int endRow,
                                              float* padded, std::pair<int, int>* held, int dstFrom,
                                              int srcFrom) const {
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  const int sy = firstRow * g.strideY - g.padY;
  const int rows = (endRow - firstRow - 1) * g.strideY + (g.kh - 1) * g.dilateY + 1;
  // The rows of a copy fix where its zeros lie: a band of the same rows finds them in place.
  const std::pair<int, int> copy{sy, rows};
  padRows(src, padded, sy, sy + rows, *held == copy, srcFrom);
  *held = copy;
  const size_t rowFloats = static_cast<size_t>(mPaddedWidth) * 4;
  float* out = dst + static_cast<size_t>(firstRow - dstFrom) * g.ow * 4;
  core->convDepthwiseLine(out, padded, weight, g.ow, static_cast<size_t>(g.strideX) * 4, g.kw, g.kh,
                          dilationXStep(g), static_cast<size_t>(g.dilateY) * rowFloats,
                          endRow - firstRow, rowFloats * g.strideY, static_cast<size_t>(g.ow) * 4);
  core->addBiasClamp(out, out, bias, static_cast<size_t>(g.ow) * (endRow - firstRow), 0, 0, 1,
                     mPost);
  mActivation.apply(out, static_cast<size_t>(g.ow) * (endRow - firstRow));
}

void DepthwiseConvolutionCore::runSmallPlanes(const float* src, float* dst, const float* weight,
                                              const float* bias, int planes, int firstRow,
                                              int endRow, int srcFrom) const {
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  const size_t inputPlane = static_cast<size_t>(g.iw) * g.ih * 4;
  const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
  core->convDepthwisePlanes(dst, src, weight, static_cast<size_t>(planes), g.iw, g.ih, g.kw,
                            firstRow, endRow, srcFrom, inputPlane, outputPlane);
  const size_t pixels = static_cast<size_t>(g.ow) * (endRow - firstRow);
  core->addBiasClamp(dst, dst, bias, pixels, outputPlane, outputPlane, planes, mPost);
  // Several planes are whole ones, one after the other.
  mActivation.apply(dst, pixels * planes);
}

void DepthwiseConvolutionCore::runPlane(const float* src, float* dst, const float* weight,
                                        const float* bias, bool finite, int firstRow, int endRow,
                                        int srcFrom, int dstFrom, bool borderOnly) const {
  const DepthwiseGeometry& g = mGeometry;
  const CoreFunctions* core = coreOf(backend());
  // A row above or below the centre: its pixels between the centre's columns see every column of
  // the window and only some of its rows, so they take one line-kernel call over those rows; the
  // others go pixel by pixel.
  auto borderRow = [&](int oy) {
    const int sy = oy * g.strideY - g.padY;
    int kyStart, kyEnd;
    clippedTaps(sy, g.dilateY, g.kh, g.ih, &kyStart, &kyEnd);
    const bool line = kyStart < kyEnd && g.left < g.right;
    for (int ox = 0; ox < g.ow; ++ox) {
      if (line && ox == g.left) ox = g.right;
      if (ox < g.ow) borderPixel(src, dst, weight, oy, ox, srcFrom, dstFrom);
    }
    if (!line || borderOnly) return;
    const int y = sy + kyStart * g.dilateY - srcFrom;
    const int sx = g.left * g.strideX - g.padX;
    core->convDepthwiseLine(dst + (static_cast<size_t>(oy - dstFrom) * g.ow + g.left) * 4,
                            src + (static_cast<ptrdiff_t>(y) * g.iw + sx) * 4,
                            weight + static_cast<size_t>(kyStart) * g.kw * 4, g.right - g.left,
                            static_cast<size_t>(g.strideX) * 4, g.kw, kyEnd - kyStart,
                            dilationXStep(g), dilationYStep(g), 1, 0, 0);
  };
  const int top = std::max(g.top, firstRow);
  const int bottom = std::min(g.bottom, endRow);
  for (int oy = firstRow; oy < std::min(g.top, endRow); ++oy) borderRow(oy);
  for (int oy = std::max(g.bottom, firstRow); oy < endRow; ++oy) borderRow(oy);
  if (borderOnly) return;
  // The border columns beside the centre rows, output columns [from, to): with finite weights
  // one line-kernel call over a strip of the input columns they see, widened with zeros where the
  // window leaves the input, a chunk of rows at a time (each pixel keeps its clipped window's
  // bits, as in runPaddedPlane); else pixel by pixel.
  auto borderColumns = [&](int from, int to) {
    if (from >= to || top >= bottom) return;
    const int x0 = from * g.strideX - g.padX;
    const int stripWidth = (to - from - 1) * g.strideX + (g.kw - 1) * g.dilateX + 1;
    const size_t stripRow = static_cast<size_t>(stripWidth) * 4;
    const int span = (g.kh - 1) * g.dilateY + 1;
    const int rowsHeld = static_cast<int>(kStripFloats / stripRow);
    if (!finite || rowsHeld < span) {
      for (int oy = top; oy < bottom; ++oy) {
        for (int ox = from; ox < to; ++ox) {
          borderPixel(src, dst, weight, oy, ox, srcFrom, dstFrom);
        }
      }
      return;
    }
    const int chunk = (rowsHeld - span) / g.strideY + 1;
    alignas(kMemoryAlignment) float strip[kStripFloats];
    for (int first = top; first < bottom; first += chunk) {
      const int end = std::min(bottom, first + chunk);
      const int y0 = first * g.strideY - g.padY;
      const int rows = (end - first - 1) * g.strideY + span;
      for (int r = 0; r < rows; ++r) {
        const float* line = src + static_cast<ptrdiff_t>(y0 + r - srcFrom) * g.iw * 4;
        float* out = strip + r * stripRow;
        for (int i = 0; i < stripWidth; ++i) {
          const int x = x0 + i;
          if (x >= 0 && x < g.iw) {
            std::memcpy(out + 4 * i, line + 4 * x, 4 * sizeof(float));
          } else {
            std::memset(out + 4 * i, 0, 4 * sizeof(float));
          }
        }
      }
      core->convDepthwiseLine(dst + (static_cast<size_t>(first - dstFrom) * g.ow + from) * 4, strip,
                              weight, to - from, static_cast<size_t>(g.strideX) * 4, g.kw, g.kh,
                              dilationXStep(g), g.dilateY * stripRow, end - first,
                              g.strideY * stripRow, static_cast<size_t>(g.ow) * 4);
    }
  };
  borderColumns(0, g.left);
  borderColumns(g.right, g.ow);
  if (g.left < g.right && top < bottom) {
    const int sy = top * g.strideY - g.padY - srcFrom;
    const int sx = g.left * g.strideX - g.padX;
    const size_t sourceColumnStep = static_cast<size_t>(g.strideX) * 4;
    const size_t sourceRowStep = static_cast<size_t>(g.iw) * 4 * g.strideY;
    const size_t destinationRowStep = static_cast<size_t>(g.ow) * 4;
    core->convDepthwiseLine(dst + (static_cast<size_t>(top - dstFrom) * g.ow + g.left) * 4,
                            src + (static_cast<ptrdiff_t>(sy) * g.iw + sx) * 4, weight,
                            g.right - g.left, sourceColumnStep, g.kw, g.kh, dilationXStep(g),
                            dilationYStep(g), bottom - top, sourceRowStep, destinationRowStep);
  }
  float* rows = dst + static_cast<size_t>(firstRow - dstFrom) * g.ow * 4;
  core->addBiasClamp(rows, rows, bias, static_cast<size_t>(g.ow) * (endRow - firstRow), 0, 0, 1,
                     mPost);
  mActivation.apply(rows, static_cast<size_t>(g.ow) * (endRow - firstRow));
}

void DepthwiseConvolutionCore::runRows(const float* source, float* dst, int block,
                                       const float* weight, const float* bias, int firstRow,
                                       int endRow, float* scratch) const {
  const DepthwiseGeometry& g = mGeometry;
  runRowsFrom(source + static_cast<size_t>(block) * g.iw * g.ih * 4, 0, dst, block, weight, bias,
              firstRow, endRow, scratch);
}

void DepthwiseConvolutionCore::runRowsFrom(const float* src, int srcFrom, float* dst, int block,
                                           const float* weight, const float* bias, int firstRow,
                                           int endRow, float* scratch) const {
  const bool finite = mFiniteBlocks[block] != 0;
  if (mSmallPlanes && finite) {
    runSmallPlanes(src, dst, weight, bias, 1, firstRow, endRow, srcFrom);
    return;
  }
  if (mPadded != nullptr && finite) {
    // The caller's scratch holds the copy of some other convolution's rows, or none.
    std::pair<int, int> held{std::numeric_limits<int>::min(), 0};
    runPaddedPlane(src, dst, weight, bias, firstRow, endRow, scratch, &held, firstRow, srcFrom);
    return;
  }
  runPlane(src, dst, weight, bias, finite, firstRow, endRow, srcFrom, firstRow);
}

ErrorCode DepthwiseConvolutionCore::onExecute(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  const float* source = inputs[0]->host<float>();
  const float* weight = inputs[1]->host<float>();
  const float* bias = inputs[2]->host<float>();
  float* destination = outputs[0]->host<float>();
  const DepthwiseGeometry& g = mGeometry;
  const size_t inputPlane = static_cast<size_t>(g.iw) * g.ih * 4;
  const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  const auto tasks = static_cast<size_t>(mBands.tasks), seats = static_cast<size_t>(mBands.seats);
  // Each seat's copy is written afresh in every execution: the buffer is shared with other
  // operators between them.
  std::fill(mHeld.begin(), mHeld.end(),
            HeldRows{std::pair<int, int>{std::numeric_limits<int>::min(), 0}});
  const auto isFinite = [&](int block) {
    const float* planeWeight = weight + block * weightBlock;
    return mWeightsFixed ? mFiniteBlocks[block] != 0
                         : std::all_of(planeWeight, planeWeight + weightBlock,
                                       [](float w) { return std::isfinite(w); });
  };
  parallelForSeats(tasks, seats, [&](size_t task, size_t seat) {
    float* padded = mPadded ? mPadded->host<float>() + seat * mPaddedFloats : nullptr;
    float* blockScratch =
        mBlockScratch ? mBlockScratch->host<float>() + seat * mBlockFloats : nullptr;
    // Neighbouring planes of the same rows and finite weights go to runBlocks mBlocks
    // at a time, the run of them waiting [groupFrom, groupEnd) over rows [groupFirst, groupLast).
    int groupFrom = 0, groupEnd = 0, groupFirst = 0, groupLast = 0;
    const auto flushGroup = [&] {
      for (int a = groupFrom; a < groupEnd; ++a) {
        if (padded == nullptr) {
          runPlane(source + a * inputPlane, destination + a * outputPlane, weight + a * weightBlock,
                   bias + 4 * a, true, groupFirst, groupLast);
          continue;
        }
        runPaddedPlane(source + a * inputPlane, destination + a * outputPlane,
                       weight + a * weightBlock, bias + 4 * a, groupFirst, groupLast, padded,
                       &mHeld[seat].rows);
      }
      groupFrom = groupEnd = 0;
    };
    // Whole planes of a single image with finite weights go to the kernel of small planes
    // together, the run of them [runFrom, runEnd) in one call.
    int runFrom = 0, runEnd = 0;
    const auto flush = [&] {
      if (runEnd > runFrom) {
        runSmallPlanes(source + runFrom * inputPlane, destination + runFrom * outputPlane,
                       weight + runFrom * weightBlock, bias + 4 * runFrom, runEnd - runFrom, 0,
                       g.oh);
      }
      runFrom = runEnd = 0;
    };
    mBands.forEachRange(static_cast<int>(task), [&](int a, int firstRow, int endRow) {
      const int block = a / mBatch;
      const float* planeWeight = weight + block * weightBlock;
      if (mSmallPlanes && isFinite(block)) {
        if (mBatch == 1 && firstRow == 0 && endRow == g.oh) {
          if (runEnd != a) flush();
          if (runEnd == runFrom) runFrom = a;
          runEnd = a + 1;
          return;
        }
        runSmallPlanes(source + a * inputPlane,
                       destination + a * outputPlane + static_cast<size_t>(firstRow) * g.ow * 4,
                       planeWeight, bias + 4 * block, 1, firstRow, endRow);
        return;
      }
      const bool finite = mWeightsFixed ? mFiniteBlocks[block] != 0
                                        : std::all_of(planeWeight, planeWeight + weightBlock,
                                                      [](float w) { return std::isfinite(w); });
      const bool copied = padded != nullptr && finite;
      if (finite && mBlocks > 0) {
        if (groupEnd != a || groupFirst != firstRow || groupLast != endRow) {
          flushGroup();
          groupFrom = groupEnd = a;
          groupFirst = firstRow;
          groupLast = endRow;
        }
        if (++groupEnd - groupFrom == mBlocks) {
          runBlocks(source, destination, weight, bias, groupFrom, firstRow, endRow, blockScratch);
          groupFrom = groupEnd = 0;
        }
        return;
      }
      if (copied) {
        runPaddedPlane(source + a * inputPlane, destination + a * outputPlane, planeWeight,
                       bias + 4 * block, firstRow, endRow, padded, &mHeld[seat].rows);
        return;
      }
      flushGroup();
      runPlane(source + a * inputPlane, destination + a * outputPlane, planeWeight,
               bias + 4 * block, finite, firstRow, endRow);
    });
    flush();
    flushGroup();
  });
  return kNoError;
}

bool DepthwiseInputWeights::acquire(Backend* backend, int channels, int kernelX, int kernelY) {
  const int blocks = upDiv(channels, 4);
  mWeight.reset(Tensor::createWithShape({blocks, kernelY, kernelX, 4}, ElementType::of<float>()));
  mBias.reset(Tensor::createWithShape({blocks, 4}, ElementType::of<float>()));
  return backend->onAcquireBuffer(mWeight.get(), MemoryKind::Dynamic) &&
         backend->onAcquireBuffer(mBias.get(), MemoryKind::Dynamic);
}

void DepthwiseInputWeights::release(Backend* backend) {
  backend->onReleaseBuffer(mWeight.get(), MemoryKind::Dynamic);
  backend->onReleaseBuffer(mBias.get(), MemoryKind::Dynamic);
}

const std::vector<Tensor*>& DepthwiseInputWeights::inner(Tensor* input) {
  mInnerInputs = {input, mWeight.get(), mBias.get()};
  return mInnerInputs;
}

const std::vector<Tensor*>& DepthwiseInputWeights::pack(const CoreFunctions* core,
                                                        const std::vector<Tensor*>& inputs,
                                                        int channels, int kernelSize,
                                                        size_t biasCount) {
  // The pack fills the spare lanes of the last block with zeros.
  const int32_t offsets[2] = {kernelSize, kernelSize};
  core->packC4(mWeight->host<float>(), inputs[1]->host<float>(), kernelSize, channels, offsets);
  float* bias = mBias->host<float>();
  std::memset(bias, 0, static_cast<size_t>(upDiv(channels, 4)) * 4 * sizeof(float));
  if (inputs.size() >= 3) std::memcpy(bias, inputs[2]->host<float>(), biasCount * sizeof(float));
  return inner(inputs[0]);
}

CPUConvolutionDepthwise::CPUConvolutionDepthwise(const Convolution2DCommon* common,
                                                 Backend* backend, const float* weights,
                                                 int weightCount, const float* bias, int biasCount)
    : CPUConvolution(common, backend),
      mResource(std::make_shared<Resource>()),
      mCore(std::make_unique<DepthwiseConvolutionCore>(common, backend)) {
  (void)weightCount;
  mCore->setWeightsFixed();
  mResource->backend = backend;
  const int channels = biasCount;
  const int kernelSize = common->kernelX() * common->kernelY();
  mResource->weight.reset(Tensor::createWithShape({4 * kernelSize * 4 * upDiv(channels, 4)},
                                                  ElementType::of<uint8_t>()));
  if (!backend->onAcquireBuffer(mResource->weight.get(), MemoryKind::Static)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Error for alloc memory for CPUConvolutionDepthwise");
    mValid = false;
    return;
  }
  if (!allocBias(mResource.get(), bias, biasCount)) {
    mValid = false;
    return;
  }
  const int32_t offsets[2] = {kernelSize, kernelSize};
  coreOf(backend)->packC4(mResource->weight->host<float>(), weights, kernelSize, channels, offsets);
}

CPUConvolutionDepthwise::CPUConvolutionDepthwise(std::shared_ptr<Resource> resource,
                                                 const Convolution2DCommon* common,
                                                 Backend* backend)
    : CPUConvolution(common, backend),
      mResource(std::move(resource)),
      mCore(std::make_unique<DepthwiseConvolutionCore>(common, backend)) {
  mCore->setWeightsFixed();
}

ErrorCode CPUConvolutionDepthwise::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  mFused.reset();
  mInnerInputs = {inputs[0], mResource->weight.get(), mResource->bias.get()};
  return mCore->onResize(mInnerInputs, outputs);
}

ErrorCode CPUConvolutionDepthwise::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  if (mFused) {
    runFused(mFused->input->host<float>(), outputs[0]->host<float>());
    return kNoError;
  }
  mInnerInputs[0] = inputs[0];
  return mCore->onExecute(mInnerInputs, outputs);
}

bool CPUConvolutionDepthwise::onFuseProducer(const std::shared_ptr<Execution>& producer,
                                             const std::vector<Tensor*>& producerInputs) {
  mFused.reset();
  auto product = std::dynamic_pointer_cast<PointwiseConvolutionExecution>(producer);
  const Tensor* middle = mInnerInputs.empty() ? nullptr : mInnerInputs[0];
  if (product == nullptr || producerInputs.size() != 1 || middle == nullptr ||
      !mCore->takesHeldRows() || !isPacked(producerInputs[0]) ||
      producerInputs[0]->height() != middle->height() ||
      producerInputs[0]->width() != middle->width() ||
      product->outputBlocks() != upDiv(middle->channel(), 4)) {
    return false;
  }
  const DepthwiseGeometry& g = mCore->geometry();
  const int threads = convolutionThreads(backend());
  // A small plane on several threads: tasks of whole channel groups over the whole plane, the
  // expansion over any reduction, at the levels with fused multiply-add (as the blocks,
  // PointwiseConvolutionExecution::onFuseBlock).
  const bool wholePlane = int64_t{g.ow} * g.oh <= kWholePlanePixels;
  if (wholePlane && (threads == 1 || processorKernelLevel() < KernelLevel::kAvx2Fma ||
                     !product->planBands(producerInputs[0], true))) {
    return false;
  }
  // Else a large plane, whose windows' border is taken pixel by pixel, on a product of a short
  // reduction.
  if (!wholePlane && (mCore->heldCopyFloats() != 0 || !product->planBands(producerInputs[0]))) {
    return false;
  }
  const int blocks = product->outputBlocks();
  Fused f;
  f.producer = std::move(product);
  f.input = producerInputs[0];
  // Input rows a band of `rows` output rows sees.
  const auto seen = [&](int rows) { return (rows - 1) * g.strideY + (g.kh - 1) * g.dilateY + 1; };
  if (wholePlane) {
    // One band a task.
    f.bandRows = std::max(1, g.oh);
    f.heldRows = std::min(seen(f.bandRows), g.ih);
    f.segments = 1;
    f.groupBlocks = wholePlaneGroupBlocks(
        blocks, threads, static_cast<size_t>(f.heldRows) * g.iw * 4 * sizeof(float), kBandBytes);
    f.groups = upDiv(blocks, f.groupBlocks);
  } else {
    f.bandRows = std::max(1, std::min(kBandRows, g.oh));
    f.heldRows = seen(f.bandRows);
    const size_t rowBytes = static_cast<size_t>(g.iw) * 4 * sizeof(float);
    // Groups of whole pairs of blocks, as the product's kernel takes them, as few as the scratch
    // allows.
    const int budgetBlocks =
        static_cast<int>(kBandBytes / std::max<size_t>(1, rowBytes * f.heldRows)) / 2 * 2;
    f.groups = upDiv(blocks, std::clamp(budgetBlocks, 2, roundUp(blocks, 2)));
    // As many blocks to each group as the others, within a pair.
    f.groupBlocks = roundUp(upDiv(blocks, f.groups), 2);
    f.groups = upDiv(blocks, f.groupBlocks);
    // A whole number of segments a thread where the rows allow, so that each thread's own share
    // of the tasks is whole segments of every group (see runFused). (The MobileNetV2-like net's
    // 144 channels at 112 x 112, in six groups, took two segments, two threads sharing the rows
    // of each.)
    const int wanted = threads > 1 ? upDiv(kFusedTasksPerThread * threads, f.groups) : 1;
    const int mostSegments = std::max(1, g.oh / f.bandRows);
    f.segments = std::clamp(wanted, 1, mostSegments);
    if (threads > 1 && roundUp(wanted, threads) <= mostSegments) {
      f.segments = roundUp(wanted, threads);
    }
  }
  f.seats = std::max(1, std::min(threads, f.groups * f.segments));
  constexpr size_t kLineFloats = kMemoryAlignment / sizeof(float);
  const auto lines = [&](size_t floats) { return (floats + kLineFloats - 1) / kLineFloats; };
  f.planeFloats = static_cast<size_t>(f.heldRows) * g.iw * 4;
  f.copyOffset = lines(f.planeFloats * f.groupBlocks) * kLineFloats;
  f.blockOffset = f.copyOffset + lines(mCore->heldCopyFloats()) * kLineFloats;
  f.seatFloats = f.blockOffset + lines(mCore->heldBlockFloats()) * kLineFloats + kLineFloats;
  // Strides and dilations come from the model: a band whose windows reach over rows far beyond
  // the cache's share holds scratch that a tensor of the session could not, and the two steps
  // then run apart.
  const size_t limit = static_cast<CPUBackend*>(backend())->runtime()->limits().tensorBytes;
  if (f.seatFloats > limit / sizeof(float) / static_cast<size_t>(f.seats)) return false;
  f.scratch.assign(f.seatFloats * f.seats, 0.0f);
  f.copies.resize(static_cast<size_t>(f.seats));
  mFused = std::move(f);
  // The product runs band by band within this step alone until the next resize.
  mFused->producer->runsBandsOnly();
  return true;
}

void CPUConvolutionDepthwise::runFused(const float* source, float* destination) {
  Fused& f = *mFused;
  const DepthwiseGeometry& g = mCore->geometry();
  const int blocks = f.producer->outputBlocks();
  const size_t rowFloats = static_cast<size_t>(g.iw) * 4;
  const size_t outputPlane = static_cast<size_t>(g.ow) * g.oh * 4;
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  const float* weight = mResource->weight->host<float>();
  const float* bias = mResource->bias->host<float>();
  // The scratch's first line-aligned float.
  const auto lineStart = [](float* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned =
        (address + kMemoryAlignment - 1) / kMemoryAlignment * kMemoryAlignment;
    return p + (aligned - address) / sizeof(float);
  };
  float* scratchBase = f.scratch.data();
  for (Fused::CopyRows& copy : f.copies) copy.rows = {std::numeric_limits<int>::min(), 0};
  parallelForSeats(
      static_cast<size_t>(f.groups * f.segments), static_cast<size_t>(f.seats),
      [&](size_t task, size_t seat) {
        // Segment by segment, each segment's groups in turn: a thread's own share of the tasks
        // (parallel_for.h) is then a run of output rows over every group, whose input rows it
        // reads once from memory, or from its own cache where it wrote them in the layer
        // before, where group by group each thread would read rows that others wrote. (On four
        // threads of the Zen 5 the 3x3 stride-2 layer of 64 channels at 112 x 112 of the hand
        // landmark networks took 0.8 to 0.9 of its time, medians of alternated rounds.)
        const int group = static_cast<int>(task) % f.groups;
        const int segment = static_cast<int>(task) / f.groups;
        const int firstBlock = group * f.groupBlocks;
        const int groupBlocks = std::min(f.groupBlocks, blocks - firstBlock);
        const int firstRow = static_cast<int>(int64_t{g.oh} * segment / f.segments);
        const int endRow = static_cast<int>(int64_t{g.oh} * (segment + 1) / f.segments);
        float* held = lineStart(scratchBase + seat * f.seatFloats);
        // The input rows the scratch holds: [heldFrom, heldEnd).
        int heldFrom = 0, heldEnd = 0;
        for (int row = firstRow; row < endRow; row += f.bandRows) {
          const int bandEnd = std::min(endRow, row + f.bandRows);
          const int from = std::clamp(row * g.strideY - g.padY, 0, g.ih);
          const int end = std::clamp(
              (bandEnd - 1) * g.strideY - g.padY + (g.kh - 1) * g.dilateY + 1, from, g.ih);
          // The rows this band shares with the last move to the top of each block's scratch.
          const int kept = heldEnd > from && from >= heldFrom ? heldEnd - from : 0;
          if (kept > 0 && from > heldFrom) {
            for (int b = 0; b < groupBlocks; ++b) {
              float* plane = held + b * f.planeFloats;
              std::memmove(plane, plane + (from - heldFrom) * rowFloats,
                           kept * rowFloats * sizeof(float));
            }
          }
          if (end > from + kept) {
            f.producer->runBand(source, held + kept * rowFloats, f.planeFloats,
                                static_cast<size_t>(from + kept) * g.iw,
                                static_cast<size_t>(end - from - kept) * g.iw,
                                static_cast<size_t>(firstBlock), static_cast<size_t>(groupBlocks));
          }
          heldFrom = from;
          heldEnd = end;
          for (int b = 0; b < groupBlocks; ++b) {
            const int block = firstBlock + b;
            // Neighbouring blocks of the group, as many as the core takes at once, together.
            const int together = mCore->heldBlocks();
            if (together > 0 && b + together <= groupBlocks &&
                mCore->runHeldBlocks(held + b * f.planeFloats, f.planeFloats, heldFrom, heldEnd,
                                     destination, weight, bias, block, row, bandEnd,
                                     held + f.blockOffset)) {
              b += together - 1;
              continue;
            }
            mCore->runHeldRows(held + b * f.planeFloats, heldFrom,
                               destination + block * outputPlane, block,
                               weight + block * weightBlock, bias + 4 * block, row, bandEnd,
                               held + f.copyOffset, &f.copies[seat].rows);
          }
        }
      });
}

void CPUConvolutionDepthwise::runRows(const float* source, float* dst, int block, int firstRow,
                                      int endRow, float* scratch) const {
  const DepthwiseGeometry& g = mCore->geometry();
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  mCore->runRows(source, dst, block, mResource->weight->host<float>() + block * weightBlock,
                 mResource->bias->host<float>() + 4 * block, firstRow, endRow, scratch);
}

void CPUConvolutionDepthwise::rowsSeen(int firstRow, int endRow, int* from, int* end) const {
  const DepthwiseGeometry& g = mCore->geometry();
  *from = std::clamp(firstRow * g.strideY - g.padY, 0, g.ih);
  *end = std::clamp((endRow - 1) * g.strideY - g.padY + (g.kh - 1) * g.dilateY + 1, *from, g.ih);
}

void CPUConvolutionDepthwise::runHeldRows(const float* held, int heldFrom, float* dst, int block,
                                          int firstRow, int endRow, float* scratch) const {
  const DepthwiseGeometry& g = mCore->geometry();
  const size_t weightBlock = static_cast<size_t>(g.kw) * g.kh * 4;
  mCore->runRowsFrom(held, heldFrom, dst, block,
                     mResource->weight->host<float>() + block * weightBlock,
                     mResource->bias->host<float>() + 4 * block, firstRow, endRow, scratch);
}

bool CPUConvolutionDepthwise::onClone(Backend* backend, const Op* op,
                                      std::unique_ptr<Execution>* dst) {
  return cloneOnCommon(mValid, op, dst, [&](const Convolution2DCommon* common) {
    return std::make_unique<CPUConvolutionDepthwise>(mResource, common, backend);
  });
}

DepthwiseConvolutionMultiInput::DepthwiseConvolutionMultiInput(const Convolution2DCommon* common,
                                                               Backend* backend)
    : DepthwiseConvolutionCore(common, backend) {}

ErrorCode DepthwiseConvolutionMultiInput::onResize(const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs) {
  const int channels = inputs[0]->channel();
  const int kernelSize = mCommon->kernelX() * mCommon->kernelY();
  // The weights and bias come from other operators: a short tensor would be read past its end.
  if (TensorUtils::elementCount(inputs[1]) < static_cast<int64_t>(channels) * kernelSize ||
      (inputs.size() >= 3 && TensorUtils::elementCount(inputs[2]) < channels) ||
      outputs[0]->channel() != channels) {
    return kSizeMismatch;
  }
  return mWeights.resize(backend(), inputs[0], channels, mCommon->kernelX(), mCommon->kernelY(),
                         [&](const std::vector<Tensor*>& inner) {
                           return DepthwiseConvolutionCore::onResize(inner, outputs);
                         });
}

ErrorCode DepthwiseConvolutionMultiInput::onExecute(const std::vector<Tensor*>& inputs,
                                                    const std::vector<Tensor*>& outputs) {
  const int channels = inputs[0]->channel();
  const int kernelSize = mCommon->kernelX() * mCommon->kernelY();
  return DepthwiseConvolutionCore::onExecute(
      mWeights.pack(coreOf(backend()), inputs, channels, kernelSize, channels), outputs);
}

std::unique_ptr<Execution> createConvolutionDepthwise(const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs,
                                                      const Op* op, Backend* backend) {
  const Convolution2D* conv = convolutionParameters(op);
  if (conv == nullptr || conv->common() == nullptr || inputs.empty() || outputs.empty()) {
    return nullptr;
  }
  const Convolution2DCommon* common = conv->common();
  // The sizes every path divides or steps by; the model comes from outside.
  if (common->kernelX() < 1 || common->kernelY() < 1 || common->strideX() < 1 ||
      common->strideY() < 1 || common->dilateX() < 1 || common->dilateY() < 1) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: depthwise kernel, stride or dilation below 1", opName(op));
    return nullptr;
  }
  // Every path reads and writes whole channel blocks.
  if (!isPacked(inputs[0]) || !isPacked(outputs[0])) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: depthwise convolutions take channel-packed tensors only",
              opName(op));
    return nullptr;
  }
  if (inputs.size() >= 2) return std::make_unique<DepthwiseConvolutionMultiInput>(common, backend);

  std::shared_ptr<ConvolutionCommon::DecodedWeights> decoded;
  const float* weights = nullptr;
  int weightCount = 0;
  if (conv->quantizedWeights() != nullptr) {
    decoded = ConvolutionCommon::load(conv->quantizedWeights(), true, false);
    if (decoded != nullptr && decoded->weightFloat.get() != nullptr) {
      weights = decoded->weightFloat.get();
      weightCount = static_cast<int>(decoded->weightFloat.size());
    }
  }
  if (weights == nullptr && conv->weight() != nullptr) {
    weights = conv->weight()->data();
    weightCount = static_cast<int>(conv->weight()->size());
  }
  const float* bias = conv->bias() != nullptr ? conv->bias()->data() : nullptr;
  const int biasCount = conv->bias() != nullptr ? static_cast<int>(conv->bias()->size()) : 0;
  const int channels = outputs[0]->channel();
  // The lists come from the model: a short one would be read past its end.
  if (weights == nullptr || bias == nullptr || channels < 1 || biasCount != channels ||
      inputs[0]->channel() != channels ||
      (common->outputCount() != 0 && common->outputCount() != channels) ||
      static_cast<int64_t>(weightCount) !=
          static_cast<int64_t>(channels) * common->kernelX() * common->kernelY()) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s: weight or bias count does not fit the depthwise convolution",
              opName(op));
    return nullptr;
  }
  const CoreFunctions* core = coreOf(backend);
  const Tensor* input = inputs[0];
  // The 3x3 step's transform mixes each weight into the sums of its neighbours and into the
  // zeros past the border: a weight that is not finite would make pixels NaN whose window does
  // not hold it (or holds it only past the edge), where every other path sums the clipped window.
  const bool finite =
      std::all_of(weights, weights + weightCount, [](float w) { return std::isfinite(w); });
  if (finite && common->dilateX() == 1 && common->dilateY() == 1 && common->strideX() == 1 &&
      common->strideY() == 1 && common->kernelX() == 3 && common->kernelY() == 3 &&
      input->width() > 1 && input->height() > 1 && padsAreNonNegative(common) &&
      core->depthwise3x3SourceTransform != nullptr &&
      core->depthwise3x3UnitMulTransform != nullptr &&
      core->depthwise3x3LineMulTransform != nullptr) {
    return std::make_unique<DepthwiseConvolution3x3>(common, backend, weights, weightCount, bias,
                                                     biasCount);
  }
  return std::make_unique<CPUConvolutionDepthwise>(common, backend, weights, weightCount, bias,
                                                   biasCount);
}

bool registerConvolutionDepthwiseCreator() {
  provideKernelInstaller(&installDepthwise3x3Kernels);
  static const CPUBackend::FunctionCreator<&createConvolutionDepthwise> creator;
  return CPUBackend::addCreator(OpType_ConvolutionDepthwise, &creator);
}

}  // namespace Tavro
