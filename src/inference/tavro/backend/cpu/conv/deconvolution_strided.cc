/*
 * Computes the strided transposed convolution by splitting the kernel into one unit for each
 * stride phase. The constructor cuts, optionally transforms and packs the sub-kernels; onResize
 * checks the tensors and sizes the scratch buffers by thread; onExecute clears the output and lets
 * threads claim groups of tiles. For a group, runGroup gathers the tiles, multiplies them by all
 * units into a private footprint, then waits for its turn to add that to the shared output. Bias
 * and clamp follow once all groups are in. The buffer sizes of onResize and the index arithmetic
 * of runGroup depend on each other and have to change together.
 */
#include "inference/tavro/backend/cpu/conv/deconvolution_strided.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/matrix_ops.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/compute/winograd_matrix_generator.h"
#include "inference/tavro/weights/convolution_common.h"

namespace Tavro {
namespace {

// The footprint sizes 2 x stride + kernel and alpha = sub-kernel + 2 both contain kTile - 1
// written as 2, so another tile size means changing those places too.
constexpr int kTile = 3;  // input pixels along each side of a tile
constexpr float kInterpolationScale = 0.5f;

std::shared_ptr<Tensor> floats(const std::vector<int>& shape) {
  return std::shared_ptr<Tensor>(Tensor::createWithShape(shape, ElementType::of<float>()));
}

float at(const Tensor* m, int row, int column) {
  return m->host<float>()[row * m->stride(0) + column];
}

}  // namespace

// Applies the transpose of M from the left, because M is indexed with k as its row. The
// destination is cleared before the source is read, so the two must not overlap.
void matrixLeftMultiplyC4(const float* source, const float* M, float* destination, int columns,
                          int rows, int depth, int units) {
  const size_t run = static_cast<size_t>(units) * 4;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      float* dst = destination + (static_cast<size_t>(i) * columns + j) * run;
      std::fill_n(dst, run, 0.0f);
      for (int k = 0; k < depth; ++k) {
        const float m = M[k * rows + i];
        // Skipping a zero saves a pass over the run, and also keeps an infinity or NaN in that
        // source element from turning the sum into NaN.
        if (m == 0.0f) continue;
        const float* src = source + (static_cast<size_t>(k) * columns + j) * run;
        for (size_t v = 0; v < run; ++v) dst[v] += m * src[v];
      }
    }
  }
}

// Works along the rows, so a source row has depth elements while a destination row has width. Rows
// of M are height elements long; runGroup passes alpha for both width and height. Source and
// destination must not overlap here either.
void matrixRightMultiplyC4(const float* source, const float* M, float* destination, int width,
                           int height, int depth, int units) {
  const size_t run = static_cast<size_t>(units) * 4;
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      float* dst = destination + (static_cast<size_t>(i) * width + j) * run;
      std::fill_n(dst, run, 0.0f);
      for (int k = 0; k < depth; ++k) {
        const float m = M[k * height + j];
        if (m == 0.0f) continue;
        const float* src = source + (static_cast<size_t>(i) * depth + k) * run;
        for (size_t v = 0; v < run; ++v) dst[v] += m * src[v];
      }
    }
  }
}

