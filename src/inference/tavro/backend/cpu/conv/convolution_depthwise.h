#pragma once

// The float depthwise convolution (op type ConvolutionDepthwise): every channel is filtered by its
// own kernel. The creator picks the execution whose weights arrive as inputs, the 3x3 stride-1
// execution on transformed weights, or the general one whose weights come from the model. The
// general core splits every output plane (one channel block of one image) into border bands,
// where the kernel window is clipped against the input, and a centre computed with the full
// window by one line-kernel call.
//
// Created and resized on the preparing thread; a run splits the planes' row bands over the
// parallel loop.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/conv/depthwise_row_source.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

// A hard-swish step that a depthwise convolution takes over (the pipeline gives it as a sum
// without an addend): each task applies it to the output rows it has just written, on the thread
// that wrote them, in place of a pass of its own over the whole output, which on several threads
// reads what the other processors wrote. The values are the step's own (its kernel on the
// convolution's result).
class DepthwiseActivation {
 public:
  // Takes `sum` where it is none or a hard-swish alone; false (and none taken) otherwise.
  bool take(const FusedSum* sum) {
    mHardSwish =
        sum != nullptr && !sum->withAddend && sum->activation == FusedSum::Activation::kHardSwish;
    return sum == nullptr || mHardSwish;
  }
  // `pixels` packed pixels of finished output, in place.
  void apply(float* rows, size_t pixels) const;

 private:
  bool mHardSwish = false;
};

// The border/centre split of a depthwise window over one plane, shared by the depthwise
// convolution and deconvolution. For the convolution the rectangle is over the output, for the
// deconvolution over the input.
struct DepthwiseGeometry {
  int iw = 0, ih = 0, ow = 0, oh = 0;
  int kw = 1, kh = 1;
  int strideX = 1, strideY = 1;
  int dilateX = 1, dilateY = 1;
  int padX = 0, padY = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The window of `common` between `input` and `output` with the given leading pads; the centre
// is left empty.
DepthwiseGeometry depthwiseGeometry(const Tensor* input, const Tensor* output,
                                    const Convolution2DCommon* common, int padX, int padY);

// Sets the centre of a `width` x `height` plane: the pixels whose windows (pixel times stride
// less pad, plus the dilated kernel) lie wholly inside the `reachWidth` x `reachHeight` plane.
void computeCentre(DepthwiseGeometry& g, int width, int height, int reachWidth, int reachHeight);

// Calls pixel(y, x) for every pixel of a `width` x `height` plane outside the centre of `g`:
// the rows above and below it, then the columns beside it.
template <typename Pixel>
void forEachBorderPixel(const DepthwiseGeometry& g, int width, int height, Pixel&& pixel) {
  for (int y = 0; y < g.top; ++y) {
    for (int x = 0; x < width; ++x) pixel(y, x);
  }
  for (int y = g.bottom; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixel(y, x);
  }
  for (int y = g.top; y < g.bottom; ++y) {
    for (int x = 0; x < g.left; ++x) pixel(y, x);
    for (int x = g.right; x < width; ++x) pixel(y, x);
  }
}

// The planes (one channel block of one image) of a depthwise run, dealt round-robin to `count`
// tasks on the parallel loop. Set at resize; read-only while running.
struct DepthwisePlaneTasks {
  std::function<void(const float* input, float* output, int task)> run;
  int count = 1;
  // The threads that run the tasks.
  int threads = 1;

