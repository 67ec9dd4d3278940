/*
 * Computes an int8 convolution with stride and dilation 1 by cutting the kernel into runs of taps
 * and summing the float results of one smaller convolution per run. chooseUnits picks the cut by
 * counting multiplications; the constructor then slices the weights and builds a Winograd unit for
 * each slice, or a direct tiled convolution for a 1x1 slice. On resize each piece gets a shifted
 * view of the input, its own pads and a float partial output. On execute the pieces run one after
 * another, and the partials are added to the bias and requantised to int8. Resizing must come
 * before execution, also for a clone, because views, pads and work memory are set up there.
 */
#include "inference/tavro/backend/cpu/conv/convolution_int8_winograd.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_tiled.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr int kUnit = 4;         // output channels of one gemm block
constexpr int kSourceUnit = 16;  // input channels of one gemm step
constexpr int kColumns = 2;      // tiles of one gemm call

const CoreInt8Functions* int8Core(Backend* backend) {
  return static_cast<CPUBackend*>(backend)->int8Functions();
}

// A tensor with static memory of the backend that gives the memory back when the last holder
// goes; its host pointer is null when there was none.
std::shared_ptr<Tensor> staticTensor(Backend* backend, Tensor* raw) {
  // The deleter keeps the raw backend pointer, so the backend must outlive the last holder of the
  // tensor, including clones that share it.
  const bool acquired = raw != nullptr && backend->onAcquireBuffer(raw, MemoryKind::Static);
  return std::shared_ptr<Tensor>(raw, [backend, acquired](Tensor* t) {
    if (acquired && t->buffer.host != nullptr) backend->onReleaseBuffer(t, MemoryKind::Static);
    delete t;
  });
}

// Runs of taps along an axis of k: threes from the start, the last 1 to 3 taps in one run.
std::vector<std::pair<int, int>> runsOf(int k, bool byThree) {
  std::vector<std::pair<int, int>> runs;
  // Without grouping each tap is its own run, so this axis gets no transform and costs one piece
  // per tap.
  if (!byThree) {
    for (int i = 0; i < k; ++i) runs.push_back({i, 1});
    return runs;
  }
  int start = 0;
  // The test is "more than 3", so an exact multiple still ends in a run of 3. For k = 7 the runs
  // are {0,3}, {3,3}, {6,1}; for k = 5 they are {0,3}, {3,2}.
  while (k - start > 3) {
    runs.push_back({start, 3});
    start += 3;
  }
  if (k - start > 0) runs.push_back({start, k - start});
  return runs;
}

// Output pixels per tile along an axis. Two taps give 3 and three taps give 2, so taps + unit - 1
// is 4 in both cases; one tap gives 1 and no transform. It expects 1 to 3 taps, which is what
// runsOf produces, and the stack buffers of the unit's onExecute rely on a result of at most 3.
int unitFor(int taps) { return taps == 1 ? 1 : 5 - taps; }

int upDiv64(int64_t a, int b) { return static_cast<int>((a + b - 1) / b); }

}  // namespace

// The returned table points into bytes, so it is valid only while this object lives and bytes
// stays unchanged. Executions store this raw pointer, which is why each piece also keeps the
// holder.
const Convolution2DCommon* SubCommon::get() const {
  return flatbuffers::GetRoot<Convolution2DCommon>(bytes.data());
}

// ---------------------------------------------------------------------------------------------
// One piece.

bool ConvolutionInt8WinogradUnit::chooseTransforms(int kernelY, int kernelX, int unitY, int unitX,
                                                   ConvolutionInt8WinogradUnit* execution,
                                                   Backend* backend) {
  (void)backend;
  const int alphaY = kernelY + unitY - 1, alphaX = kernelX + unitX - 1;
  Int8WinogradSourceTransform sourceY = nullptr, sourceX = nullptr;
  Int8WinogradDestTransform destY = nullptr, destX = nullptr;
  // With both axes transformed, the X pass reads the input's blocks of 4 channels and writes
  // groups of 16, which the Y pass then reads. With one axis, the single pass has to go from 4 to
  // 16 itself, so the Y transform is chosen with different arguments.
  if (kernelY > 1 && kernelX > 1) {
    sourceX = chooseInt8WinogradSourceTransform(alphaX, 4, 16);
    sourceY = chooseInt8WinogradSourceTransform(alphaY, 16, 16);
  } else if (kernelX > 1) {
    sourceX = chooseInt8WinogradSourceTransform(alphaX, 4, 16);
  } else if (kernelY > 1) {
    sourceY = chooseInt8WinogradSourceTransform(alphaY, 4, 16);
  }
  if (kernelY != 1) destY = chooseInt8WinogradDestTransform(alphaY, unitY);
  if (kernelX != 1) destX = chooseInt8WinogradDestTransform(alphaX, unitX);
  // An axis with one tap needs no transform, so its null pointers do not count as a failure.
  const bool found = (kernelY == 1 || (sourceY != nullptr && destY != nullptr)) &&
                     (kernelX == 1 || (sourceX != nullptr && destX != nullptr));
  // A null execution makes this a pure query, as chooseUnits uses it; the constructor passes
  // itself to keep the pointers.
  if (found && execution != nullptr) {
    execution->mSourceY = sourceY;
    execution->mSourceX = sourceX;
    execution->mDestY = destY;
    execution->mDestX = destX;
  }
  return found;
}