DeconvolutionWithStride::DeconvolutionWithStride(const Tensor* input, const Op* op,
                                                 Backend* backend)
    : DeconvolutionWithBias(input, op, backend) {
  if (!mValid) return;
  const Convolution2D* conv = convolutionParameters(op);
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  ConvolutionCommon::getConvParameters(&holder, conv, &weights, &weightCount);
  const int kx = mCommon->kernelX();
  const int ky = mCommon->kernelY();
  const int sx = mCommon->strideX();
  const int sy = mCommon->strideY();
  const int oc = mCommon->outputCount();
  // The weight list is laid out as input channel, output channel, kernel row, kernel column, so
  // dividing out the other three leaves the input channels.
  const int ic = weightCount / kx / ky / oc;
  mInputChannels = ic;
  const int ocBlocks = upDiv(oc, 4);

  // The second bound drops phases that own no tap: with stride 3 and kernel 2, phase 2 would start
  // beyond the kernel.
  for (int py = 0; py < sy && py < ky; ++py) {
    for (int px = 0; px < sx && px < kx; ++px) {
      Unit unit;
      unit.phaseX = px;
      unit.phaseY = py;
      // Counts the taps py, py + sy, and so on that stay below ky. For a kernel of 7 and stride 2,
      // phase 0 has 6 / 2 + 1 = 4 taps (0, 2, 4, 6) and phase 1 has 5 / 2 + 1 = 3 (1, 3, 5).
      unit.subKernelY = (ky - 1 - py) / sy + 1;
      unit.subKernelX = (kx - 1 - px) / sx + 1;
      int positions = unit.subKernelX * unit.subKernelY;
      // The generator takes one sub-kernel size for both axes, so the sub-kernel has to be square.
      // Kernel 7 with stride 2 gives 4 x 4 and 3 x 3 units that qualify, and 4 x 3 and 3 x 4 units
      // that go tap by tap. For 3 x 3, alpha is 5 and a tile needs 25 matrix products instead of 9
      // pixels x 9 taps = 81.
      if (unit.subKernelX == unit.subKernelY) {
        unit.transformed = true;
        const int alpha = unit.subKernelX + 2;
        unit.alphaX = unit.alphaY = alpha;
        WinogradMatrixGenerator generator(kTile, unit.subKernelX, false, kInterpolationScale);
        // In the transposed form A expands the tile to alpha x alpha and B turns the products into
        // the footprint. Both are stored transposed because the multiply functions index their
        // matrix that way.
        unit.sourceMatrix = MatrixOps::create(alpha, kTile);
        MatrixOps::transpose(unit.sourceMatrix.get(), generator.A().get());
        unit.outputMatrix = MatrixOps::create(alpha, alpha);
        MatrixOps::transpose(unit.outputMatrix.get(), generator.B().get());
        unit.kernelMatrix = generator.G();
        positions = alpha * alpha;
      }
      unit.weight = floats({positions, ocBlocks, ic, 4});
      mUnits.push_back(std::move(unit));
    }
  }
  // If an acquisition fails, the units before it keep their buffers; the destructor finds those by
  // their host pointer and releases them.
  for (Unit& unit : mUnits) {
    if (!backend->onAcquireBuffer(unit.weight.get(), MemoryKind::Static)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Not Enought Memory for DeconvolutionWithStride");
      mValid = false;
      return;
    }
  }
  for (Unit& unit : mUnits) {
    const int subX = unit.subKernelX;
    const int subY = unit.subKernelY;
    const int positions = unit.transformed ? unit.alphaX * unit.alphaY : subX * subY;
    float* packed = unit.weight->host<float>();
    // Clears the lanes that no channel fills: with 6 output channels, lanes 2 and 3 of the second
    // block stay zero.
    std::fill_n(packed, static_cast<size_t>(positions) * ocBlocks * ic * 4, 0.0f);
    std::vector<float> sub(static_cast<size_t>(subX) * subY);
    std::vector<float> half;
    std::vector<float> full(static_cast<size_t>(positions));
    for (int i = 0; i < ic; ++i) {
      for (int o = 0; o < oc; ++o) {
        const float* kernel = weights + (static_cast<size_t>(i) * oc + o) * ky * kx;
        for (int k = 0; k < subY; ++k) {
          for (int l = 0; l < subX; ++l) {
            // Picks every sy-th row and sx-th column from the phase on: phase 1 with stride 2
            // reads columns 1, 3, 5.
            sub[k * subX + l] = kernel[(unit.phaseY + k * sy) * kx + unit.phaseX + l * sx];
          }
        }
        const float* values = sub.data();
        if (unit.transformed) {
          // G g Gᵀ, alpha x alpha.
          const Tensor* g = unit.kernelMatrix.get();
          const int alpha = unit.alphaX;
          // Holds G g, alpha rows by subX columns, between the two products.
          half.assign(static_cast<size_t>(alpha) * subX, 0.0f);
          for (int r = 0; r < alpha; ++r) {
            for (int c = 0; c < subX; ++c) {
              float sum = 0.0f;
              for (int t = 0; t < subY; ++t) sum += at(g, r, t) * sub[t * subX + c];
              half[r * subX + c] = sum;
            }
          }
          for (int r = 0; r < alpha; ++r) {
            for (int c = 0; c < alpha; ++c) {
              float sum = 0.0f;
              for (int t = 0; t < subX; ++t) sum += half[r * subX + t] * at(g, c, t);
              full[r * alpha + c] = sum;
            }
          }
          values = full.data();
        }
        for (int p = 0; p < positions; ++p) {
          // Positions are outermost, so runGroup can step from one to the next by ocBlocks x ic x
          // 4. With 2 output blocks and 8 input channels, position 1, output 5, input 2 goes to
          // ((1 x 2 + 1) x 8 + 2) x 4 + 1 = 105.
          packed[((static_cast<size_t>(p) * ocBlocks + o / 4) * ic + i) * 4 + o % 4] = values[p];
        }
      }
    }
  }
  mPost = getPostParameters();
}