  // `planes` planes in tasks that `threads` threads claim as they finish the last: piecesOf.
  static int countFor(int threads, int planes) {
    return static_cast<int>(piecesOf(static_cast<size_t>(std::max(planes, 1)), threads));
  }
  void execute(const Tensor* input, Tensor* output) const;
};

// The planes of a depthwise run cut into bands of output rows, so that every task of the parallel
// loop gets as many bands as the others. Where the run asks for a band a thread and the planes
// have kRowsPerBand rows or more for each thread, the rows are cut into one band for each thread
// and each band's planes into kTasksPerThread tasks, band by band: the threads' parts of the loop
// (parallel_for.h) are then their bands of rows across every plane, the rows of the input that the
// same threads wrote when the layer before split its positions the same way, and the rows of the
// output that they read next. Otherwise each plane is cut into `bands` bands, the fewest that make
// planes x bands a multiple of the tasks (at most one a row; a whole plane when the planes share
// out evenly), and task t takes the run of consecutive bands [t x total / tasks, (t + 1) x total /
// tasks); on several threads there are up to kTasksPerThread tasks a thread where that cuts the
// planes into no more bands than one task a thread would. The threads take the tasks as they finish
// the last (parallelForSeats, each thread's scratch that of its seat), so that a thread slowed by a
// busy processor does fewer. Every output pixel is computed alone, so the values do not depend on
// where the bands fall. Set at resize.
struct DepthwiseRowBands {
  // Once every task is taken the caller waits for those still running, about half a task a
  // thread: eight tasks a thread in place of four halve that wait, and tasks of whole planes, or
  // of the planes of one band, cost no more for being smaller.
  static constexpr int kTasksPerThread = 8;
  // The fewest output rows a band of its own for each thread takes: each band's task of a plane
  // reads (and pads) the rows its first rows share with the band above again, which costs more
  // than reading rows that another thread wrote on bands of fewer rows. (The 3x3 convolution,
  // which transforms those rows again too, asks for a band a thread only where its planes are
  // fewer than kPlanesPerThread a thread: it is faster on whole planes where they share out.)
  static constexpr int kRowsPerBand = 8;
  static constexpr int kPlanesPerThread = 4;
  int planes = 0;
  int rows = 1;
  int bands = 1;
  int tasks = 1;
  // The tasks of each band when the bands are cut band by band; 0 when the planes are cut.
  int bandTasks = 0;
  // The threads that run the tasks, each with scratch of its own: at most `threads`.
  int seats = 1;

  // `planes` planes of `rows` output rows for `threads` threads; a band a thread where
  // `bandPerThread` and the planes are tall enough.
  static DepthwiseRowBands plan(int threads, int planes, int rows, bool bandPerThread);
  // Calls rowsOf(plane, firstRow, endRow) for the rows of every plane task `task` takes, the
  // planes in order, each plane's rows as one range.
  template <typename Rows>
  void forEachRange(int task, Rows&& rowsOf) const {
    if (bandTasks > 0) {
      const int band = task / bandTasks, part = task % bandTasks;
      const int first = static_cast<int>(int64_t{planes} * part / bandTasks);
      const int end = static_cast<int>(int64_t{planes} * (part + 1) / bandTasks);
      for (int plane = first; plane < end; ++plane) rowsOf(plane, rowOf(band), rowOf(band + 1));
      return;
    }
    const int64_t total = int64_t{planes} * bands;
    const int64_t first = total * task / tasks;
    const int64_t end = total * (task + 1) / tasks;
    for (int64_t unit = first; unit < end;) {
      const int plane = static_cast<int>(unit / bands);
      const int64_t planeEnd = std::min(end, int64_t{plane + 1} * bands);
      const int band = static_cast<int>(unit - int64_t{plane} * bands);
      const int lastBand = static_cast<int>(planeEnd - int64_t{plane} * bands);
      rowsOf(plane, rowOf(band), rowOf(lastBand));
      unit = planeEnd;
    }
  }

