#include "inference/tavro/compute/strassen_matrix_multiplier.h"

#include <algorithm>
#include <climits>
#include <new>

#include "inference/tavro/compute/fused_sum.h"
#include "inference/tavro/compute/parallel_for.h"

namespace Tavro {
namespace {

constexpr size_t kBytes = sizeof(float);
constexpr size_t kPack = 4;
// A direct product covers at most this many floats of packed operands per reduction chunk.
constexpr size_t kChunkFloats = 32768;
// What a product on one thread plans to keep in the second-level cache of its core: up to
// kCacheBytes of packed panels of its positions, beside a run of weight blocks of about kRunBytes.
constexpr size_t kCacheBytes = 256 * 1024;
constexpr size_t kRunBytes = 160 * 1024;

// Of lasting blocks from the heap: a cache line, as the engine's planned memory.
constexpr size_t kLastingAlignment = 64;

size_t upDiv(size_t x, size_t y) { return (x + y - 1) / y; }
size_t roundUp(size_t x, size_t y) { return upDiv(x, y) * y; }

}  // namespace

StrassenMatrixMultiplier::StrassenMatrixMultiplier(const CoreFunctions* core,
                                                   ScratchAllocator* scratch, int threads,
                                                   bool multithread, int maxDepth)
    : maxDepth_(maxDepth),
      multithread_(multithread),
      core_(core),
      scratch_(scratch),
      threads_(static_cast<size_t>(std::clamp(threads, 1, 32))) {}

StrassenMatrixMultiplier::~StrassenMatrixMultiplier() { releaseFixed(); }

void StrassenMatrixMultiplier::reset() {
  addressTable_.clear();
  workList_.clear();
  releaseFixed();
  plannedLevels_ = 0;
}

void StrassenMatrixMultiplier::releaseFixed() {
  for (uint8_t* block : fixedBlocks_) scratch_->freeLasting(block);
  fixedBlocks_.clear();
  fixedIndices_.clear();
}

size_t StrassenMatrixMultiplier::pieceCount() const {
  return piecesOf(SIZE_MAX, static_cast<int>(threadCount()));
}

size_t StrassenMatrixMultiplier::runSeats(size_t e, size_t l, size_t h) const {
  // Each product at most INT32_MAX by INT32_MAX: no sum of three of them overflows.
  const size_t values = e * l + l * h + e * h;
  return 1 + std::min(threadCount() - 1, values / kElementsPerParallelHelper);
}

bool StrassenMatrixMultiplier::isFixed(const MatrixView& v) const {
  return std::find(fixedIndices_.begin(), fixedIndices_.end(), v.stackIndex) != fixedIndices_.end();
}

StrassenMatrixMultiplier::MatrixView StrassenMatrixMultiplier::addFixed(size_t floats,
                                                                        int64_t lineStrideBytes) {
  if (floats > static_cast<size_t>(INT32_MAX) / kBytes) return {};
  uint8_t* block = scratch_->allocLasting(std::max<size_t>(floats, 1) * kBytes);
  if (block == nullptr) return {};
  fixedBlocks_.push_back(block);
  const MatrixView view = addScratch(block, lineStrideBytes);
  fixedIndices_.push_back(view.stackIndex);
  return view;
}

int StrassenMatrixMultiplier::plan(const Operands& o, const std::vector<float>& postParameters) {
  workList_.clear();
  releaseFixed();
  plannedLevels_ = 0;
  int eP = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&eP, &lP, &hP);
  addressTable_ = {o.a, o.b, o.c};
  MatrixView bias;
  if (o.bias != nullptr) {
    addressTable_.push_back(o.bias);
    bias = {3, 0, 0};
  }
  addendIndex_ = -1;
  if (o.sum != nullptr) {
    if (o.addend == nullptr || o.bias == nullptr || postParameters.empty()) return 1;
    sum_ = *o.sum;
    addendLines_ = o.addendLines;
    addendIndex_ = static_cast<int32_t>(addressTable_.size());
    addressTable_.push_back(o.addend);
  }
  if (o.fixedB) fixedIndices_.push_back(1);
  seats_ = runSeats(o.e, o.l, o.h);
  const MatrixView a{0, 0, static_cast<int64_t>(o.aLineStrideBytes)};
  const MatrixView b{1, 0, static_cast<int64_t>(roundUp(o.l, lP) * hP * kBytes)};
  const MatrixView c{2, 0, static_cast<int64_t>(o.cLineStrideBytes)};
  return planRecursive(o.e, o.l, o.h, a, b, c, bias, 0, postParameters);
}