DeconvolutionWithStride::~DeconvolutionWithStride() {
  for (Unit& unit : mUnits) {
    if (unit.weight != nullptr && unit.weight->buffer.host != nullptr) {
      backend()->onReleaseBuffer(unit.weight.get(), MemoryKind::Static);
    }
  }
}

ErrorCode DeconvolutionWithStride::onResize(const std::vector<Tensor*>& inputs,
                                            const std::vector<Tensor*>& outputs) {
  DeconvolutionBase::onResize(inputs, outputs);
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  const int oc = mCommon->outputCount();
  // The input channel count is fixed by the packed weights, so an input with another count cannot
  // be multiplied by them.
  if (input->channel() != mInputChannels || output->channel() != oc ||
      input->batch() != output->batch()) {
    return kSizeMismatch;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  int eP = 0, lP = 0, hP = 0;
  cpu->coreFunctions()->getMatMulPackMode(&eP, &lP, &hP);
  mThreads = convolutionThreads(cpu);
  mIw = input->width();
  mIh = input->height();
  mOw = output->width();
  mOh = output->height();
  mBatch = output->batch();
  const int icBlocks = upDiv(mInputChannels, 4);
  const int ocBlocks = upDiv(oc, 4);
  const int kx = mCommon->kernelX();
  const int ky = mCommon->kernelY();
  const int sx = mCommon->strideX();
  const int sy = mCommon->strideY();
  // A run holds one pixel position for a whole group: eP tile slots of four lanes for each channel
  // block. With eP 16 and 6 input channels that is 16 x 4 x 2 = 128 floats.
  const int sourceRun = eP * 4 * icBlocks;
  const int outputRun = ocBlocks * eP * 4;
  mSourceBuffer = floats({mThreads, kTile, kTile, sourceRun});
  mPackBuffer = floats({mThreads, sourceRun});
  // The last pixel of a tile starts two strides after the first and then covers a whole kernel:
  // stride 2 and kernel 6 need 2 x 2 + 6 = 10 rows.
  mFootprintBuffer = floats({mThreads, 2 * sy + ky, 2 * sx + kx, outputRun});
  // Entries of an earlier resize have to go: the count check below would otherwise keep a buffer
  // of the old size, and onExecute takes its list of alphas from these keys.
  mTransformBuffers.clear();
  std::vector<Tensor*> acquired = {mSourceBuffer.get(), mPackBuffer.get(), mFootprintBuffer.get()};
  for (Unit& unit : mUnits) {
    if (unit.transformed) {
      const int alpha = unit.alphaX;
      unit.destination = floats({mThreads, alpha * alpha, outputRun});
      unit.transformDestination = floats({mThreads, alpha * alpha, outputRun});
      acquired.push_back(unit.destination.get());
      acquired.push_back(unit.transformDestination.get());
      if (mTransformBuffers.count(alpha) == 0) {
        // Units with the same alpha share this buffer. Its first mThreads parts hold the
        // transformed tiles and the other mThreads parts the intermediate of the first
        // multiplication.
        mTransformBuffers[alpha] = floats({2 * mThreads, alpha, alpha, sourceRun});
        acquired.push_back(mTransformBuffers[alpha].get());
      }
    } else {
      unit.destination = floats({mThreads, unit.subKernelY * unit.subKernelX, outputRun});
      acquired.push_back(unit.destination.get());
    }
  }
  bool ok = true;
  for (Tensor* tensor : acquired) {
    if (!backend()->onAcquireBuffer(tensor, MemoryKind::Dynamic)) {
      ok = false;
      break;
    }
  }
  if (!ok) return kOutOfMemory;
  std::memset(mSourceBuffer->host<float>(), 0,
              static_cast<size_t>(mThreads) * kTile * kTile * sourceRun * sizeof(float));
  // From this release on the buffers are plain scratch memory, so no value in them may be counted
  // on from one run to the next.
  for (Tensor* tensor : acquired) backend()->onReleaseBuffer(tensor, MemoryKind::Dynamic);
  mStrideX = sx;
  mStrideY = sy;
  return kNoError;
}

void DeconvolutionWithStride::runGroup(int task, int group, int totalTiles, int tilesX, int tilesY,
                                       const float* input, float* output,
                                       const std::vector<int>& alphas,
                                       std::atomic<int>& committed) {
  const CoreFunctions* core = coreOf(backend());
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int ic = mInputChannels;
  const int oc = mCommon->outputCount();
  const int icBlocks = upDiv(ic, 4);
  const int ocBlocks = upDiv(oc, 4);
  const int kx = mCommon->kernelX();
  const int ky = mCommon->kernelY();
  const int sx = mStrideX;
  const int sy = mStrideY;
  const int fh = 2 * sy + ky;
  const int fw = 2 * sx + kx;
  const size_t sourceRun = static_cast<size_t>(eP) * 4 * icBlocks;
  const size_t outputRun = static_cast<size_t>(ocBlocks) * eP * 4;
  // Batches lie inside a channel block, so the step from one block to the next spans all images of
  // the batch.
  const size_t inputBlock = static_cast<size_t>(mBatch) * mIh * mIw * 4;
  const size_t outputBlock = static_cast<size_t>(mBatch) * mOh * mOw * 4;

  float* source = mSourceBuffer->host<float>() + task * kTile * kTile * sourceRun;
  float* pack = mPackBuffer->host<float>() + task * sourceRun;
  float* footprint =
      mFootprintBuffer->host<float>() + static_cast<size_t>(task) * fh * fw * outputRun;
  const int first = eP * group;
  // The last group may be partly filled: 20 tiles with eP 16 leave it n = 4. The products still
  // cover eP slots, but the add loop at the end stops at n, so the spare slots never reach the
  // output.
  const int n = std::min(eP, totalTiles - first);

  // Gather the group's tiles: position (r, c), [input block][slot][lane].
  for (int m = 0; m < n; ++m) {
    const int tile = first + m;
    // With 4 tiles across and 3 down, tile 18 has tx = 18 % 4 = 2, ty = (18 / 4) % 3 = 1 and b =
    // 18 / 12 = 1.
    const int tx = tile % tilesX;
    const int ty = (tile / tilesX) % tilesY;
    const int b = tile / (tilesX * tilesY);
    for (int r = 0; r < kTile; ++r) {
      for (int c = 0; c < kTile; ++c) {
        float* dst = source + (r * kTile + c) * sourceRun + 4 * m;
        const int y = kTile * ty + r;
        const int x = kTile * tx + c;
        // An input 7 wide has 3 tiles across, and the last covers columns 6 to 8. Columns 7 and 8
        // are filled with zeros, which replace what an earlier group left in the slot and add
        // nothing to the footprint.
        if (y >= mIh || x >= mIw) {
          for (int z = 0; z < icBlocks; ++z) std::fill_n(dst + z * eP * 4, 4, 0.0f);
          continue;
        }
        core->copyC4Strided(input + ((static_cast<size_t>(b) * mIh + y) * mIw + x) * 4, dst,
                            inputBlock, static_cast<size_t>(eP) * 4, icBlocks);
      }
    }
  }
  std::fill_n(footprint, static_cast<size_t>(fh) * fw * outputRun, 0.0f);
  // The transformed tiles depend on alpha and not on the phase, so they are computed once in a
  // group. With kernel 6 and stride 2 all four phases have 3 x 3 sub-kernels and share one
  // transform.
  std::vector<bool> transformedAlpha(alphas.size(), false);

  const int32_t packInfo[4] = {1, eP, eP, 1};
  const int32_t packSegment[4] = {eP, ic, 0, 0};
  const size_t parameters[6] = {static_cast<size_t>(eP) * 4,
                                static_cast<size_t>(ic),
                                static_cast<size_t>(oc),
                                static_cast<size_t>(eP) * 16,
                                0,
                                0};
  // Fills the seat's single pack buffer, which multiply then reads, so a panel has to be
  // multiplied by all its weights before the next one is packed.
  auto packPanel = [&](const float* panelSource) {
    float* const sources[1] = {const_cast<float*>(panelSource)};
    core->packMatMulA(pack, sources, packInfo, packSegment);
  };
  auto multiply = [&](const float* weight, float* destination) {
    core->packedMatMul(destination, pack, weight, parameters, nullptr, nullptr);
  };
  auto addInto = [&](const float* values, int row, int column) {
    core->addC4Strided(values, footprint + (static_cast<size_t>(row) * fw + column) * outputRun, 4,
                       4, outputRun / 4);
  };

  for (Unit& unit : mUnits) {
    const float* weight = unit.weight->host<float>();
    const size_t weightStep = static_cast<size_t>(ocBlocks) * ic * 4;
    if (unit.transformed) {
      const int alpha = unit.alphaX;
      const size_t alpha2 = static_cast<size_t>(alpha) * alpha;
      // The search always succeeds, because alphas lists the keys of mTransformBuffers and
      // onResize made an entry for the alpha of each transformed unit.
      const size_t a = std::find(alphas.begin(), alphas.end(), alpha) - alphas.begin();
      Tensor* buffers = mTransformBuffers[alpha].get();
      float* transformedSource = buffers->host<float>() + task * alpha2 * sourceRun;
      float* temporary = buffers->host<float>() + (mThreads + task) * alpha2 * sourceRun;
      const float* at = unit.sourceMatrix->host<float>();
      if (!transformedAlpha[a]) {
        // The tile grows from 3 x 3 to alpha x 3 and then to alpha x alpha; the temporary is
        // needed because neither multiplication can work in place.
        matrixLeftMultiplyC4(source, at, temporary, kTile, alpha, kTile, eP * icBlocks);
        matrixRightMultiplyC4(temporary, at, transformedSource, alpha, alpha, kTile, eP * icBlocks);
        transformedAlpha[a] = true;
      }
      float* destination = unit.destination->host<float>() + task * alpha2 * outputRun;
      float* transformDestination =
          unit.transformDestination->host<float>() + task * alpha2 * outputRun;
      for (size_t p = 0; p < alpha2; ++p) {
        packPanel(transformedSource + p * sourceRun);
        multiply(weight + p * weightStep, destination + p * outputRun);
      }
      const float* bt = unit.outputMatrix->host<float>();
      matrixLeftMultiplyC4(destination, bt, transformDestination, alpha, alpha, alpha,
                           eP * ocBlocks);
      // Writing back into destination is possible because the first multiplication has already
      // consumed the products there.
      matrixRightMultiplyC4(transformDestination, bt, destination, alpha, alpha, alpha,
                            eP * ocBlocks);
      for (int i = 0; i < alpha; ++i) {
        for (int j = 0; j < alpha; ++j) {
          // Neighbouring results of a phase lie one stride apart. The last row, phaseY + (alpha -
          // 1) x sy, is the phase's last tap plus two strides and so stays below fh.
          addInto(destination + (static_cast<size_t>(i) * alpha + j) * outputRun,
                  unit.phaseY + i * sy, unit.phaseX + j * sx);
        }
      }
      continue;
    }
    const int taps = unit.subKernelX * unit.subKernelY;
    float* destination = unit.destination->host<float>() + task * taps * outputRun;
    // Destination holds the products of one pixel at a time, so they go into the footprint before
    // the next pixel is packed. With stride 2 and phase 1, tile row 2 and tap row 1 land on
    // footprint row 1 + (2 + 1) x 2 = 7.
    for (int r = 0; r < kTile; ++r) {
      for (int c = 0; c < kTile; ++c) {
        packPanel(source + (r * kTile + c) * sourceRun);
        for (int t = 0; t < taps; ++t)
          multiply(weight + t * weightStep, destination + t * outputRun);
        for (int k = 0; k < unit.subKernelY; ++k) {
          for (int l = 0; l < unit.subKernelX; ++l) {
            addInto(destination + (k * unit.subKernelX + l) * outputRun, unit.phaseY + (r + k) * sy,
                    unit.phaseX + (c + l) * sx);
          }
        }
      }
    }
  }

  // The footprints of neighbouring groups overlap: each group adds its own once every group before
  // it has added, so every output sums its taps in the order of one thread.
  for (int done = committed.load(std::memory_order_acquire); done != group;
       done = committed.load(std::memory_order_acquire)) {
    // The wait sleeps only while the counter still equals done, so a change between the load and
    // the wait is not missed.
    committed.wait(done, std::memory_order_acquire);
  }
  for (int m = 0; m < n; ++m) {
    const int tile = first + m;
    const int tx = tile % tilesX;
    const int ty = (tile / tilesX) % tilesY;
    const int b = tile / (tilesX * tilesY);
    const int oy0 = kTile * ty * sy - mPadY;
    const int ox0 = kTile * tx * sx - mPadX;
    // Padding can place the footprint partly before the output. With a padding of 1 the first tile
    // has oy0 = -1, so row 0 is dropped and row 1 lands on output row 0. A footprint wholly
    // outside gives an empty range.
    const int rowBegin = std::max(0, -oy0);
    const int rowEnd = std::min(fh, mOh - oy0);
    const int columnBegin = std::max(0, -ox0);
    const int columnEnd = std::min(fw, mOw - ox0);
    for (int i = rowBegin; i < rowEnd; ++i) {
      for (int j = columnBegin; j < columnEnd; ++j) {
        // A negative oy0 or ox0 wraps in the unsigned sum and comes back into range once i or j is
        // added, which the row and column limits guarantee.
        core->addC4Strided(footprint + (static_cast<size_t>(i) * fw + j) * outputRun + 4 * m,
                           output + ((static_cast<size_t>(b) * mOh + oy0 + i) * mOw + ox0 + j) * 4,
                           static_cast<size_t>(eP) * 4, outputBlock, ocBlocks);
      }
    }
  }
  // The release store makes this group's additions visible to the next group's acquire load, so it
  // has to follow the last of them. Threads may be waiting for different groups, so all are woken.
  // A group that returned without getting here would block all later ones.
  committed.store(group + 1, std::memory_order_release);
  committed.notify_all();
}

ErrorCode DeconvolutionWithStride::onExecute(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  const CoreFunctions* core = coreOf(backend());
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int tilesX = upDiv(mIw, kTile);
  const int tilesY = upDiv(mIh, kTile);
  const int totalTiles = tilesX * tilesY * mBatch;
  const int groups = upDiv(totalTiles, eP);
  // More seats than groups would find nothing to claim.
  const int seats = std::min(mThreads, groups);
  const int ocBlocks = upDiv(mCommon->outputCount(), 4);
  const size_t outputBlock = static_cast<size_t>(mBatch) * mOh * mOw * 4;
  const float* input = inputs[0]->host<float>();
  float* output = outputs[0]->host<float>();
  // Groups add into the output, so it has to be zero before the first one starts.
  std::fill_n(output, outputBlock * ocBlocks, 0.0f);
  std::vector<int> alphas;
  for (const auto& entry : mTransformBuffers) alphas.push_back(entry.first);
  // The threads claim the groups one at a time and in order as they finish the last, so that a
  // thread slowed by a busy processor holds the others up by about one group; each computes in
  // the buffers of its seat.
  std::atomic<int> next{0};
  // Starting at 0 lets group 0 add without waiting.
  std::atomic<int> committed{0};
  parallelForSeats(static_cast<size_t>(seats), static_cast<size_t>(seats),
                   [&](size_t, size_t seat) {
                     // Because groups are claimed in rising order, the one a thread waits for is
                     // already in another thread's hands, so the waiting comes to an end. A seat's
                     // last claim lies past the end and merely stops its loop.
                     for (int g = next.fetch_add(1); g < groups; g = next.fetch_add(1)) {
                       runGroup(static_cast<int>(seat), g, totalTiles, tilesX, tilesY, input,
                                output, alphas, committed);
                     }
                   });
  // Runs after the parallel loop has returned, as the clamp must see complete sums and the bias
  // must be added once.
  core->addBiasClamp(output, output, mBias->host<float>(), outputBlock / 4, outputBlock,
                     outputBlock, ocBlocks, mPost.data());
  return kNoError;
}

}  // namespace Tavro