 private:
  int rowOf(int band) const { return static_cast<int>(int64_t{rows} * band / bands); }
};

// For a depthwise step that computes its 1x1 expansion in tasks of whole channel groups over a
// whole small plane (CPUConvolutionDepthwise and DepthwiseConvolution3x3, onFuseProducer): of the
// even group sizes whose expanded planes of `planeBytes` each fit `budgetBytes`, the one whose
// thread with the most groups takes the fewest of the `blocks` on `threads` threads, the largest
// among equals (on four threads of the Zen 5 one group a thread took less time than groups of
// 14, 6 or 2 blocks of 168 at 14 x 14).
int wholePlaneGroupBlocks(int blocks, int threads, size_t planeBytes, size_t budgetBytes);

// The packed weights [blocks][kernelY][kernelX][4] and bias [blocks][4] of a depthwise execution
// whose weights (input 1, [channel][kernelY][kernelX]) and optional bias (input 2) come from other
// operators. The tensors are planned at resize and packed again at every run.
class DepthwiseInputWeights {
 public:
  // Plans both tensors in dynamic memory for `channels` channels and a kernelX x kernelY kernel,
  // calls resizeCore({input, weight, bias}) while they are held, and hands them back to the
  // planner; the run uses them where the plan put them. kOutOfMemory without memory.
  template <typename ResizeCore>
  ErrorCode resize(Backend* backend, Tensor* input, int channels, int kernelX, int kernelY,
                   ResizeCore&& resizeCore) {
    if (!acquire(backend, channels, kernelX, kernelY)) return kOutOfMemory;
    const ErrorCode code = resizeCore(inner(input));
    release(backend);
    return code;
  }
  // Packs input 1 and the first `biasCount` values of input 2 (zero without one), and gives the
  // core's inputs {input, weight, bias}.
  const std::vector<Tensor*>& pack(const CoreFunctions* core, const std::vector<Tensor*>& inputs,
                                   int channels, int kernelSize, size_t biasCount);

 private:
  bool acquire(Backend* backend, int channels, int kernelX, int kernelY);
  void release(Backend* backend);
  const std::vector<Tensor*>& inner(Tensor* input);

  std::unique_ptr<Tensor> mWeight;
  std::unique_ptr<Tensor> mBias;
  std::vector<Tensor*> mInnerInputs;
};

// The computing core shared by the execution with model weights and the one with weights as
// inputs. Planes are block-major: plane a = block x batch + image holds channel block `block` of
// image `image`, so the planes of one block lie together and share its weights and bias. A run
// hands the planes' row bands to the tasks of the parallel loop; each task writes only its own.
// Resize sets the fields below; runPlane reads them.
class DepthwiseConvolutionCore : public CPUConvolution {
 public:
  DepthwiseConvolutionCore(const Convolution2DCommon* common, Backend* backend);

  // inputs {input, weight [blocks][kh][kw][4], bias [blocks][4]}.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // The weights given at resize stay as they are in every run: which blocks are finite is then
  // found once, at resize.
  void setWeightsFixed() { mWeightsFixed = true; }
  // The activation every run applies to the rows it writes, on every path.
  bool takeActivation(const FusedSum* sum) { return mActivation.take(sum); }

  // For a step that computes this convolution's input band by band (CPUConvolutionDepthwise's
  // fused producer), after a resize: whether it can (a single image with fixed weights), and
  // output rows [firstRow, endRow) of one plane from the input rows they see, held from input row
  // `heldFrom` on at `held`, rows of the plane's width one after the other. Where the border is
  // copied with zeros (runPaddedPlane) the copy goes to `padded` (heldCopyFloats of the caller's
  // own, one a seat) and `copy` tracks the rows it holds ({INT_MIN, 0} for none). The values are
  // those onExecute gives.
  bool takesHeldRows() const { return mWeightsFixed && mBatch == 1 && !mAsRow; }
  size_t heldCopyFloats() const { return mPadded != nullptr ? mPaddedFloats : 0; }
  void runHeldRows(const float* held, int heldFrom, float* dst, int block, const float* weight,
                   const float* bias, int firstRow, int endRow, float* padded,
                   std::pair<int, int>* copy) const {
    const bool finite = mFiniteBlocks[block] != 0;
    if (mSmallPlanes && finite) {
      // `dst` is the plane's first row, where the kernel writes row firstRow at its pointer.
      runSmallPlanes(held, dst + static_cast<size_t>(firstRow) * mGeometry.ow * 4, weight, bias, 1,
                     firstRow, endRow, heldFrom);
      return;
    }
    if (mPadded != nullptr && finite) {
      runPaddedPlane(held, dst, weight, bias, firstRow, endRow, padded, copy, 0, heldFrom);
      return;
    }
    runPlane(held, dst, weight, bias, finite, firstRow, endRow, heldFrom);
  }
  // As runHeldRows for heldBlocks() neighbouring blocks from `block` on at once (runBlocks),
  // where runBlocks is taken over planes whose border is copied and their weights are finite (else
  // false, and nothing is written): the blocks' held input rows [heldFrom, heldEnd) lie
  // heldPlaneStep floats apart from `held`; `destination`, `weight` and `bias` are the whole
  // step's, `scratch` heldBlockFloats() of the caller's own a seat, on a cache line. The values
  // are those of runHeldRows. (Over rows held in cache without a copy the in-place line is
  // faster: 64 channels at 112 x 112 to 56 x 56 with their expansion took 184 to 187 us over
  // runBlocks's copies where 165 to 169.)
  int heldBlocks() const { return mPadded != nullptr ? mBlocks : 0; }
  size_t heldBlockFloats() const { return heldBlocks() > 0 ? mBlockFloats : 0; }
  bool runHeldBlocks(const float* held, size_t heldPlaneStep, int heldFrom, int heldEnd,
                     float* destination, const float* weight, const float* bias, int block,
                     int firstRow, int endRow, float* scratch) const;
  const DepthwiseGeometry& geometry() const { return mGeometry; }