int StrassenMatrixMultiplier::plan(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs,
                                   const std::vector<float>& postParameters, size_t l, size_t h,
                                   bool fixedB) {
  const Tensor* a = inputs[0];
  const Tensor* b = inputs[1];
  const Tensor* c = outputs[0];
  Operands o;
  o.e = static_cast<size_t>(a->length(1));
  o.l = l != 0 ? l : static_cast<size_t>(b->length(1));
  o.h = h != 0 ? h
               : static_cast<size_t>(
                     std::min(b->length(0) * b->length(2), static_cast<int>(kPack) * c->length(0)));
  o.aLineStrideBytes = kBytes * static_cast<size_t>(a->stride(0));
  o.cLineStrideBytes = kBytes * static_cast<size_t>(c->stride(0));
  o.a = a->host<uint8_t>();
  o.b = b->host<uint8_t>();
  o.c = c->host<uint8_t>();
  o.bias = inputs.size() > 2 ? inputs[2]->host<uint8_t>() : nullptr;
  o.fixedB = fixedB;
  return plan(o, postParameters);
}

uint8_t* StrassenMatrixMultiplier::PlannerScratch::alloc(size_t bytes) {
  if (bytes > static_cast<size_t>(INT32_MAX)) return nullptr;
  const BufferAllocator::ChunkRef chunk =
      allocator_->alloc(static_cast<int32_t>(std::max<size_t>(bytes, 1)));
  if (!chunk) return nullptr;
  live_.push_back(chunk);
  return chunk.address();
}

void StrassenMatrixMultiplier::PlannerScratch::free(uint8_t* block) {
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->address() == block) {
      allocator_->free(*it);
      live_.erase(it);
      return;
    }
  }
}

uint8_t* StrassenMatrixMultiplier::ScratchAllocator::allocLasting(size_t bytes) {
  return static_cast<uint8_t*>(::operator new (std::max<size_t>(bytes, 1),
                                               std::align_val_t{kLastingAlignment}, std::nothrow));
}

void StrassenMatrixMultiplier::ScratchAllocator::freeLasting(uint8_t* block) {
  ::operator delete (block, std::align_val_t{kLastingAlignment});
}

StrassenMatrixMultiplier::PlannerScratch::~PlannerScratch() {
  for (const BufferAllocator::ChunkRef& chunk : liveLasting_) lasting_->free(chunk);
}

uint8_t* StrassenMatrixMultiplier::PlannerScratch::allocLasting(size_t bytes) {
  if (!lasting_) return ScratchAllocator::allocLasting(bytes);
  if (bytes > static_cast<size_t>(INT32_MAX)) return nullptr;
  const BufferAllocator::ChunkRef chunk =
      lasting_->alloc(static_cast<int32_t>(std::max<size_t>(bytes, 1)));
  if (!chunk) return nullptr;
  liveLasting_.push_back(chunk);
  return chunk.address();
}

void StrassenMatrixMultiplier::PlannerScratch::freeLasting(uint8_t* block) {
  if (!lasting_) return ScratchAllocator::freeLasting(block);
  for (auto it = liveLasting_.begin(); it != liveLasting_.end(); ++it) {
    if (it->address() == block) {
      lasting_->free(*it);
      liveLasting_.erase(it);
      return;
    }
  }
}

void StrassenMatrixMultiplier::execute(const uint8_t* a, const uint8_t* b, const uint8_t* bias,
                                       uint8_t* c, const uint8_t* addend) {
  if (a) addressTable_[0] = const_cast<uint8_t*>(a);
  if (b) addressTable_[1] = const_cast<uint8_t*>(b);
  if (c) addressTable_[2] = c;
  if (bias && addressTable_.size() > 3) addressTable_[3] = const_cast<uint8_t*>(bias);
  if (addend && addendIndex_ >= 0) addressTable_[addendIndex_] = const_cast<uint8_t*>(addend);
  for (auto& [unit, count] : workList_) parallelForSeats(count, seats_, unit);
}

StrassenMatrixMultiplier::MatrixView StrassenMatrixMultiplier::addScratch(uint8_t* block,
                                                                          int64_t lineStrideBytes) {
  addressTable_.push_back(block);
  return {static_cast<int32_t>(addressTable_.size() - 1), 0, lineStrideBytes};
}

StrassenMatrixMultiplier::Share StrassenMatrixMultiplier::lineUnit(
    size_t lines, std::function<void(size_t line)> perLine) const {
  const size_t pieces = pieceCount();
  return [lines, pieces, perLine = std::move(perLine)](size_t t) {
    for (size_t line = t; line < lines; line += pieces) perLine(line);
  };
}

