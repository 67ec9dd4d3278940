#pragma once

// A 1x1 convolution with stride 1 and an output plane as large as the input's: one matrix
// product C (positions x output channels) = A (positions x input channels) x W + bias, then the
// activation clamp, over all images of the batch. The weights are packed once; each resize cuts
// the product into up to one share per thread, by positions or by output channels, each planned
// by its own single-threaded Strassen multiplier, and the shares run in parallel. A product that
// the multiplier takes a Strassen level for is planned whole instead, its steps split over the
// threads, so that the values are the same on every thread count; so is one of too few positions
// for two tiles a thread, whose plan packs each tile once for all the threads. A fused residual sum
// (input 1, of the output's channels or of its first whole channel blocks, the others adding zeros)
// is added to each tile of the product as it is written. A product of more than 32 input
// channels to at most 40 output channels (24 at the levels without fused multiply-add), and on one
// thread one of at most 24 input channels too, runs instead straight on the C4 input, lanes over
// output channels, run by run of positions (the runs shared among the threads); each output keeps
// the packed product's bits, so the values do not depend on the route or on the thread count.
// On several threads a product of too few positions to share them out runs so too where its
// output blocks are enough to share out instead, each thread taking whole groups of them.
// Such a product on several threads may run the depthwise convolution before it within its own
// run, band by band (onFuseProducer), or the whole block of an inverted residual: the 1x1
// expansion before that as well (onFuseBlock).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/conv/depthwise_row_source.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/strassen_matrix_multiplier.h"
#include "inference/tavro/core/aligned_memory.h"

namespace Tavro {

class PointwiseConvolutionExecution : public CPUConvolution {
 public:
  // One share of the product; offsets in bytes.
  struct Unit {
    bool valid = true;
    int32_t aOffset = 0;
    int32_t bOffset = 0;
    int32_t biasOffset = 0;
    int32_t cOffset = 0;
    int32_t addendOffset = 0;  // into a fused sum's addend
    std::unique_ptr<StrassenMatrixMultiplier::PlannerScratch> scratch;
    std::shared_ptr<StrassenMatrixMultiplier> planner;
  };

  // weights [oc][ic]; oc is the bias count.
  PointwiseConvolutionExecution(const Convolution2DCommon* common, Backend* backend,
                                const float* weights, int weightCount, const float* bias,
                                int biasCount);
  // A clone that shares the packed weights; it plans its own shares.
  PointwiseConvolutionExecution(std::shared_ptr<Resource> resource,
                                const Convolution2DCommon* common, Backend* backend, int ic,
                                int oc);