ConvolutionInt8WinogradUnit::ConvolutionInt8WinogradUnit(Backend* backend,
                                                         const Convolution2DCommon* subCommon,
                                                         const Tensor* slicedWeights, int unitY,
                                                         int unitX, bool fastKernel)
    : CPUConvolution(subCommon, backend),
      mUnitY(unitY),
      mUnitX(unitX),
      mKernelY(subCommon->kernelY()),
      mKernelX(subCommon->kernelX()) {
  const CoreInt8Functions* core = int8Core(backend);
  mGemm = fastKernel && core->int8GemmKernelFast != nullptr ? core->int8GemmKernelFast
                                                            : core->int8GemmKernel;
  const int alphaY = mKernelY + unitY - 1, alphaX = mKernelX + unitX - 1;
  const int points = alphaY * alphaX;
  const int threads = std::max(1, static_cast<CPUBackend*>(backend)->threadNumber());
  const int icGroups = upDiv(subCommon->inputCount(), kSourceUnit);
  const int ocBlocks = upDiv(subCommon->outputCount(), kUnit);
  // The 32 bytes of an entry are two tiles side by side, 16 channels each, and each thread owns
  // one outermost slice.
  mSourceTiles.reset(Tensor::createWithShape({threads, points, icGroups, kSourceUnit * kColumns},
                                             ElementType::of<int8_t>()));
  mProducts.reset(Tensor::createWithShape({threads, points, ocBlocks, kUnit * kColumns},
                                          ElementType::of<float>()));
  // Each thread has two halves of this size: the first holds the copied input window, the second
  // the result of the X pass. With 4x4 points, 20 input and 20 output channels, the terms are 16 *
  // 2 * 16 = 512 and 16 * 5 * 4 * 4 = 1280, so a half is 1280 bytes.
  const int half =
      std::max((points * icGroups * kSourceUnit + 3) / 4 * 4, points * ocBlocks * kUnit * 4);
  mScratch.reset(Tensor::createWithShape({threads, 2, half}, ElementType::of<uint8_t>()));
  chooseTransforms(mKernelY, mKernelX, unitY, unitX, this, backend);
  Int8WinogradTransformInfo info(unitY, unitX, subCommon, core);
  // The tensor made here by makeInt8WinogradWeightTensor only supplies the shape; the memory that
  // is filled is the static one.
  mWeight =
      staticTensor(backend, Tensor::createWithShape(makeInt8WinogradWeightTensor(info)->shape(),
                                                    ElementType::of<int8_t>()));
  // The bias handed to the product stays zero. The owner adds the real bias once to the sum of all
  // pieces; adding it here would count it once per piece.
  mBias = staticTensor(
      backend, Tensor::createWithShape({points, ocBlocks * kUnit}, ElementType::of<int32_t>()));
  if (mWeight->buffer.host != nullptr && mBias->buffer.host != nullptr) {
    transformInt8WinogradWeights(info, slicedWeights, mWeight.get());
    std::memset(mBias->buffer.host, 0, static_cast<size_t>(mBias->size()));
    mValid = info.valid;
  } else {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
    mValid = false;
  }
}

// A clone shares the transformed weights and the bias, which are only read during execution, but
// gets work tensors of its own because every run writes them. They have no memory until onResize
// acquires it.
ConvolutionInt8WinogradUnit::ConvolutionInt8WinogradUnit(const ConvolutionInt8WinogradUnit& other,
                                                         Backend* backend)
    : CPUConvolution(other.mCommon, backend),
      mWeight(other.mWeight),
      mSourceY(other.mSourceY),
      mSourceX(other.mSourceX),
      mDestY(other.mDestY),
      mDestX(other.mDestX),
      mUnitY(other.mUnitY),
      mUnitX(other.mUnitX),
      mKernelY(other.mKernelY),
      mKernelX(other.mKernelX),
      mGemm(other.mGemm),
      mFillByte(other.mFillByte),
      mBias(other.mBias) {
  mSourceTiles.reset(
      Tensor::createWithShape(other.mSourceTiles->shape(), ElementType::of<int8_t>()));
  mProducts.reset(Tensor::createWithShape(other.mProducts->shape(), ElementType::of<float>()));
  mScratch.reset(Tensor::createWithShape(other.mScratch->shape(), ElementType::of<uint8_t>()));
}