size_t StrassenMatrixMultiplier::addendLinesFrom(MatrixView c, size_t lines) const {
  const size_t first = static_cast<size_t>(c.offsetBytes / c.lineStrideBytes);
  return addendLines_ > first ? std::min(lines, addendLines_ - first) : 0;
}

void StrassenMatrixMultiplier::applySum(MatrixView c, size_t width, size_t lines,
                                        size_t held) const {
  // Only final values of C get the sum, and they sit in C itself, so the addend's element is at
  // the same offset from its start.
  auto* target = reinterpret_cast<float*>(at(c));
  const size_t stride = c.lineStrideBytes / kBytes;
  if (held > 0) {
    const auto* addend =
        reinterpret_cast<const float*>(addressTable_[addendIndex_] + c.offsetBytes);
    applyFusedSum(sum_, target, addend, width, stride, held);
  }
  if (held < lines)
    applyFusedSum(sum_, target + held * stride, nullptr, width, stride, lines - held);
}

void StrassenMatrixMultiplier::prefetchAddend(MatrixView c, size_t width, size_t held) const {
  // The addend was written steps before and its lines lie far apart: asked for while the tile's
  // product runs, they are in the cache when the sum needs them.
  constexpr size_t kLineBytes = 64;
  if (held == 0) return;
  const uint8_t* addend = addressTable_[addendIndex_] + c.offsetBytes;
  const size_t bytes = width * kPack * kBytes;
  for (size_t y = 0; y < held; ++y) {
    const uint8_t* line = addend + y * c.lineStrideBytes;
    for (size_t b = 0; b < bytes; b += kLineBytes) __builtin_prefetch(line + b);
  }
}

void StrassenMatrixMultiplier::recordPostStep(size_t positions, size_t lines, MatrixView c,
                                              MatrixView bias, const std::vector<float>& post) {
  if (post.empty() || !bias.present()) return;
  const size_t threads = threadCount();
  const bool withSum = addendIndex_ >= 0;
  if (threads == 1) {
    record(
        [this, positions, lines, c, bias, post, withSum](size_t) {
          auto* target = reinterpret_cast<float*>(at(c));
          const size_t stride = c.lineStrideBytes / kBytes;
          core_->addBiasClamp(target, target, reinterpret_cast<const float*>(at(bias)), positions,
                              stride, stride, lines, post.data());
          if (withSum) applySum(c, positions, lines, addendLinesFrom(c, lines));
        },
        1);
    return;
  }
  record(lineUnit(lines,
                  [this, positions, c, bias, post, withSum](size_t y) {
                    auto* target = reinterpret_cast<float*>(at(c.lines(y)));
                    const auto* b =
                        reinterpret_cast<const float*>(at(bias.bytes(y * kPack * kBytes)));
                    core_->addBiasClamp(target, target, b, positions, 0, 0, 1, post.data());
                    if (withSum) applySum(c.lines(y), positions, 1, addendLinesFrom(c.lines(y), 1));
                  }),
         pieceCount());
}

bool StrassenMatrixMultiplier::takesLevel(const CoreFunctions* core, size_t e, size_t l, size_t h) {
  int eP = 0, lP = 0, hP = 0;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const size_t hUnit = std::max<size_t>(hP, kPack);
  const size_t hSub = ((h / hUnit) / 2) * hUnit;
  const size_t eSub = ((e / eP) / 2) * eP;
  const size_t packHUnit = static_cast<size_t>(hP) < kPack ? kPack / hP : 1;
  if (eSub == 0 || hSub == 0 || l % (2 * kPack) != 0 || l % (2 * lP) != 0 ||
      l % (2 * packHUnit) != 0) {
    return false;
  }
  const size_t lSub = l / 2;
  const size_t lSubUnit = lSub / kPack;
  const size_t bHeight = hSub / hP;
  // Memory traffic saved by one more level against the traffic its additions add; 64-bit, so
  // large layers do not overflow into a wrong answer.
  const int64_t saved =
      static_cast<int64_t>(e / eP) *
      (static_cast<int64_t>(eP * kPack * hSub) / static_cast<int64_t>(kPack) +
       static_cast<int64_t>(eP * kPack * lSubUnit) + static_cast<int64_t>(hP * lSub * bHeight));
  const double penalty = core->strassenCostPenalty;
  const double extra =
      penalty * (static_cast<double>(hP) * (static_cast<double>(bHeight) * (4.0 * lSub)) +
                 static_cast<double>(lSub) * eSub * 4.0 + static_cast<double>(hSub) * (eSub * 7.0));
  return static_cast<double>(saved) - extra > 0.0;
}