  // 10 when the channels differ from those of the packed weights or the planes differ.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;
  // Takes any residual sum: each tile of the product gets it as it is written.
  bool onFuseSum(const FusedSum* sum) override;
  // Takes over the depthwise convolution whose output is this product's input (a
  // DepthwiseRowSource) over a single large image (kFusedPlanePixels), on several threads, where
  // the product runs straight on the C4 input (makeDirect), or would on a band (25 to 32 input
  // channels, which the whole runs on the packed panels with the same bits): the plane's output
  // rows are cut into bands, and each task computes its band's depthwise output, every channel
  // block, into scratch of its seat that stays in the processor's cache, and at once the product of
  // those pixels into the output, then the fused sum. The layer ends once where the two steps ended
  // twice, the depthwise output never leaves the processor that made it, and every value keeps its
  // bits.
  bool onFuseProducer(const std::shared_ptr<Execution>& producer,
                      const std::vector<Tensor*>& producerInputs) override;
  // The fewest pixels of a plane that onFuseProducer takes. On four threads of the Zen 5, fused
  // against apart (medians of five alternated rounds, each the median of 300 runs, under heavy
  // load): 24 channels at 112 x 112 to 16 took 0.65 to 0.77 of the time; 96 and 144 at 56 x 56 to
  // 16 and 24 took 0.85 to 1.12; 96 to 240 at 28 x 28 (and 56 x 56 at stride 2) to 24 and 40
  // took 1.0 to 1.66, on one thread 1.14 to 1.45 wherever fused.
  static constexpr int64_t kFusedPlanePixels = 8192;
  // Takes over the whole inverted residual block before it: `depthwise` (a DepthwiseRowSource)
  // makes this product's input, and `expand`, a 1x1 product that planBands takes, makes the
  // depthwise input from `expandInputs`, over a single image, on several threads, where this
  // product runs straight on the C4 input (makeDirect) or would with the same bits. Each task
  // takes a run of the output rows, band by band: it computes the expanded rows the band's
  // depthwise windows see into scratch of its seat (keeping those the next band shares), the
  // band's depthwise output, every channel block, into scratch of its own, and at once the product
  // of those pixels into the output, then the fused sum. The expanded tensor and the depthwise
  // output never leave the processor that made them, the block ends once where it ended three
  // times, and every value keeps its bits.
  bool onFuseBlock(const std::shared_ptr<Execution>& expand,
                   const std::vector<Tensor*>& expandInputs,
                   const std::shared_ptr<Execution>& depthwise);
  // The fewest output pixels of a plane that onFuseBlock takes. On four threads of the Zen 5
  // (medians of 9 rounds of 200 runs, each beside the steps apart in the same round, under load):
  // the hand landmark networks, whose blocks at 56 x 56 and 28 x 28 expand 16 and 24 channels,
  // took 0.91 (lite) and 0.96 (full) of their time from 784 pixels on, 0.95 and 0.98 from 3136,
  // 0.95 and 0.96 from 196 (the 14 x 14 blocks, whose deep expansions then run direct, lose).
  static constexpr int64_t kBlockPlanePixels = 784;
  // Whether a depthwise convolution runs within this product (after onFuseProducer), and whether
  // a whole block does (after onFuseBlock).
  bool fusedProducer() const { return mFused.has_value(); }
  bool fusedBlock() const { return mBlock.has_value(); }
  // The expansion a fused block runs, or null.
  const PointwiseConvolutionExecution* blockExpansion() const {
    return mBlock ? mBlock->expand.get() : nullptr;
  }

  const std::vector<Unit>& units() const { return mUnits; }
  // Whether the product reads its input straight from the C4 layout (a short reduction or few
  // output channels).
  bool direct() const { return mDirect.has_value(); }

  // For a step that takes this one over and runs it band by band (see Execution::onFuseProducer),
  // after a resize: whether the product can run straight on the C4 input over the whole plane of
  // `input` (a single image, no fused sum; with `anyDepth` over any reduction, where the plan of
  // the whole takes no Strassen level), and then runBand computes output blocks [firstBlock,
  // firstBlock + blocks) of positions [first, first + count) of `a` into `c`, block y of position
  // first + i at c + y x cLine + 4 i. firstBlock is even, and a band of an odd count of blocks is
  // the last. Each output has the bits that onExecute gives it.
  bool planBands(const Tensor* input, bool anyDepth = false);
  void runBand(const float* a, float* c, size_t cLine, size_t first, size_t count,
               size_t firstBlock, size_t blocks) const;
  int outputBlocks() const { return upDiv(mOc, 4); }
  // For the step that has taken this product over after planBands, and runs it band by band
  // only until the next resize: gives back the weights that only its own plan would run.
  void runsBandsOnly() { releasePacked(); }
  // Bytes of weights the execution holds: the packed ones (shared with its clones) and the pairs
  // its direct plans run.
  size_t heldWeightBytes() const;

 private:
  std::shared_ptr<Resource> mResource;
  std::vector<Unit> mUnits;
  int mIc = 0;  // of the packed weights
  int mOc = 0;
  std::optional<FusedSum> mSum;