  // For DepthwiseRowSource, with the block's `weight` and `bias`: whether rows can be run alone
  // (fixed weights, a single image, not laid out as a row), and the scratch they take.
  bool takesRows() const { return mWeightsFixed && mBatch == 1 && !mAsRow; }
  size_t rowScratchFloats() const { return mPadded != nullptr ? mPaddedFloats : 0; }
  void runRows(const float* source, float* dst, int block, const float* weight, const float* bias,
               int firstRow, int endRow, float* scratch) const;
  // As runRows, from `src`, the block's input rows from row `srcFrom` on.
  void runRowsFrom(const float* src, int srcFrom, float* dst, int block, const float* weight,
                   const float* bias, int firstRow, int endRow, float* scratch) const;

 private:
  // Output rows [firstRow, endRow) of one plane: the border pixels with clipped windows (the rows
  // above and below the centre one line-kernel call each over the window rows they see, between
  // the centre's columns; the columns beside the centre, with finite weights, one call on each
  // side over a strip of the input columns they see widened with zeros), the centre with the full
  // window in one line-kernel call, then bias and clamp. `weight` and `bias` are the plane's
  // block's, `finite` whether every weight of it is; `src` holds the plane's input rows from row
  // `srcFrom` on, `dst` its output rows from row `dstFrom` on.
  // With `borderOnly`, only the pixels taken one at a time (borderPixel), nothing else written.
  void runPlane(const float* src, float* dst, const float* weight, const float* bias, bool finite,
                int firstRow, int endRow, int srcFrom = 0, int dstFrom = 0,
                bool borderOnly = false) const;
  // Output pixel (oy, ox) of the border, its window clipped against the input.
  void borderPixel(const float* src, float* dst, const float* weight, int oy, int ox, int srcFrom,
                   int dstFrom) const;
  // Output rows [firstRow, endRow) of one plane in one line-kernel call over a copy of the input
  // rows they see, widened with zeros where the window leaves the input: taken at resize where
  // the border holds many of the pixels (small planes, wide windows), when the plane's weights are
  // finite. A sum starts from +0 and so is never -0, and a tap outside the input adds a product
  // of a finite weight and zero (+0 or -0), which leaves it as it is: every pixel keeps the value
  // its clipped window gives. Then bias and clamp.
  // `held` is the first input row and row count of the copy `padded` last held in this
  // execution ({INT_MIN, 0} for none): the same rows again keep its zeros and take only the new
  // plane's pixels. `dst` holds the output rows from row `dstFrom` on.
  void runPaddedPlane(const float* src, float* dst, const float* weight, const float* bias,
                      int firstRow, int endRow, float* padded, std::pair<int, int>* held,
                      int dstFrom = 0, int srcFrom = 0) const;
  // Output rows [firstRow, endRow) of `planes` neighbouring planes of a single image, whose
  // weights are finite, through the kernel of whole small planes (CoreFunctions::
  // convDepthwisePlanes), which takes the border in registers: taken at resize for windows three
  // or five pixels square at stride one with as many pixels of border as the window's half on
  // every side, on planes no wider than the kernel's widest. Then bias, clamp and activation.
  // `src` holds the first plane's input rows from row `srcFrom` on, `dst` its output rows from
  // row `firstRow` on; several planes take whole planes. The sums are those of runPaddedPlane.
  void runSmallPlanes(const float* src, float* dst, const float* weight, const float* bias,
                      int planes, int firstRow, int endRow, int srcFrom = 0) const;
  // Chooses runPaddedPlane where the border holds 1 / kPaddedBorderShare of the output or more,
  // or the level's line runs the window two output rows at a time (a 5 x 5 window at stride two,
  // CoreFunctions::depthwiseFiveRowPairsWidth), and plans its copies.
  ErrorCode planPadded();
  // runPaddedPlane's copy of input rows [firstRow, endRow) of one plane as the window sees them,
  // `src` holding the plane's rows from row `srcFrom` on; with `zerosHeld` the copy's zeros are
  // there already and only the input's pixels are copied.
  void padRows(const float* src, float* padded, int firstRow, int endRow, bool zerosHeld,
               int srcFrom = 0) const;