int StrassenMatrixMultiplier::planRecursive(size_t e, size_t l, size_t h, MatrixView a,
                                            MatrixView b, MatrixView c, MatrixView bias, int depth,
                                            const std::vector<float>& post) {
  if (depth >= maxDepth_ || !takesLevel(core_, e, l, h)) {
    return planSplitL(e, l, h, a, b, c, bias, post);
  }
  int eP = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&eP, &lP, &hP);
  const size_t hUnit = std::max<size_t>(hP, kPack);
  const size_t hSub = ((h / hUnit) / 2) * hUnit;
  const size_t eSub = ((e / eP) / 2) * eP;
  const size_t lSub = l / 2;
  const size_t lSubUnit = lSub / kPack;
  const size_t bWidth = lSub * hP / kPack;
  const size_t cHeight = hSub / kPack;
  const size_t bHeight = hSub / hP;

  // A fixed B's four block sums are computed here, once, each into a block of its own; else one
  // block of scratch holds each in turn while the steps run.
  const bool fixedB = isFixed(b);
  const int64_t yStride = static_cast<int64_t>(lSub * hP * kBytes);
  MatrixView fixedY[4];
  if (fixedB) {
    for (MatrixView& view : fixedY) {
      view = addFixed(hSub * lSub, yStride);
      if (!view.present()) return 1;
    }
  }
  uint8_t* yBlock = fixedB ? nullptr : scratch_->alloc(hSub * lSub * kBytes);
  uint8_t* xBlock =
      fixedB || yBlock ? scratch_->alloc(eSub * std::max(lSub, hSub) * kBytes) : nullptr;
  if (xBlock == nullptr) {
    if (yBlock) scratch_->free(yBlock);
    return 1;
  }
  auto release = [&] {
    scratch_->free(xBlock);
    if (yBlock) scratch_->free(yBlock);
  };
  ++plannedLevels_;
  const MatrixView y = fixedB ? MatrixView{} : addScratch(yBlock, yStride);
  const MatrixView x = addScratch(xBlock, static_cast<int64_t>(eSub * kPack * kBytes));

  const int64_t eHalfBytes = static_cast<int64_t>(eSub * kPack * kBytes);
  const MatrixView a11 = a, a12 = a.lines(lSubUnit), a21 = a.bytes(eHalfBytes),
                   a22 = a21.lines(lSubUnit);
  const MatrixView b11 = b, b12 = b.lines(bHeight),
                   b21 = b.bytes(static_cast<int64_t>(lSub * hP * kBytes)),
                   b22 = b21.lines(bHeight);
  const MatrixView c11 = c, c12 = c.lines(cHeight), c21 = c.bytes(eHalfBytes),
                   c22 = c21.lines(cHeight);

  // Each step in pieces of lines, piece t taking lines t, t + pieces, ...: every line stands alone,
  // so the values do not depend on which thread runs which piece.
  const size_t pieces = pieceCount();
  using Block = BlockArithmetic;
  // dst = p op q over `lines` lines of `width` vectors.
  auto blockLoop = [this](Block op, MatrixView dst, MatrixView p, MatrixView q, size_t lines,
                          size_t width) {
    return [this, op, dst, p, q, lines, width](size_t t, size_t pieces) {
      for (size_t i = t; i < lines; i += pieces) {
        op(reinterpret_cast<float*>(at(dst.lines(i))),
           reinterpret_cast<const float*>(at(p.lines(i))),
           reinterpret_cast<const float*>(at(q.lines(i))), width, 0, 0, 0, 1);
      }
    };
  };
  auto singleUnit = [&](auto loop) {
    record([loop, pieces](size_t t) { loop(t, pieces); }, pieces);
  };
  // A step on A's blocks beside one on B's; the one on a fixed B runs now, into its own block.
  auto unitOf = [&](auto first, auto second) {
    if (fixedB) {
      second(size_t{0}, size_t{1});
      singleUnit(first);
      return;
    }
    record(
        [first, second, pieces](size_t t) {
          first(t, pieces);
          second(t, pieces);
        },
        pieces);
  };
  // The block of B's sums that the next product takes: the fixed one of this step, else y.
  auto yOf = [&](int step) { return fixedB ? fixedY[step] : y; };
  const Block add = core_->matrixAdd, sub = core_->matrixSub;
  const std::vector<float> noPost;
  const MatrixView noBias;
  auto product = [&](MatrixView pa, MatrixView pb, MatrixView pc) {
    return planRecursive(eSub, lSub, hSub, pa, pb, pc, noBias, depth + 1, noPost);
  };

  int code = 0;
  unitOf(blockLoop(sub, x, a11, a21, lSubUnit, eSub),
         blockLoop(sub, yOf(0), b22, b12, bHeight, bWidth));
  if ((code = product(x, yOf(0), c21)) != 0) return release(), code;
  unitOf(blockLoop(add, x, a21, a22, lSubUnit, eSub),
         blockLoop(sub, yOf(1), b12, b11, bHeight, bWidth));
  if ((code = product(x, yOf(1), c22)) != 0) return release(), code;
  unitOf(blockLoop(sub, x, x, a11, lSubUnit, eSub),
         blockLoop(sub, yOf(2), b22, yOf(1), bHeight, bWidth));
  if ((code = product(x, yOf(2), c12)) != 0) return release(), code;
  singleUnit(blockLoop(sub, x, a12, x, lSubUnit, eSub));
  if ((code = product(x, b22, c11)) != 0) return release(), code;
  if ((code = product(a11, b11, x)) != 0) return release(), code;
  {
    auto merge = [this, c11, c12, c21, c22, x, cHeight, eSub](size_t t, size_t threads) {
      for (size_t i = t; i < cHeight; i += threads) {
        core_->strassenMerge(reinterpret_cast<const float*>(at(c11.lines(i))),
                             reinterpret_cast<float*>(at(c12.lines(i))),
                             reinterpret_cast<float*>(at(c21.lines(i))),
                             reinterpret_cast<float*>(at(c22.lines(i))),
                             reinterpret_cast<const float*>(at(x.lines(i))), 0, eSub, 1);
      }
    };
    unitOf(merge, blockLoop(sub, yOf(3), yOf(2), b21, bHeight, bWidth));
  }
  if ((code = product(a22, yOf(3), c11)) != 0) return release(), code;
  singleUnit(blockLoop(sub, c21, c21, c11, cHeight, eSub));
  if ((code = product(a12, b21, c11)) != 0) return release(), code;
  singleUnit(blockLoop(add, c11, c11, x, cHeight, eSub));

  recordPostStep(2 * eSub, 2 * cHeight, c, bias, post);

  if (h > 2 * hSub) {
    code = planSplitL(
        2 * eSub, l, h - 2 * hSub, a, b.lines(2 * hSub / hP), c.lines(2 * hSub / kPack),
        bias.present() ? bias.bytes(static_cast<int64_t>(2 * hSub * kBytes)) : bias, post);
    if (code != 0) return release(), code;
  }
  if (e > 2 * eSub) {
    const int64_t skip = static_cast<int64_t>(2 * eSub * kPack * kBytes);
    code = planSplitL(e - 2 * eSub, l, h, a.bytes(skip), b, c.bytes(skip), bias, post);
    if (code != 0) return release(), code;
  }
  release();
  return 0;
}