  // A product of few input channels runs straight on the C4 input, the lanes over output
  // channels: the gather of its input and the transposes of its sums into C4 would cost nearly as
  // much as its multiplications; so does one of few output channels, which reads its input once
  // or twice where the panels would copy it. Each output gets the bits of the packed product.
  struct Direct {
    FewChannelConvolution kernel = nullptr;
    const float* weights = nullptr;  // mPairs's
    std::vector<int32_t> offsets;    // input value k from a pixel's first, in floats
    size_t positions = 0;
    size_t blocks = 0;
    size_t addendLines = 0;  // of the fused sum's addend
    std::vector<float> post;
  };
  std::optional<Direct> mDirect;
  // The packed weights two blocks side by side, as the direct kernel reads them: one copy for
  // every direct plan of the execution (mDirect, mBands, a fused step's product), none where
  // none runs. An execution that shares its packed weights with no clone keeps them only while a
  // plan of its own runs them: a direct plan, or a band that another step runs, gives them back,
  // and a later plan on the panels packs them again from the pairs, with the same bits.
  std::shared_ptr<const std::vector<float>> mPairs;
  const float* pairWeights();
  // Packs the weights again from mPairs where they were given back; false without the memory.
  bool ensurePacked();
  // Gives the packed weights back where mPairs holds them and no clone shares them.
  void releasePacked();
  size_t mDirectRuns = 0;  // the runs of positions mDirect is cut into
  // The positions in quanta of kDirectRunQuantum (the last one short), shared out evenly over the
  // runs; 0 on one thread, whose runs are kDirectRun positions each.
  size_t mDirectQuanta = 0;
  // Positions [first, end) of run i of the `positions` of mDirect.
  std::pair<size_t, size_t> directRun(size_t i, size_t positions) const;
  // On several threads, a product of too few positions to share them out runs direct in shares
  // of its output blocks, mDirectBlockShares of them, each over every position in
  // mDirectBlockRuns runs; none where it runs by positions.
  size_t mDirectBlockShares = 0;
  size_t mDirectBlockRuns = 0;
  // Output blocks [first, end) of share `share`.
  std::pair<size_t, size_t> directBlockShare(size_t share) const;
  std::optional<Direct> mBands;  // planBands's