  // On larger planes the few border pixels do not repay a copy of the whole input.
  static constexpr int kPaddedBorderShare = 8;
  // The floats of runPlane's strip of border columns, on the stack.
  static constexpr size_t kStripFloats = 2048;

  DepthwiseGeometry mGeometry;  // a single column is laid out as a single row
  bool mAsRow = false;          // whether it is
  bool mSmallPlanes = false;    // whether finite blocks take runSmallPlanes
  int mBatch = 1;
  DepthwiseRowBands mBands;
  float mPost[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  // Output rows [firstRow, endRow) of mBlocks neighbouring planes of a single image, from plane
  // `plane` on, whose weights are finite, in one call of CoreFunctions::convDepthwiseBlocks over
  // `scratch` (mBlockFloats of the seat's own): taken at resize for a 3 x 3 or 5 x 5 window at
  // stride two, with or without the copy of runPaddedPlane, whose sums it gives (without it,
  // runPlane's: its pixels taken one at a time are taken so again). Then bias, clamp and
  // activation.
  void runBlocks(const float* source, float* destination, const float* weight, const float* bias,
                 int plane, int firstRow, int endRow, float* scratch) const;
  // Chooses runBlocks and plans its scratch, within planPadded while any copies are held.
  ErrorCode planBlocks();
  int mBlocks = 0;  // planes a runBlocks call takes; 0 where it is not taken
  std::unique_ptr<Tensor> mBlockScratch;
  size_t mBlockFloats = 0;
  // runPaddedPlane's copies, one a task, mPaddedFloats each; null where the border is handled
  // pixel by pixel.
  std::unique_ptr<Tensor> mPadded;
  size_t mPaddedFloats = 0;
  int mPaddedWidth = 0;  // pixels of a padded row
  // The rows each seat's copy holds in the running execution (see runPaddedPlane); sized at
  // resize, so that a run allocates nothing. Each seat's on a cache line of its own, as each
  // seat's copy starts on one: a line two seats wrote would pass between their processors with
  // every plane.
  struct alignas(kMemoryAlignment) HeldRows {
    std::pair<int, int> rows;
  };
  std::vector<HeldRows> mHeld;
  bool mWeightsFixed = false;
  std::vector<uint8_t> mFiniteBlocks;  // with fixed weights: 1 where a block's are finite
  DepthwiseActivation mActivation;
};

class CPUConvolutionDepthwise : public CPUConvolution, public DepthwiseRowSource {
 public:
  // The weights [channel][kernelY][kernelX] and bias have been checked against the parameters.
  CPUConvolutionDepthwise(const Convolution2DCommon* common, Backend* backend, const float* weights,
                          int weightCount, const float* bias, int biasCount);
  CPUConvolutionDepthwise(std::shared_ptr<Resource> resource, const Convolution2DCommon* common,
                          Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;
  // A hard-swish alone (DepthwiseActivation).
  bool onFuseSum(const FusedSum* sum) override { return mCore->takeActivation(sum); }
  // Takes over a 1x1 product whose C4 input it can read straight (PointwiseConvolutionExecution::
  // planBands) and whose output is this convolution's input: each task then computes the input
  // rows of a band of output rows, for a group of channel blocks, into scratch of its seat that
  // stays in the cache, and convolves them there, keeping the rows the next band shares. The
  // large input is never written in whole, and every value keeps its bits.
  bool onFuseProducer(const std::shared_ptr<Execution>& producer,
                      const std::vector<Tensor*>& producerInputs) override;

  // Not once it has taken its own producer over.
  bool runsRows() const override { return !mFused && mCore->takesRows(); }
  size_t rowScratchFloats() const override { return mCore->rowScratchFloats(); }
  void runRows(const float* source, float* dst, int block, int firstRow, int endRow,
               float* scratch) const override;
  void rowsSeen(int firstRow, int endRow, int* from, int* end) const override;
  void runHeldRows(const float* held, int heldFrom, float* dst, int block, int firstRow, int endRow,
                   float* scratch) const override;

 private:
  // The fused run over the producer's input.
  void runFused(const float* source, float* destination);

  // The scratch each seat's band may take, in bytes: its rows stay in the processor's cache (1 MB
  // of its own on the Zen 5). Fewer groups read the input rows fewer times: on four threads the
  // MobileNetV2-like net's 144 channels at 112 x 112 took three groups in place of six and 0.8
  // of the time with 384 kB in place of 192 kB.
  static constexpr size_t kBandBytes = 384 << 10;
  // Output rows a band, at most.
  static constexpr int kBandRows = 8;
  // Tasks a thread, at least, where the rows allow: the last tasks are then short beside the run.
  static constexpr int kFusedTasksPerThread = 3;
  // The largest output plane, in pixels, whose tasks take whole channel groups over the whole
  // plane: the expanded rows of a band would be most of the plane's, computed again by the bands
  // below, and the tasks of a group too few to share out. There each task computes the expansion
  // of its own channels straight on the C4 input, over any reduction, as the steps apart compute
  // it on the packed panels with the same bits.
  static constexpr int64_t kWholePlanePixels = 196;

  std::shared_ptr<Resource> mResource;
  std::unique_ptr<DepthwiseConvolutionCore> mCore;
  std::vector<Tensor*> mInnerInputs;

  // The fused producer and its plan; none without one.
  struct Fused {
    std::shared_ptr<PointwiseConvolutionExecution> producer;
    Tensor* input = nullptr;  // the producer's
    int groupBlocks = 0;      // channel blocks a task
    int groups = 0;
    int segments = 0;        // bands of rows a group is cut into, one a task
    int bandRows = 0;        // output rows a band
    int heldRows = 0;        // input rows a band's scratch holds, at most
    size_t planeFloats = 0;  // of a block's held rows
    size_t seatFloats = 0;   // of a seat's scratch, on cache lines of its own
    size_t copyOffset = 0;   // of a seat's copy with zeros (heldCopyFloats) in its scratch
    size_t blockOffset = 0;  // of a seat's scratch of runHeldBlocks (heldBlockFloats) in it
    int seats = 1;
    std::vector<float> scratch;
    // The rows each seat's copy with zeros holds in the running execution.
    struct alignas(kMemoryAlignment) CopyRows {
      std::pair<int, int> rows;
    };
    std::vector<CopyRows> copies;
  };
  std::optional<Fused> mFused;
};

// Weights (input 1, [channel][kernelY][kernelX]) and the optional bias (input 2) arrive at run
// time and are packed at every run.
class DepthwiseConvolutionMultiInput : public DepthwiseConvolutionCore {
 public:
  DepthwiseConvolutionMultiInput(const Convolution2DCommon* common, Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  DepthwiseInputWeights mWeights;
};

// The centre rectangle of a depthwise convolution (over the output) for the sizes in `g`.
inline void computeConvolutionCentre(DepthwiseGeometry& g) {
  computeCentre(g, g.ow, g.oh, g.iw, g.ih);
}

// An execution for op type ConvolutionDepthwise, or null when the op does not fit its tensors:
// missing parameters, a kernel, stride, dilation or channel count below 1, or weight and bias
// lists of another length than the channels and kernel ask for.
std::unique_ptr<Execution> createConvolutionDepthwise(const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs,
                                                      const Op* op, Backend* backend);

// Registers the creator for op type ConvolutionDepthwise; once, from the CPU registration.
bool registerConvolutionDepthwiseCreator();

}  // namespace Tavro