int StrassenMatrixMultiplier::planSplitL(size_t e, size_t l, size_t h, MatrixView a, MatrixView b,
                                         MatrixView c, MatrixView bias,
                                         const std::vector<float>& post) {
  int eP = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&eP, &lP, &hP);
  const size_t lLimit = kChunkFloats / (std::min<size_t>(eP, e) + hP);
  if (lLimit >= l) return planTiles(e, l, h, a, b, c, bias, post);

  const size_t unit = std::max<size_t>(lP, kPack);
  const size_t step = lLimit - lLimit % unit;
  const size_t chunks = upDiv(l, step);
  const size_t cLines = upDiv(h, kPack);
  uint8_t* cTempBlock = scratch_->alloc(e * kPack * cLines * kBytes);
  if (cTempBlock == nullptr) return 1;
  const MatrixView cTemp = addScratch(cTempBlock, static_cast<int64_t>(e * kPack * kBytes));
  const std::vector<float> noPost;
  const MatrixView noBias;
  for (size_t i = 0; i < chunks; ++i) {
    const size_t o = i * step;
    const size_t n = std::min(l, (i + 1) * step) - o;
    int code;
    if (i == 0) {
      code = planTiles(e, n, h, a, b, c, noBias, noPost);
    } else {
      code = planTiles(e, n, h, a.lines(o / kPack), b.bytes(static_cast<int64_t>(hP * o * kBytes)),
                       cTemp, noBias, noPost);
      if (code == 0) {
        record(lineUnit(cLines,
                        [this, c, cTemp, e](size_t line) {
                          auto* target = reinterpret_cast<float*>(at(c.lines(line)));
                          core_->matrixAdd(target, target,
                                           reinterpret_cast<const float*>(at(cTemp.lines(line))), e,
                                           0, 0, 0, 1);
                        }),
               pieceCount());
      }
    }
    if (code != 0) {
      scratch_->free(cTempBlock);
      return code;
    }
  }
  recordPostStep(e, cLines, c, bias, post);
  scratch_->free(cTempBlock);
  return 0;
}

