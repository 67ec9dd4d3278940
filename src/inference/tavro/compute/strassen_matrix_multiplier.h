// One planned float matrix product C = A x B (+ bias per column, then a clamp) for the 1x1
// convolution, the matrix-multiply operator and the deconvolution. All decisions are taken when
// planning: level by level, one step of the Strassen-Winograd scheme (seven half-size products and
// fifteen block additions) where the cost test says it saves memory traffic, else a direct
// product over packed tiles, with a long reduction split into chunks. Planning records an ordered
// list of work units and takes its scratch from the owner's allocator; running only runs the
// units, each as a parallel loop, one after another.
//
// Operands (pack = 4, hP = 4): A is [ceil(l / 4)][e][4], B as packMatMulB writes it
// [ceil(h / 4)][l][4], C is [ceil(h / 4)][e][4]; a line is one of the outer blocks. Plan and run
// on one thread at a time; the units use the parallel loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/core/buffer_allocator.h"
#include "inference/tavro/core/fused_sum.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class StrassenMatrixMultiplier {
 public:
  // Where planning takes its scratch. A block freed while planning may be handed out again by a
  // later step of the same plan, and must stay addressable, unchanged in place, until the next
  // plan: the units of the earlier step run before those of the later one.
  class ScratchAllocator {
   public:
    virtual ~ScratchAllocator() = default;
    virtual uint8_t* alloc(size_t bytes) = 0;  // null when no memory is left
    virtual void free(uint8_t* block) = 0;
    // Memory that a plan keeps until the next plan, reset or destruction of its multiplier (the
    // block sums of fixed weights, written while planning): apart from every block of scratch,
    // which the units of earlier steps may still write when the plan runs. By default 64-byte
    // aligned blocks of the heap.
    virtual uint8_t* allocLasting(size_t bytes);
    virtual void freeLasting(uint8_t* block);
  };

  // Scratch from the engine's memory planner (a backend's dynamic allocator), and lasting memory
  // from `lasting` (the backend's static pool, which holds the session's memory limit and is
  // counted in the session's memory), or from the heap without one. Lasting blocks still held
  // are given back when the scratch is destroyed.
  class PlannerScratch : public ScratchAllocator {
   public:
    explicit PlannerScratch(BufferAllocator* allocator,
                            std::shared_ptr<BufferAllocator> lasting = nullptr)
        : allocator_(allocator), lasting_(std::move(lasting)) {}
    ~PlannerScratch() override;
    PlannerScratch(const PlannerScratch&) = delete;
    PlannerScratch& operator=(const PlannerScratch&) = delete;
    uint8_t* alloc(size_t bytes) override;
    void free(uint8_t* block) override;
    uint8_t* allocLasting(size_t bytes) override;
    void freeLasting(uint8_t* block) override;

   private:
    BufferAllocator* allocator_;
    std::shared_ptr<BufferAllocator> lasting_;
    std::vector<BufferAllocator::ChunkRef> live_;
    std::vector<BufferAllocator::ChunkRef> liveLasting_;
  };

  // Sizes and addresses of one product. Line strides in bytes; h is the number of C columns to
  // compute (a multiple of 4 is rounded up by the kernels anyway).
  struct Operands {
    size_t e = 0, l = 0, h = 0;
    size_t aLineStrideBytes = 0;
    size_t cLineStrideBytes = 0;
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    uint8_t* c = nullptr;
    uint8_t* bias = nullptr;  // ceil(h / 4) x 4 floats, or null
    // A residual sum taken over from the next steps: each element of C, once final (bias and
    // clamp applied), becomes sum's activation of itself plus the same element of `addend`,
    // which is laid out as C with C's line stride. Needs a bias and postParameters.
    const FusedSum* sum = nullptr;
    uint8_t* addend = nullptr;
    // The lines of C that the addend holds, from C's first; the lines after them add zeros, as
    // a channel-padded addend's would.
    size_t addendLines = SIZE_MAX;
    // B holds its final values when planning and keeps them (a layer's weights): the block sums
    // of B that each Strassen level takes are then computed once, while planning, into lasting
    // memory of the scratch allocator (ScratchAllocator::allocLasting), in place of on every run.
    // execute must then be given no other B.
    bool fixedB = false;
  };

  // threads: the threads that run every unit when multithread is set (1 otherwise); each unit is
  // cut into kPiecesPerThread pieces a thread (parallel_for.h), which they claim as they finish
  // the last.
  StrassenMatrixMultiplier(const CoreFunctions* core, ScratchAllocator* scratch, int threads,
                           bool multithread, int maxDepth = 5);
  // Gives back the lasting memory of the plan: the scratch allocator must still exist.
  virtual ~StrassenMatrixMultiplier();

  // Plans the product; postParameters is empty or {alpha, beta, min, max}. Returns 0, or 1 when
  // the allocator ran out (the plan must then not be run).
  int plan(const Operands& operands, const std::vector<float>& postParameters);

  // The same for tensors: inputs {A, B} or {A, B, bias}, outputs {C}, shaped as above (A {l / 4,
  // e, 4}, B {h / 4, l, 4}, C {h / 4, e, 4}, one-dimensional bias). l and h of 0 are taken from
  // the tensors: l from B's dimension 1, h as min(B's dimensions 0 x 2, 4 x C's dimension 0).
  // fixedB as Operands::fixedB.
  int plan(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
           const std::vector<float>& postParameters, size_t l = 0, size_t h = 0,
           bool fixedB = false);

  // Runs the plan; a non-null address replaces the one given when planning. A bias may be given
  // only when the plan had one.
  void execute(const uint8_t* a, const uint8_t* b, const uint8_t* bias, uint8_t* c,
               const uint8_t* addend = nullptr);

  void reset();

  // The Strassen levels of the last plan (for tests and tracing).
  int plannedLevels() const { return plannedLevels_; }

  // Whether a product of e x l by l x h takes a Strassen level at its top: its halves split into
  // whole packs and the memory traffic saved outweighs the additions'. A plan of such a product
  // sums otherwise than the plain kernels do; a plan of any other takes none (plannedLevels 0).
  static bool takesLevel(const CoreFunctions* core, size_t e, size_t l, size_t h);

 private:
  struct MatrixView {
    int32_t stackIndex = -1;  // into the address table; -1 means absent
    int64_t offsetBytes = 0;
    int64_t lineStrideBytes = 0;

    MatrixView lines(int64_t n) const {
      return {stackIndex, offsetBytes + n * lineStrideBytes, lineStrideBytes};
    }
    MatrixView bytes(int64_t n) const { return {stackIndex, offsetBytes + n, lineStrideBytes}; }
    bool present() const { return stackIndex >= 0; }
  };
  // A step's work for one index, run with the seat of its thread (parallelForSeats); the steps
  // made of pieces take the piece's index.
  using Unit = std::function<void(size_t index, size_t seat)>;
  using Share = std::function<void(size_t thread)>;

  int planRecursive(size_t e, size_t l, size_t h, MatrixView a, MatrixView b, MatrixView c,
                    MatrixView bias, int depth, const std::vector<float>& post);
  int planSplitL(size_t e, size_t l, size_t h, MatrixView a, MatrixView b, MatrixView c,
                 MatrixView bias, const std::vector<float>& post);
  int planTiles(size_t e, size_t l, size_t h, MatrixView a, MatrixView b, MatrixView c,
                MatrixView bias, const std::vector<float>& post);
  // planTiles for fewer tiles than threads: one step packs each tile once, the next splits
  // the channel blocks of every tile among the threads. Frees nothing; the caller owns panels.
  void planTileColumns(uint8_t* panels, size_t panelFloats, size_t tiles, size_t rest, size_t eP,
                       size_t l, size_t h, MatrixView a, MatrixView b, MatrixView c,
                       MatrixView bias, const std::vector<float>& post, bool withSum);

  // Units over lines of blocks of 4 floats.
  Share lineUnit(size_t lines, std::function<void(size_t line)> perLine) const;
  void recordPostStep(size_t positions, size_t lines, MatrixView c, MatrixView bias,
                      const std::vector<float>& post);
  // The fused sum on `lines` lines of `width` blocks of the final C from view c on, of which the
  // addend holds the first `held` (addendLinesFrom).
  void applySum(MatrixView c, size_t width, size_t lines, size_t held) const;
  void prefetchAddend(MatrixView c, size_t width, size_t held) const;
  // How many of `lines` lines of the final C from view c on the addend holds.
  size_t addendLinesFrom(MatrixView c, size_t lines) const;

  uint8_t* at(const MatrixView& v) const { return addressTable_[v.stackIndex] + v.offsetBytes; }
  MatrixView addScratch(uint8_t* block, int64_t lineStrideBytes);
  void record(Unit unit, size_t count) { workList_.emplace_back(std::move(unit), count); }
  void record(Share share, size_t count) {
    record([share = std::move(share)](size_t t, size_t) { share(t); }, count);
  }
  size_t threadCount() const { return multithread_ ? threads_ : 1; }
  // The threads that run the plan's steps: threadCount(), less those that the product's values
  // could not keep busy (one pool thread for every kElementsPerParallelHelper values of A, B and
  // C, as parallelForElements joins them). The steps are cut for threadCount() whatever joins, so
  // the values are the same.
  size_t runSeats(size_t e, size_t l, size_t h) const;
  // The pieces of a step cut over the threads (parallel_for.h's piecesOf).
  size_t pieceCount() const;
  // Whether a view's values are fixed when planning (Operands::fixedB and the block sums taken
  // from it).
  bool isFixed(const MatrixView& v) const;
  // A block of `floats` floats of lasting memory, held until the next plan or reset, in the
  // address table; absent when no memory is left.
  MatrixView addFixed(size_t floats, int64_t lineStrideBytes);
  // Gives the lasting blocks back and forgets which entries are fixed.
  void releaseFixed();

  std::vector<std::pair<Unit, size_t>> workList_;
  int maxDepth_;
  bool multithread_;
  const CoreFunctions* core_;
  ScratchAllocator* scratch_;
  size_t threads_;
  // runSeats of the planned product.
  size_t seats_ = 1;
  std::vector<uint8_t*> addressTable_;
  int plannedLevels_ = 0;
  FusedSum sum_;
  int32_t addendIndex_ = -1;  // into the address table; -1 without a fused sum
  size_t addendLines_ = 0;
  // The address table's entries whose values are fixed when planning, and the lasting blocks of
  // block sums of a fixed B that the plan holds.
  std::vector<int32_t> fixedIndices_;
  std::vector<uint8_t*> fixedBlocks_;
};

}  // namespace Tavro