bool ConvolutionInt8WinogradUnit::onClone(Backend* backend, const Op* op,
                                          std::unique_ptr<Execution>* dst) {
  (void)op;
  // A null dst only asks whether cloning is possible.
  if (dst == nullptr) return true;
  dst->reset(new ConvolutionInt8WinogradUnit(*this, backend));
  return true;
}

ErrorCode ConvolutionInt8WinogradUnit::onResize(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  if (input->channel() != mCommon->inputCount() || output->channel() != mCommon->outputCount() ||
      input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  CPUConvolution::onResize(inputs, outputs);
  // Tiles at the right and bottom edges count as whole ones: a 9x9 output with 2x2 units has 5 * 5
  // = 25 tiles per batch.
  const int tiles =
      upDiv(output->width(), mUnitX) * upDiv(output->height(), mUnitY) * output->batch();
  // More threads than groups of two tiles would have nothing to do. The 25 tiles above make 13
  // groups, so 4 threads stay 4, while a single tile leaves one thread. The inner maximum keeps
  // the upper limit of the clamp at 1 or more when there are no tiles.
  mThreads = std::clamp(static_cast<CPUBackend*>(backend())->threadNumber(), 1,
                        std::max(1, upDiv(tiles, kColumns)));
  Tensor* work[] = {mSourceTiles.get(), mProducts.get(), mScratch.get()};
  // All three are acquired before any is released, so that they cannot share memory with each
  // other.
  for (Tensor* t : work) {
    if (!backend()->onAcquireBuffer(t, MemoryKind::Dynamic)) return kOutOfMemory;
  }
  // Released already while resizing, so that whatever is resized next may take the same memory.
  // The contents therefore mean nothing outside one onExecute.
  for (Tensor* t : work) backend()->onReleaseBuffer(t, MemoryKind::Dynamic);
  return kNoError;
}

ErrorCode ConvolutionInt8WinogradUnit::onExecute(const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const int alphaY = mKernelY + mUnitY - 1, alphaX = mKernelX + mUnitX - 1;
  const int points = alphaY * alphaX;
  const int ow = output->width(), oh = output->height();
  const int iw = input->width(), ih = input->height(), batch = input->batch();
  const int ic4 = upDiv(input->channel(), 4);
  const int icGroups = upDiv(mCommon->inputCount(), kSourceUnit);
  const int oc4 = upDiv(output->channel(), kUnit);
  const int wUnit = upDiv(ow, mUnitX), hUnit = upDiv(oh, mUnitY);
  const int total = wUnit * hUnit * batch;
  const int tileCount = upDiv(total, kColumns);
  const int threads = mThreads;
  // Steps from the view's own strides: a view into a larger input keeps the input's rows.
  const size_t rowStep = 4 * static_cast<size_t>(input->stride(2));
  const size_t batchStep = 4 * static_cast<size_t>(input->stride(1));
  // Batches lie inside each block of 4 channels, so going to the next block passes over all the
  // batches.
  const size_t blockStep = batchStep * batch;
  const size_t tileBytes = static_cast<size_t>(points) * icGroups * kSourceUnit * kColumns;
  const size_t productFloats = static_cast<size_t>(points) * oc4 * kUnit * kColumns;
  const size_t halfBytes = static_cast<size_t>(mScratch->length(2));
  const size_t windowBytes = static_cast<size_t>(ic4) * points * 4;
  const int8_t* src = input->host<int8_t>();
  float* dst = output->host<float>();
  const int8_t* weights = mWeight->host<int8_t>();
  const int32_t* bias = mBias->host<int32_t>();
  int8_t* tilesBase = mSourceTiles->host<int8_t>();
  float* productsBase = mProducts->host<float>();
  uint8_t* scratchBase = mScratch->host<uint8_t>();
  const int padX = mPadX, padY = mPadY;

  // Groups of tiles claimed one by one, each transformed and multiplied in the scratch of its
  // thread's seat.
  parallelForSeats(
      static_cast<size_t>(tileCount), static_cast<size_t>(threads), [&](size_t group, size_t tId) {
        int8_t* sourceTiles = tilesBase + tId * tileBytes;
        float* products = productsBase + tId * productFloats;
        int8_t* window = reinterpret_cast<int8_t*>(scratchBase + tId * 2 * halfBytes);
        uint8_t* second = scratchBase + tId * 2 * halfBytes + halfBytes;
        const int t = static_cast<int>(group);
        // With an odd number of tiles the last group holds one: for 25 tiles, group 12 gets min(2,
        // 25 - 24) = 1.
        const int xC = std::min(kColumns, total - kColumns * t);
        for (int x = 0; x < xC; ++x) {
          const int index = kColumns * t + x;
          // Tiles are numbered along a row, then down, then by batch. With 5x5 tiles, index 32 is
          // batch 1, r = 7, so tile row 1, column 2; with 2x2 units and pads of 1 its window
          // starts at y = 1, x = 3.
          const int b = index / (wUnit * hUnit), r = index % (wUnit * hUnit);
          const int srcY = (r / wUnit) * mUnitY - padY, srcX = (r % wUnit) * mUnitX - padX;
          const bool clipped = srcY < 0 || srcX < 0 || srcY + alphaY > ih || srcX + alphaX > iw;
          const int8_t* base;
          size_t rStep, bStep;
          // The source transforms take no step between the points they read, which must lie 4
          // bytes apart. Pixels of one row do, but those of a column do not, so a window one pixel
          // wide is always gathered first. Other windows are copied only where they reach past the
          // input.
          if (alphaX == 1 || clipped) {
            // Pixels outside the input keep the fill value, which the owner sets to the input zero
            // point so that they stand for a real zero. The loops below overwrite just the pixels
            // that exist.
            std::memset(window, mFillByte, windowBytes);
            for (int z = 0; z < ic4; ++z) {
              for (int i = 0; i < alphaY; ++i) {
                const int y = srcY + i;
                if (y < 0 || y >= ih) continue;
                for (int j = 0; j < alphaX; ++j) {
                  const int xx = srcX + j;
                  if (xx < 0 || xx >= iw) continue;
                  std::memcpy(window + (static_cast<size_t>(z) * points + i * alphaX + j) * 4,
                              src + b * batchStep + z * blockStep + y * rowStep + xx * 4, 4);
                }
              }
            }
            base = window;
            rStep = static_cast<size_t>(alphaX) * 4;
            bStep = static_cast<size_t>(points) * 4;
          } else {
            // A window wholly inside the input is read in place, using the input's own row and
            // block steps.
            base = src + b * batchStep + srcY * rowStep + static_cast<size_t>(srcX) * 4;
            rStep = rowStep;
            bStep = blockStep;
          }
          // The second tile starts 16 bytes in, between the groups of the first. This spacing
          // stays at two tiles even when the group has only one.
          int8_t* tile = sourceTiles + x * kSourceUnit;
          const size_t pointBytes = static_cast<size_t>(icGroups) * kSourceUnit * kColumns;
          if (alphaY > 1 && alphaX > 1) {
            auto* middle = reinterpret_cast<int8_t*>(second);
            const size_t groupBytes = static_cast<size_t>(points) * kSourceUnit;
            // The intermediate holds [group][column][row][16]; groups past the channels meet zero
            // weights.
            for (int i = 0; i < alphaY; ++i) {
              // Row i goes to slot i of every column, which turns the data round so that the rows
              // of one column lie next to each other for the Y pass.
              mSourceX(base + i * rStep, middle + i * kSourceUnit, bStep,
                       static_cast<size_t>(alphaY) * kSourceUnit, groupBytes,
                       static_cast<size_t>(ic4));
            }
            for (int j = 0; j < alphaX; ++j) {
              // Writes point (row, column) to index row * alphaX + column, the order used by the
              // weights and by the transforms back. With 4x4 points, row 2 of column 1 becomes
              // point 9.
              mSourceY(middle + static_cast<size_t>(j) * alphaY * kSourceUnit,
                       tile + j * pointBytes, groupBytes, alphaX * pointBytes,
                       kSourceUnit * kColumns, static_cast<size_t>(icGroups));
            }
          } else if (alphaX > 1) {
            mSourceX(base, tile, bStep, pointBytes, kSourceUnit * kColumns,
                     static_cast<size_t>(ic4));
          } else {
            // Rows need no step of their own here, because the column has been gathered in the
            // window.
            mSourceY(base, tile, bStep, pointBytes, kSourceUnit * kColumns,
                     static_cast<size_t>(ic4));
          }
        }
        QuantizedPostParameters post;
        // Points do not mix in the transformed domain, so each one is a separate matrix product
        // with its own weights.
        for (int p = 0; p < points; ++p) {
          post.bias = bias + static_cast<size_t>(p) * oc4 * kUnit;
          // Products are packed by the real tile count xC, while the sources keep room for two
          // tiles, so the two offsets differ in a last group of one tile. The byte step between
          // output blocks is 4 floats per tile: 32 for two tiles, 16 for one.
          mGemm(products + static_cast<size_t>(p) * oc4 * kUnit * xC,
                sourceTiles + static_cast<size_t>(p) * icGroups * kSourceUnit * kColumns,
                weights + static_cast<size_t>(p) * oc4 * icGroups * kUnit * kSourceUnit,
                static_cast<size_t>(icGroups), static_cast<size_t>(kUnit) * xC * 4,
                static_cast<size_t>(oc4), &post, static_cast<size_t>(xC));
        }
        for (int x = 0; x < xC; ++x) {
          const int index = kColumns * t + x;
          const int b = index / (wUnit * hUnit), r = index % (wUnit * hUnit);
          const int oy0 = (r / wUnit) * mUnitY, ox0 = (r % wUnit) * mUnitX;
          // The distance in floats from one point to the next; it must use xC just as the product
          // above did.
          const size_t pointStep = static_cast<size_t>(oc4) * kUnit * xC;
          for (int z = 0; z < oc4; ++z) {
            const float* m = products + static_cast<size_t>(z) * kUnit * xC + x * kUnit;
            // Room for the largest tile, 3x3 pixels of 4 channels. The intermediate below holds up
            // to 3 rows of 4 transformed columns.
            float result[3 * 3 * 4];
            if (alphaY > 1 && alphaX > 1) {
              float middle[3 * 4 * 4];
              // Y is undone first, one column at a time, leaving mUnitY rows of alphaX values; the
              // X pass then shortens each row to mUnitX pixels.
              for (int j = 0; j < alphaX; ++j) {
                mDestY(m + j * pointStep, middle + j * 4, alphaX * pointStep, 0,
                       static_cast<size_t>(alphaX) * 4, 0, 1);
              }
              for (int u = 0; u < mUnitY; ++u) {
                mDestX(middle + u * alphaX * 4, result + u * mUnitX * 4, 4, 0, 4, 0, 1);
              }
            } else if (alphaX > 1) {
              mDestX(m, result, pointStep, 0, 4, 0, 1);
            } else {
              mDestY(m, result, pointStep, 0, 4, 0, 1);
            }
            // The parts of edge tiles beyond the output are dropped. With a width of 9 and units
            // of 2, the last tile starts at 8 and writes one column. No two tiles write the same
            // pixel, so the threads need no locking.
            for (int u = 0; u < mUnitY && oy0 + u < oh; ++u) {
              for (int v = 0; v < mUnitX && ox0 + v < ow; ++v) {
                std::memcpy(
                    dst + ((static_cast<size_t>(z * batch + b) * oh + oy0 + u) * ow + ox0 + v) * 4,
                    result + (u * mUnitX + v) * 4, 4 * sizeof(float));
              }
            }
          }
        }
      });
  return kNoError;
}

// ---------------------------------------------------------------------------------------------
// The split convolution.

std::shared_ptr<SubCommon> ConvolutionInt8Winograd::makeSubCommon(const Convolution2DCommon* common,
                                                                  const std::vector<int>& kernel,
                                                                  const std::vector<int>& pads) {
  Convolution2DCommonT object;
  common->UnPackTo(&object);
  // An empty list leaves the values of the source table alone, so kernel and pads can be replaced
  // separately. Both lists are ordered y, then x.
  if (kernel.size() >= 2) {
    object.kernelY = kernel[0];
    object.kernelX = kernel[1];
  }
  if (pads.size() >= 2) {
    object.padY = pads[0];
    object.padX = pads[1];
    object.padMode = 0;
    // A pads list would win over padX and padY.
    object.pads.clear();
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(Convolution2DCommon::Pack(builder, &object));
  auto sub = std::make_shared<SubCommon>();
  // The builder's buffer goes away on return, so the bytes are copied into the holder.
  sub->bytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return sub;
}

// Cuts the layout's rectangle of taps out of every kernel, in the same {oc, ic, y, x} order.
// Returns 0 on success; when memory runs out it returns 1 and leaves out empty.
int ConvolutionInt8Winograd::sliceWeights(const Tensor* weights, std::shared_ptr<Tensor>* out,
                                          const Convolution2DCommon* common, Backend* backend,
                                          const Int8WinogradUnitLayout& layout) {
  const int oc = common->outputCount(), ic = common->inputCount();
  const int ky = common->kernelY(), kx = common->kernelX();
  *out = staticTensor(backend, Tensor::createWithShape({oc, ic, layout.ySize, layout.xSize},
                                                       ElementType::of<int8_t>()));
  if ((*out)->buffer.host == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Memory not enough");
    out->reset();
    return 1;
  }
  const int8_t* src = weights->host<int8_t>();
  int8_t* dst = (*out)->host<int8_t>();
  for (int64_t k = 0; k < int64_t{oc} * ic; ++k) {
    for (int r = 0; r < layout.ySize; ++r) {
      // Taps of a row are contiguous, so each row is one copy. For a 5x5 kernel and a slice of 2
      // rows from 3 and 3 columns from 0, kernel 1, row 0 goes from offset (5 + 3) * 5 = 40 to
      // offset 2 * 3 = 6.
      std::memcpy(dst + (k * layout.ySize + r) * layout.xSize,
                  src + (k * ky + layout.yOffset + r) * kx + layout.xOffset,
                  static_cast<size_t>(layout.xSize));
    }
  }
  return 0;
}

bool ConvolutionInt8Winograd::chooseUnits(const Convolution2D* parameters, const Tensor* input,
                                          const Tensor* weights, const Tensor* output,
                                          Backend* backend,
                                          std::vector<Int8WinogradUnitLayout>* units) {
  // Cleared first, so every refusal leaves the list empty.
  units->clear();
  const Convolution2DCommon* common = parameters->common();
  if (TensorUtils::getDescription(input)->quantAttr == nullptr || weights == nullptr) return false;
  // Neighbouring tiles share their transformed inputs only when the kernel moves one pixel at a
  // time over adjacent pixels.
  if (common->dilateX() != 1 || common->dilateY() != 1 || common->strideX() != 1 ||
      common->strideY() != 1) {
    return false;
  }
  const int ky = common->kernelY(), kx = common->kernelX();
  const int64_t oh = output->height(), ow = output->width();
  const int64_t oc = common->outputCount(), ic = common->inputCount();
  // Without declared channel counts the direct cost is 0, which no split beats.
  if (oc <= 0 || ic <= 0) return false;
  // The cost of the direct convolution is the mark to beat. A split must be strictly cheaper, so a
  // 1x1 kernel, whose only split costs the same, is refused.
  double best = static_cast<double>(ow * oh * kx * ky * ic * oc);
  // Each pair tells whether Y and X are grouped in threes. For a 3x3 kernel and an 8x8 output, per
  // channel pair, direct costs 576, both axes 4 * 4 * 16 = 256, and X alone three pieces of 4 * 8
  // * 4 = 128, or 384; the first wins.
  const bool splits[3][2] = {{true, true}, {false, true}, {true, false}};
  const CoreInt8Functions* core = int8Core(backend);
  for (const auto& split : splits) {
    std::vector<Int8WinogradUnitLayout> candidate;
    double cost = 0.0;
    bool usable = true;
    for (const auto& [yOffset, ySize] : runsOf(ky, split[0])) {
      for (const auto& [xOffset, xSize] : runsOf(kx, split[1])) {
        const int unitY = unitFor(ySize), unitX = unitFor(xSize);
        const Int8WinogradUnitLayout layout{yOffset, ySize, xOffset, xSize, unitY, unitX};
        if (unitY == 1 && unitX == 1) {
          cost += static_cast<double>(oh * ow * ySize * xSize * ic * oc);
        } else {
          const int alphaY = ySize + unitY - 1, alphaX = xSize + unitX - 1;
          std::shared_ptr<Tensor> slice;
          // The checks run in this order because slicing takes static memory and the overflow
          // check needs the slice. The slice is given back at the end of each pass, and the
          // temporary common table lives until the statement ends.
          usable =
              ConvolutionInt8WinogradUnit::chooseTransforms(ySize, xSize, unitY, unitX, nullptr,
                                                            backend) &&
              !int8WinogradInputOutOfRange(input, alphaY, alphaX) &&
              sliceWeights(weights, &slice, common, backend, layout) == 0 &&
              !int8WinogradWeightsOverflow(slice.get(), unitY, unitX,
                                           makeSubCommon(common, {ySize, xSize}, {})->get(), core);
          // The pieces must add up to the whole kernel, so one unusable piece rules out the entire
          // split.
          if (!usable) break;
          cost += static_cast<double>(upDiv64(ow, unitX)) * upDiv64(oh, unitY) * alphaX * alphaY *
                  ic * oc;
        }
        candidate.push_back(layout);
      }
      if (!usable) break;
    }
    // On equal cost the earlier split stays.
    if (usable && cost < best) {
      best = cost;
      *units = std::move(candidate);
    }
  }
  return !units->empty();
}

// Starts with no pieces; onClone fills them in.
ConvolutionInt8Winograd::ConvolutionInt8Winograd(Backend* backend,
                                                 const Convolution2DCommon* common,
                                                 std::shared_ptr<ConvolutionInt8Resource> resource)
    : CPUConvolution(common, backend), mResource(std::move(resource)) {}

ConvolutionInt8Winograd::ConvolutionInt8Winograd(Backend* backend, const Convolution2D* parameters,
                                                 std::shared_ptr<ConvolutionInt8Resource> resource,
                                                 const std::vector<Int8WinogradUnitLayout>& units)
    : CPUConvolution(parameters->common(), backend), mResource(std::move(resource)) {
  const bool fast =
      parameters->int8Params() != nullptr && parameters->int8Params()->extraByte4() == 1;
  for (const Int8WinogradUnitLayout& layout : units) {
    Piece piece;
    piece.layout = layout;
    piece.subCommon = makeSubCommon(mCommon, {layout.ySize, layout.xSize}, {});
    // Lives for one pass of the loop only: the execution must take what it needs from it while
    // being constructed.
    std::shared_ptr<Tensor> slice;
    if (sliceWeights(mResource->weight.get(), &slice, mCommon, backend, layout) != 0) {
      mValid = false;
      return;
    }
    if (layout.unitY == 1 && layout.unitX == 1) {
      piece.execution = std::make_shared<ConvolutionInt8TiledExecution>(
          backend, piece.subCommon->get(), slice.get(), fast);
    } else {
      piece.execution = std::make_shared<ConvolutionInt8WinogradUnit>(
          backend, piece.subCommon->get(), slice.get(), layout.unitY, layout.unitX, false);
    }
    if (!piece.execution->valid()) {
      mValid = false;
      return;
    }
    mPieces.push_back(std::move(piece));
  }
  // The pieces hold their own slices; the model-order weights are not needed any more.
  releaseStaticTensor(mResource->backend, &mResource->weight);
}

ErrorCode ConvolutionInt8Winograd::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  // The requantisation scales depend on the quantisation of both tensors, so they are brought up
  // to date on each resize, before any memory is planned.
  if (!ConvolutionInt8Resource::updateScales(mResource.get(), TensorUtils::getQuantInfo(input),
                                             TensorUtils::getQuantInfo(output))) {
    return kInvalidValue;
  }
  if (input->dimensions() < 4 || output->dimensions() < 4 ||
      input->channel() != mResource->inputCount || output->channel() != mResource->outputCount ||
      input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  CPUConvolution::onResize(inputs, outputs);
  const int batch = input->batch(), channels = input->channel();
  const int ih = input->height(), iw = input->width();
  for (Piece& piece : mPieces) {
    // All partials are acquired before any piece is resized and released after the last one. They
    // must all survive until the final sum, so no piece's work memory may overlap them.
    piece.partial.reset(
        Tensor::createWithShape({batch, output->channel(), output->height(), output->width()},
                                ElementType::of<float>(), Tensor::kChannelPacked4));
    if (!backend()->onAcquireBuffer(piece.partial.get(), MemoryKind::Dynamic)) {
      mValid = false;
      return kOutOfMemory;
    }
  }
  for (Piece& piece : mPieces) {
    // A run that begins past the padding starts inside the input; otherwise the rest of the
    // padding becomes the piece's own. With a pad of 1, a run at offset 3 gets a view shifted by 2
    // and pad 0, while a run at offset 0 gets no shift and pad 1.
    const int dx = std::max(0, piece.layout.xOffset - mPadX);
    const int dy = std::max(0, piece.layout.yOffset - mPadY);
    if (ih - dy <= 0 || iw - dx <= 0) return kSizeMismatch;
    piece.view.reset(Tensor::createWithShape({batch, channels, ih - dy, iw - dx},
                                             ElementType::of<int8_t>(), Tensor::kChannelPacked4));
    // The view is smaller than the input but lies in its memory, so it must step by the input's
    // strides rather than by its own size.
    for (int d = 0; d < 4; ++d) piece.view->setStride(d, input->stride(d));
    // In bytes, with 4 channels to a pixel: dx = 2, dy = 1 and a row stride of 16 give (2 + 16) *
    // 4 = 72.
    piece.viewOffset = (static_cast<size_t>(dx) + static_cast<size_t>(dy) * input->stride(2)) * 4;
    piece.view->buffer.host =
        input->buffer.host != nullptr ? input->buffer.host + piece.viewOffset : nullptr;
    // Kept in the piece because the execution stores only a raw pointer to it. It has to be set
    // before the piece's onResize, which works with the new pads.
    piece.sizedCommon = makeSubCommon(
        piece.subCommon->get(), {},
        {std::max(0, mPadY - piece.layout.yOffset), std::max(0, mPadX - piece.layout.xOffset)});
    if (auto* tiled = dynamic_cast<ConvolutionInt8TiledExecution*>(piece.execution.get())) {
      tiled->setCommon(piece.sizedCommon->get());
      tiled->setFillValue(mResource->inputZeroPoint);
    } else if (auto* unit = dynamic_cast<ConvolutionInt8WinogradUnit*>(piece.execution.get())) {
      unit->setCommon(piece.sizedCommon->get());
      unit->setFillValue(static_cast<int8_t>(mResource->inputZeroPoint));
    }
    const ErrorCode code = piece.execution->onResize({piece.view.get()}, {piece.partial.get()});
    if (code != kNoError) {
      mValid = false;
      return code;
    }
  }
  for (Piece& piece : mPieces) backend()->onReleaseBuffer(piece.partial.get(), MemoryKind::Dynamic);
  return kNoError;
}

ErrorCode ConvolutionInt8Winograd::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  for (Piece& piece : mPieces) {
    // The input's memory may not have been known, or may have been elsewhere, at resize time, so
    // the view is pointed at it again on every run.
    piece.view->buffer.host = input->buffer.host + piece.viewOffset;
    const ErrorCode code = piece.execution->onExecute({piece.view.get()}, {piece.partial.get()});
    if (code != kNoError) return code;
  }
  const ConvolutionInt8Resource& r = *mResource;
  const CoreInt8Functions* core = int8Core(backend());
  const int blocks = upDiv(output->channel(), 4);
  const size_t area = static_cast<size_t>(output->batch()) * output->height() * output->width();
  const int32_t* bias = r.bias->host<int32_t>();
  const float* scale = r.scale->host<float>();
  // With a fused ReLU the lower bound is the output zero point, the int8 value of a real 0.
  const ssize_t lower = r.reluFused ? r.outputZeroPoint : r.clampMin;
  int8_t* dst = output->host<int8_t>();
  // Each task handles one block of 4 output channels and touches only that block of the partials
  // and the output.
  parallelForThreads(static_cast<size_t>(blocks),
                     static_cast<CPUBackend*>(backend())->threadNumber(), [&](size_t j) {
                       // The sum reuses the first partial's memory. This works because each
                       // element is read from all pieces before it is overwritten. It needs at
                       // least one piece, which chooseUnits guarantees when it returns true.
                       float* sum = mPieces.front().partial->host<float>() + j * area * 4;
                       for (size_t q = 0; q < area; ++q) {
                         for (int l = 0; l < 4; ++l) {
                           // Whole blocks are read, so bias and scale must be padded to a multiple
                           // of 4: 10 output channels make 3 blocks and read 12 entries.
                           float value = static_cast<float>(bias[4 * j + l]);
                           for (const Piece& piece : mPieces) {
                             value += piece.partial->host<float>()[(j * area + q) * 4 + l];
                           }
                           sum[q * 4 + l] = value;
                         }
                       }
                       core->floatToInt8(sum, dst + j * area * 4, area, scale + 4 * j, lower,
                                         r.clampMax, 0);
                     });
  return kNoError;
}

bool ConvolutionInt8Winograd::onClone(Backend* backend, const Op* op,
                                      std::unique_ptr<Execution>* dst) {
  (void)op;
  if (dst == nullptr) return true;
  // Held locally until every piece is cloned, so a failure leaves dst untouched.
  std::unique_ptr<ConvolutionInt8Winograd> clone(
      new ConvolutionInt8Winograd(backend, mCommon, mResource));
  for (const Piece& piece : mPieces) {
    // View, partial and sized common table are not copied; they belong to one instance and are
    // made by the clone's own onResize.
    Piece copy;
    copy.layout = piece.layout;
    copy.subCommon = piece.subCommon;
    std::unique_ptr<Execution> execution;
    if (!piece.execution->onClone(backend, nullptr, &execution) || execution == nullptr) {
      return false;
    }
    copy.execution = std::move(execution);
    clone->mPieces.push_back(std::move(copy));
  }
  *dst = std::move(clone);
  return true;
}

}  // namespace Tavro