int StrassenMatrixMultiplier::planTiles(size_t e, size_t l, size_t h, MatrixView a, MatrixView b,
                                        MatrixView c, MatrixView bias,
                                        const std::vector<float>& post) {
  int eP = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&eP, &lP, &hP);
  const size_t threads = threadCount();
  const size_t tileFloats = roundUp(l, lP) * eP;
  const size_t tiles = e / eP, rest = e % eP;
  // One index for each tile of eP positions and one for the positions past the last tile.
  const size_t units = tiles + (rest > 0 ? 1 : 0);
  const size_t lines = upDiv(h, kPack);
  // Fewer tiles than threads: every tile is packed once, into a panel of its own, and the threads
  // then share out the channel blocks of each, so that no thread packs what another packs too.
  // From one tile a thread on, the threads claim whole tiles as on one thread: the step of packing
  // and the wait after it cost more than the uneven last round (on the half-size products of a
  // Strassen level of 192 positions, six tiles for four threads).
  // On one thread, a product whose weights overflow the second-level cache while its few panels
  // fit there goes the same way, run of channel blocks by run over every panel: each run of
  // weights then comes from memory once, where tile by tile the whole of them would once a tile.
  // (The panel of the positions past the last tile holds only their rows.)
  const size_t panelBytes = (tiles * tileFloats + rest * roundUp(l, lP)) * kBytes;
  const size_t weightBytes = lines * static_cast<size_t>(b.lineStrideBytes);
  const bool fewPanelsLargeWeights = threads == 1 && units >= 2 && lines >= 2 &&
                                     weightBytes > kCacheBytes && panelBytes <= kCacheBytes;
  const bool byColumns = (threads > 1 && tiles < threads && lines >= 2) || fewPanelsLargeWeights;
  // On one thread whole tiles go two at a time where the level has a product of two panels
  // (packedMatMulPair): the threads of a session of more take tiles one by one, as they share
  // them out. Either way each tile gets the same bits.
  const bool pairs = threads == 1 && core_->packedMatMulPair != nullptr && tiles >= 2;
  // At least one float per panel, so that an empty reduction still gets an address.
  uint8_t* tileBuffer = scratch_->alloc((byColumns ? units : threads * (pairs ? 2 : 1)) *
                                        std::max<size_t>(tileFloats, 1) * kBytes);
  if (tileBuffer == nullptr) return 1;
  const int32_t aStride = static_cast<int32_t>(a.lineStrideBytes / kBytes / kPack);
  const int64_t bExtra = b.lineStrideBytes - static_cast<int64_t>(roundUp(l, lP) * hP * kBytes);
  struct Parameters {
    size_t values[6];
  };
  const Parameters parameters{{rest * kBytes, l, h, static_cast<size_t>(c.lineStrideBytes), 0,
                               static_cast<size_t>(bExtra)}};
  const size_t tileStride = std::max<size_t>(tileFloats, 1);
  // A product with the post step writes final values: the fused sum follows each tile while it
  // is in the cache.
  const bool withSum = addendIndex_ >= 0 && !post.empty();
  // Every tile starts on the line of c: the addend holds the same lines of each.
  const size_t held = withSum ? addendLinesFrom(c, lines) : 0;
  if (byColumns) {
    planTileColumns(tileBuffer, tileStride, tiles, rest, static_cast<size_t>(eP), l, h, a, b, c,
                    bias, post, withSum);
    scratch_->free(tileBuffer);
    return 0;
  }
  if (pairs) {
    // Index i < tiles / 2 takes tiles 2 i and 2 i + 1, the next an odd last tile, the last the
    // positions past the last tile.
    const size_t pairCount = tiles / 2;
    record(
        [this, tileBuffer, tileStride, tiles, rest, aStride, a, b, c, bias, post, parameters,
         eP = static_cast<size_t>(eP), l, withSum, lines, held, pairCount](size_t i, size_t seat) {
          float* tile = reinterpret_cast<float*>(tileBuffer) + 2 * seat * tileStride;
          const float* postParameters = post.empty() ? nullptr : post.data();
          const float* biasValues =
              bias.present() ? reinterpret_cast<const float*>(at(bias)) : nullptr;
          const auto* bValues = reinterpret_cast<const float*>(at(b));
          const size_t first = i < pairCount ? 2 * i : i + pairCount;
          const size_t count = i < pairCount ? 2 : 1;
          for (size_t t = 0; t < count; ++t) {
            const size_t k = first + t;
            const int64_t skip = static_cast<int64_t>(k * eP * kPack * kBytes);
            float* source = reinterpret_cast<float*>(at(a.bytes(skip)));
            const int32_t pixels = static_cast<int32_t>(k < tiles ? eP : rest);
            const int32_t info[4] = {1, aStride, pixels, 1};
            const int32_t segment[4] = {pixels, static_cast<int32_t>(l), 0, 0};
            core_->packMatMulA(tile + t * tileStride, &source, info, segment);
          }
          const int64_t skip = static_cast<int64_t>(first * eP * kPack * kBytes);
          const MatrixView cTile = c.bytes(skip);
          if (withSum && first + count < tiles) {
            prefetchAddend(c.bytes(static_cast<int64_t>((first + count) * eP * kPack * kBytes)), eP,
                           held);
          }
          auto* target = reinterpret_cast<float*>(at(cTile));
          if (count == 2) {
            core_->packedMatMulPair(target, tile, tile + tileStride, bValues, parameters.values,
                                    postParameters, biasValues);
          } else if (first < tiles) {
            core_->packedMatMul(target, tile, bValues, parameters.values, postParameters,
                                biasValues);
          } else {
            core_->packedMatMulRemain(target, tile, bValues, rest, parameters.values,
                                      postParameters, biasValues);
          }
          if (withSum) applySum(cTile, first < tiles ? count * eP : rest, lines, held);
        },
        pairCount + tiles % 2 + (rest > 0 ? 1 : 0));
    scratch_->free(tileBuffer);
    return 0;
  }
  // The threads claim tiles as they go, each packing into the tile buffer of its seat.
  record(
      [this, tileBuffer, tileStride, tiles, rest, aStride, a, b, c, bias, post, parameters,
       eP = static_cast<size_t>(eP), l, withSum, lines, held](size_t k, size_t seat) {
        float* tile = reinterpret_cast<float*>(tileBuffer) + seat * tileStride;
        const float* postParameters = post.empty() ? nullptr : post.data();
        const float* biasValues =
            bias.present() ? reinterpret_cast<const float*>(at(bias)) : nullptr;
        const auto* bValues = reinterpret_cast<const float*>(at(b));
        const int64_t skip = static_cast<int64_t>(k * eP * kPack * kBytes);
        float* source = reinterpret_cast<float*>(at(a.bytes(skip)));
        const size_t count = k < tiles ? eP : rest;
        const int32_t info[4] = {1, aStride, static_cast<int32_t>(count), 1};
        const int32_t segment[4] = {static_cast<int32_t>(count), static_cast<int32_t>(l), 0, 0};
        core_->packMatMulA(tile, &source, info, segment);
        if (k < tiles) {
          const MatrixView cTile = c.bytes(skip);
          // The addend of the tile after, the one a lone thread claims next, so that it has a
          // whole tile's product to arrive.
          if (withSum && k + 1 < tiles) {
            prefetchAddend(c.bytes(static_cast<int64_t>((k + 1) * eP * kPack * kBytes)), eP, held);
          }
          core_->packedMatMul(reinterpret_cast<float*>(at(cTile)), tile, bValues, parameters.values,
                              postParameters, biasValues);
          if (withSum) applySum(cTile, eP, lines, held);
        } else {
          core_->packedMatMulRemain(reinterpret_cast<float*>(at(c.bytes(skip))), tile, bValues,
                                    rest, parameters.values, postParameters, biasValues);
          if (withSum) applySum(c.bytes(skip), rest, lines, held);
        }
      },
      units);
  scratch_->free(tileBuffer);
  return 0;
}