  // The scratch a band's depthwise output may take, in bytes: it stays in the processor's cache
  // until the product has read it.
  static constexpr size_t kFusedBandBytes = 96 << 10;
  // Bands a thread, at least, where the rows allow: the last bands are then short beside the run.
  static constexpr int kFusedBandsPerThread = 3;
  // The depthwise producer run within the product, and its plan; none without one.
  struct Fused {
    std::shared_ptr<DepthwiseRowSource> source;
    Tensor* input = nullptr;  // the depthwise convolution's
    Direct product;           // over a band of the scratch: positions are its line
    int width = 0, height = 0;
    int bands = 0;          // of rows [height x i / bands, height x (i + 1) / bands)
    size_t lineFloats = 0;  // of a channel block's rows of a band in the scratch
    size_t bandFloats = 0;  // of the band's depthwise output, the source's own after it
    size_t seatFloats = 0;  // of a seat's scratch, on cache lines of its own
    int seats = 1;
    std::vector<float> scratch;
  };
  std::optional<Fused> mFused;
  // The scratch a seat's band of a fused block may take, in bytes (the expanded rows, the
  // depthwise output and the depthwise step's own), and the output rows a band at most. Half the
  // processor's own cache on the Zen 5: on four threads the blocks of 144 channels of the hand
  // landmark network, 3x3 at 56 x 56 and 5x5 at stride 2 to 28 x 28, then took longer bands and
  // 0.93 of their time (fastest of 300 runs, alternated rounds, against 384 kB).
  static constexpr size_t kBlockBandBytes = 512 << 10;
  static constexpr int kBlockBandRows = 8;
  // Runs of output rows a thread where each run has kBlockRunRows rows or more: each run computes
  // again the expanded rows its first band's windows share with the run above. (Two runs a
  // thread at 28 x 28, of three or four rows, took the hand landmark networks 5 % longer than one
  // of seven.)
  static constexpr int kBlockRunsPerThread = 2;
  static constexpr int kBlockRunRows = 4;
  // What a seat's scratch holds while a block runs: the expanded rows [heldFrom, heldEnd) that the
  // last run it took, which ended before output row `end`, left there; end -1 before its first.
  struct alignas(kMemoryAlignment) SeatRows {
    int end = -1;
    int heldFrom = 0, heldEnd = 0;
  };
  // The inverted residual block run within the product, and its plan; none without one.
  struct Block {
    std::shared_ptr<PointwiseConvolutionExecution> expand;
    std::shared_ptr<DepthwiseRowSource> depthwise;
    Tensor* input = nullptr;  // the expansion's
    Direct product;           // over a band of the depthwise scratch: positions are its line
    int inWidth = 0;          // of the expanded plane
    int width = 0, height = 0;
    int bandRows = 0;
    int runs = 0;                // of rows [height x i / runs, height x (i + 1) / runs)
    size_t heldFloats = 0;       // of a channel block's expanded rows in the scratch
    size_t lineFloats = 0;       // of a channel block's depthwise rows of a band
    size_t depthwiseOffset = 0;  // of the depthwise rows in a seat's scratch, in floats
    size_t ownOffset = 0;        // of the depthwise step's own scratch
    size_t seatFloats = 0;       // of a seat's scratch, on cache lines of its own
    int seats = 1;
    std::vector<float> scratch;
    std::vector<SeatRows> held;  // one a seat, for the running block
  };
  std::optional<Block> mBlock;
  void runBlock(const float* source, float* c, const float* addend);
  // The product of a band's `count` pixels from position `first` on, read from `band` (the fused
  // steps' scratch), into `c` (planes of `line` floats), then the fused sum with the first `held`
  // output blocks of `addend`.
  void productOfBand(const Direct& d, const float* band, float* c, const float* addend,
                     size_t first, size_t count, size_t line, size_t held) const;
  struct Plane {
    int batch = 0, width = 0, height = 0;
  } mPlane;                         // the output's at the last resize
  const Tensor* mAddend = nullptr;  // the fused sum's at the last resize; null without one
  void runFused(const float* source, float* c, const float* addend);
  // Whether the product's reduction is deep and its output channels few enough to run direct on
  // every thread count.
  bool deepToFewChannels() const;
  // Whether the plan of the whole or of a share takes a Strassen level.
  bool plannedStrassen() const;
  // Whether, on one thread, the product runs direct over any reduction: at the levels with fused
  // multiply-add, where the plan of the whole would take no Strassen level (the kernel then gives
  // the plan's bits). On one core of the Zen 5 the products of 40 to 1152 channels took less time
  // so than on the packed panels, which copy the input into panels and leave the panels' last
  // few pixels on four lanes: the public networks took 0.93 to 1.00 of their time at avx512 and
  // 0.88 to 0.99 at avx2-fma, the MobileNetV2-like 0.98 and 0.94 (medians of 15 alternated
  // rounds). At avx2, without fused multiply-add, hand landmarks full took 1.01 of its time.
  bool directOnOneThread(int e) const;
  void planDirect(const Tensor* addend, int e, bool anyDepth = false);
  // With `anyDepth`, over any reduction (the kernel keeps the packed product's bits on every one).
  std::optional<Direct> makeDirect(const Tensor* addend, int e, bool anyDepth = false);
  // Output blocks [firstBlock, firstBlock + blocks) of positions [first, first + count) of
  // mDirect, then their fused sum; blocks 0 runs every block. firstBlock is even, and a share of
  // an odd count of blocks is the last.
  void runDirect(const float* a, float* c, const float* addend, size_t first, size_t count,
                 size_t firstBlock = 0, size_t blocks = 0) const;
  // The fused sum's addend (the step's input 1), or null: no sum, or an activation alone.
  const float* addendOf(const std::vector<Tensor*>& inputs) const {
    return mSum && mSum->withAddend ? inputs[1]->host<float>() : nullptr;
  }
};

}  // namespace Tavro