void StrassenMatrixMultiplier::planTileColumns(uint8_t* panels, size_t panelFloats, size_t tiles,
                                               size_t rest, size_t eP, size_t l, size_t h,
                                               MatrixView a, MatrixView b, MatrixView c,
                                               MatrixView bias, const std::vector<float>& post,
                                               bool withSum) {
  const size_t units = tiles + (rest > 0 ? 1 : 0);
  const int32_t aStride = static_cast<int32_t>(a.lineStrideBytes / kBytes / kPack);
  // On several threads each thread packs a run of the input's channel blocks into every panel, in
  // place of whole panels: the layers before a product of so few positions (a depthwise step, a
  // product cut the same way as this one) cut their work by channel blocks, so each thread then
  // reads the blocks that it wrote itself, in the same order of runs as the step below. (On one
  // thread a run is every block, as before.)
  const size_t inputBlocks = upDiv(l, kPack);
  const size_t packRuns = std::clamp<size_t>(threadCount(), 1, std::max<size_t>(inputBlocks, 1));
  record(
      [this, panels, panelFloats, tiles, rest, aStride, a, eP, l, units, inputBlocks, packRuns](
          size_t index, size_t) {
        const size_t run = index / units, k = index % units;
        const size_t firstBlock = inputBlocks * run / packRuns;
        const size_t endBlock = inputBlocks * (run + 1) / packRuns;
        const size_t firstLine = kPack * firstBlock;
        const size_t lines = std::min(l, kPack * endBlock) - std::min(l, firstLine);
        if (lines == 0 && l != 0) return;
        float* panel = reinterpret_cast<float*>(panels) + k * panelFloats;
        float* source =
            reinterpret_cast<float*>(at(a.bytes(static_cast<int64_t>(k * eP * kPack * kBytes))
                                            .lines(static_cast<int64_t>(firstBlock))));
        const size_t count = k < tiles ? eP : rest;
        const int32_t info[4] = {1, aStride, static_cast<int32_t>(count), 1};
        const int32_t segment[4] = {static_cast<int32_t>(count), static_cast<int32_t>(lines), 0,
                                    static_cast<int32_t>(firstLine)};
        core_->packMatMulA(panel, &source, info, segment);
      },
      units * packRuns);

  // Each panel's channel blocks in runs of at least two blocks, about kRunsPerThread runs a thread
  // over all the panels, so that a thread slowed by a busy processor hands its last runs over. The
  // indices go run by run, so that each thread's own share holds whole channel blocks of every
  // position, as shares by output channels do: the layer after finds them where it expects.
  // On one thread the runs are as long as the second-level cache holds beside the panels, and at
  // least kMinimumRunBlocks blocks, so that the positions past the last tile still have as many
  // blocks at a time as their product takes.
  constexpr size_t kRunsPerThread = 4;
  constexpr size_t kMinimumRunBlocks = 8;
  const size_t lines = upDiv(h, kPack);
  const size_t runBlocks = std::max<size_t>(
      kMinimumRunBlocks, kRunBytes / std::max<size_t>(static_cast<size_t>(b.lineStrideBytes), 1));
  const size_t runs =
      threadCount() == 1
          ? std::clamp<size_t>(upDiv(lines, runBlocks), 1, lines / 2)
          : std::clamp<size_t>(upDiv(kRunsPerThread * threadCount(), units), 1, lines / 2);
  int packE = 0, lP = 0, hP = 0;
  core_->getMatMulPackMode(&packE, &lP, &hP);
  const int64_t bExtra = b.lineStrideBytes - static_cast<int64_t>(roundUp(l, lP) * hP * kBytes);
  // On one thread whole panels go two at a time where the level has a product of two panels, as
  // in planTiles: index i < tiles / 2 of a run takes panels 2 i and 2 i + 1.
  const bool pairs = threadCount() == 1 && core_->packedMatMulPair != nullptr && tiles >= 2;
  const size_t pairCount = pairs ? tiles / 2 : 0;
  const size_t productUnits = units - pairCount;
  record(
      [this, panels, panelFloats, tiles, rest, eP, l, h, b, c, bias, post, withSum, lines, runs,
       productUnits, pairCount, bExtra](size_t index, size_t) {
        const size_t run = index / productUnits, unit = index % productUnits;
        const bool pair = unit < pairCount;
        const size_t k = pair ? 2 * unit : unit + pairCount;
        const size_t first = lines * run / runs, last = lines * (run + 1) / runs;
        if (first == last) return;
        const float* panel = reinterpret_cast<const float*>(panels) + k * panelFloats;
        const size_t count = pair ? 2 * eP : k < tiles ? eP : rest;
        const size_t parameters[6] = {count * kBytes,
                                      l,
                                      std::min(h - kPack * first, kPack * (last - first)),
                                      static_cast<size_t>(c.lineStrideBytes),
                                      0,
                                      static_cast<size_t>(bExtra)};
        const float* postParameters = post.empty() ? nullptr : post.data();
        const float* biasValues =
            bias.present() ? reinterpret_cast<const float*>(
                                 at(bias.bytes(static_cast<int64_t>(first * kPack * kBytes))))
                           : nullptr;
        const auto* bValues =
            reinterpret_cast<const float*>(at(b.lines(static_cast<int64_t>(first))));
        const MatrixView cRun = c.bytes(static_cast<int64_t>(k * eP * kPack * kBytes))
                                    .lines(static_cast<int64_t>(first));
        auto* target = reinterpret_cast<float*>(at(cRun));
        if (pair) {
          core_->packedMatMulPair(target, panel, panel + panelFloats, bValues, parameters,
                                  postParameters, biasValues);
        } else if (k < tiles) {
          core_->packedMatMul(target, panel, bValues, parameters, postParameters, biasValues);
        } else {
          core_->packedMatMulRemain(target, panel, bValues, rest, parameters, postParameters,
                                    biasValues);
        }
        if (withSum) applySum(cRun, count, last - first, addendLinesFrom(cRun, last - first));
      },
      productUnits * runs);
}

}  // namespace Tavro
