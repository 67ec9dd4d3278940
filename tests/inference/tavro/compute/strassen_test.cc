#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "inference/tavro/compute/kernel_test_support.h"
#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/compute/strassen_matrix_multiplier.h"

namespace Tavro {
namespace {

// Hands out NaN-filled blocks and reuses freed ones by best fit, as the engine's planner may, so
// a unit that read scratch it had not written, or two live steps sharing a block, would show.
class ReusingScratch : public StrassenMatrixMultiplier::ScratchAllocator {
 public:
  uint8_t* alloc(size_t bytes) override {
    Block* best = nullptr;
    for (auto& block : blocks_) {
      if (!block.inUse && block.size >= bytes && (!best || block.size < best->size)) best = &block;
    }
    if (best == nullptr) {
      blocks_.push_back({std::make_unique<float[]>(bytes / 4 + 1), bytes, false});
      best = &blocks_.back();
    }
    best->inUse = true;
    requested.push_back(bytes);
    std::fill_n(best->memory.get(), bytes / 4, std::numeric_limits<float>::quiet_NaN());
    return reinterpret_cast<uint8_t*>(best->memory.get());
  }
  void free(uint8_t* block) override {
    for (auto& b : blocks_) {
      if (reinterpret_cast<uint8_t*>(b.memory.get()) == block) b.inUse = false;
    }
  }

  std::vector<size_t> requested;  // every block's size, in order

 private:
  struct Block {
    std::unique_ptr<float[]> memory;
    size_t size;
    bool inUse;
  };
  std::deque<Block> blocks_;
};

struct ProductCase {
  size_t e, l, h;
  bool withBias;
  int threads;
  bool expectLevel;
  bool expectSplit = false;  // the reduction summed in chunks through a C-sized block
};

// The operands of a case's product: A [l / 4][e][4], packed B, C [h / 4][e][4] and the bias.
StrassenMatrixMultiplier::Operands operandsOf(const ProductCase& c, std::vector<float>& a,
                                              std::vector<float>& b, std::vector<float>& out,
                                              float* bias) {
  StrassenMatrixMultiplier::Operands operands;
  operands.e = c.e;
  operands.l = c.l;
  operands.h = c.h;
  operands.aLineStrideBytes = operands.cLineStrideBytes = c.e * 4 * sizeof(float);
  operands.a = reinterpret_cast<uint8_t*>(a.data());
  operands.b = reinterpret_cast<uint8_t*>(b.data());
  operands.c = reinterpret_cast<uint8_t*>(out.data());
  operands.bias = reinterpret_cast<uint8_t*>(bias);
  return operands;
}

TEST(StrassenMatrixMultiplier, EqualsANaiveProductOnEveryRoute) {
  initCoreFunctions();
  const ProductCase cases[] = {
      {531, 256, 262, true, 1, true},  // one Strassen level with both remainders
      {531, 256, 262, true, 3, true},
      {40, 8, 8, true, 1, false},  // two full tiles and a rest of 8
      {40, 8, 8, false, 3, false},
      {49, 1152, 192, true, 4, false},  // three tiles and a rest of 1, each packed once
      {49, 40, 26, true, 4, false},     // seven blocks of columns for three panels
      // The same route with a partial last input block, and with fewer input blocks than threads:
      // the threads pack runs of input blocks into every panel.
      {49, 43, 26, true, 4, false},
      {49, 6, 26, true, 4, false},
      {100, 64, 40, true, 4, false},  // six tiles and a rest of 4: the threads claim whole tiles
      // One thread, weights past the cache: runs of blocks over every panel, the last run short
      // and its last block partial.
      {49, 1152, 198, true, 1, false},
      {33, 192, 1150, false, 1, false},       // two tiles and one position, runs of 53 blocks
      {300, 2000, 12, true, 3, false, true},  // the reduction split into chunks
      {300, 2000, 12, false, 1, false, true},
      {40, 2000, 12, true, 3, false, true},  // chunks of two panels and a rest each
      {20, 0, 6, true, 2, false},            // no reduction: the clamped bias
      {64, 12, 64, true, 1, false},          // l not a multiple of 8: no level
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "e " << c.e << " l " << c.l << " h " << c.h << " threads " << c.threads);
    const auto a = kernel_testing::randomFloats(c.e * c.l, 1);
    const auto b = kernel_testing::randomFloats(c.l * c.h, 2);
    const auto biasValues = kernel_testing::randomFloats(c.h, 3, -0.5f, 0.5f);
    const size_t lLines = (c.l + 3) / 4, hLines = (c.h + 3) / 4;
    // A as [l / 4][e][4] from e rows of l; B packed from l rows of h; bias padded with zeros.
    std::vector<float> packedA(std::max<size_t>(1, lLines * c.e * 4));
    const int32_t offsets[2] = {static_cast<int32_t>(c.e), static_cast<int32_t>(c.e)};
    packC4ChannelLast<float>(packedA.data(), a.data(), c.e, c.l, offsets);
    std::vector<float> packedB(std::max<size_t>(1, hLines * 4 * c.l));
    packMatMulB(packedB.data(), b.data(), c.h, c.l, false);
    std::vector<float> bias(4 * hLines, 0.0f);
    std::copy(biasValues.begin(), biasValues.end(), bias.begin());
    std::vector<float> out(hLines * c.e * 4, std::numeric_limits<float>::quiet_NaN());

    ReusingScratch scratch;
    StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, c.threads, true);
    const StrassenMatrixMultiplier::Operands operands =
        operandsOf(c, packedA, packedB, out, c.withBias ? bias.data() : nullptr);
    const std::vector<float> post = {1.0f, 1.0f, -4.0f, 4.0f};
    ASSERT_EQ(multiplier.plan(operands, c.withBias ? post : std::vector<float>{}), 0);
    EXPECT_EQ(multiplier.plannedLevels() > 0, c.expectLevel);
    const size_t cBytes = hLines * c.e * 4 * sizeof(float);
    EXPECT_EQ(std::count(scratch.requested.begin(), scratch.requested.end(), cBytes),
              c.expectSplit ? 1 : 0);
    for (int run = 0; run < 2; ++run) {  // a rerun on the planned memory gives the same
      multiplier.execute(nullptr, nullptr, nullptr, nullptr);
      double largest = 0.0;
      std::vector<double> expected(c.e * c.h);
      for (size_t i = 0; i < c.e; ++i) {
        for (size_t j = 0; j < c.h; ++j) {
          double sum = c.withBias ? biasValues[j] : 0.0;
          for (size_t k = 0; k < c.l; ++k) sum += double{a[i * c.l + k]} * b[k * c.h + j];
          if (c.withBias) sum = std::clamp(sum, -4.0, 4.0);
          expected[i * c.h + j] = sum;
          largest = std::max(largest, std::abs(sum));
        }
      }
      size_t bad = 0;
      for (size_t i = 0; i < c.e; ++i) {
        for (size_t j = 0; j < c.h; ++j) {
          const float got = out[(j / 4) * c.e * 4 + i * 4 + j % 4];
          if (!(std::abs(got - expected[i * c.h + j]) <= 1e-4 * std::max(1.0, largest))) {
            if (bad++ < 5) ADD_FAILURE() << "row " << i << " column " << j << ": " << got;
          }
        }
      }
      EXPECT_EQ(bad, 0u);
    }
  }
}

// Products of fewer tiles than threads pack each panel in runs of input blocks, one run a thread,
// and split the panels' output blocks among the threads: the runs only move values, so every
// thread count gives the same bits.
TEST(StrassenMatrixMultiplier, FewTilesGiveTheSameBitsOnEveryThreadCount) {
  initCoreFunctions();
  for (const size_t l : {size_t{6}, size_t{43}, size_t{1152}}) {
    const ProductCase base{49, l, 26, true, 2, false};
    const auto a = kernel_testing::randomFloats(base.e * l, 4);
    const auto b = kernel_testing::randomFloats(l * base.h, 5);
    const size_t lLines = (l + 3) / 4, hLines = (base.h + 3) / 4;
    std::vector<float> packedA(lLines * base.e * 4);
    const int32_t offsets[2] = {static_cast<int32_t>(base.e), static_cast<int32_t>(base.e)};
    packC4ChannelLast<float>(packedA.data(), a.data(), base.e, l, offsets);
    std::vector<float> packedB(hLines * 4 * l);
    packMatMulB(packedB.data(), b.data(), base.h, l, false);
    std::vector<float> bias(4 * hLines, 0.25f);
    std::vector<float> first;
    for (const int threads : {2, 3, 4}) {
      SCOPED_TRACE(::testing::Message() << "l " << l << " threads " << threads);
      ProductCase c = base;
      c.threads = threads;
      std::vector<float> out(hLines * c.e * 4, std::numeric_limits<float>::quiet_NaN());
      ReusingScratch scratch;
      StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, threads, true);
      ASSERT_EQ(multiplier.plan(operandsOf(c, packedA, packedB, out, bias.data()),
                                {1.0f, 1.0f, -4.0f, 4.0f}),
                0);
      multiplier.execute(nullptr, nullptr, nullptr, nullptr);
      if (first.empty()) {
        first = out;
        continue;
      }
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(std::memcmp(&out[i], &first[i], sizeof(float)), 0) << "value " << i;
      }
    }
  }
}

// A product of too few values to keep a pool thread busy (a squeeze-and-excitation layer's 1x1
// plane: 24 to 96 channels of one position) runs on its caller's thread alone, whatever the
// plan's threads; a large one still takes the pool. Either way the values are those of one thread.
TEST(StrassenMatrixMultiplier, AProductOfFewValuesRunsOnItsCallerAlone) {
  initCoreFunctions();
  struct SizedCase {
    size_t e, l, h;
    bool pooled;
  };
  for (const SizedCase& sized : {SizedCase{1, 24, 96, false}, SizedCase{1, 128, 32, false},
                                 SizedCase{49, 43, 26, false}, SizedCase{1024, 64, 64, true}}) {
    const size_t e = sized.e, l = sized.l, h = sized.h;
    const auto a = kernel_testing::randomFloats(e * l, 6);
    const auto b = kernel_testing::randomFloats(l * h, 7);
    const size_t lLines = (l + 3) / 4, hLines = (h + 3) / 4;
    std::vector<float> packedA(lLines * e * 4);
    const int32_t offsets[2] = {static_cast<int32_t>(e), static_cast<int32_t>(e)};
    packC4ChannelLast<float>(packedA.data(), a.data(), e, l, offsets);
    std::vector<float> packedB(hLines * 4 * l);
    packMatMulB(packedB.data(), b.data(), h, l, false);
    std::vector<float> bias(4 * hLines, 0.5f);
    std::vector<float> first;
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message()
                   << e << " x " << l << " x " << h << ", threads " << threads);
      std::vector<float> out(hLines * e * 4, std::numeric_limits<float>::quiet_NaN());
      ReusingScratch scratch;
      StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, threads, threads > 1);
      const ProductCase c{e, l, h, true, threads, false};
      ASSERT_EQ(multiplier.plan(operandsOf(c, packedA, packedB, out, bias.data()), {}), 0);
      const uint64_t offered = parallelLoopsOffered();
      multiplier.execute(nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(parallelLoopsOffered() > offered, threads > 1 && sized.pooled);
      if (first.empty()) {
        first = out;
        continue;
      }
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(std::memcmp(&out[i], &first[i], sizeof(float)), 0) << "value " << i;
      }
    }
  }
}

// A residual sum taken over by the product lands on every final value once, whichever route the
// plan takes: the values equal the plain product's with the sum and activation steps' kernels
// applied after it.
TEST(StrassenMatrixMultiplier, AFusedSumGivesTheValuesOfTheStepsAfterTheProduct) {
  initCoreFunctions();
  const ProductCase cases[] = {
      {531, 256, 262, true, 1, true},  {531, 256, 262, true, 3, true},
      {40, 8, 8, true, 3, false},      {49, 40, 26, true, 4, false},
      {49, 1152, 198, true, 1, false}, {300, 2000, 12, true, 2, false, true},
      {100, 64, 40, true, 4, false},
  };
  FusedSum leaky;
  leaky.activation = FusedSum::Activation::kRelu;
  leaky.slope = 0.5f;
  FusedSum clamp;
  clamp.activation = FusedSum::Activation::kClamp;
  clamp.minimum = -1.0f;
  clamp.maximum = 2.0f;
  for (const ProductCase& c : cases) {
    for (const FusedSum& sum : {leaky, clamp}) {
      // An addend of all the lines, or of the first half of them (a channel-padded operand).
      for (const bool half : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "e " << c.e << " l " << c.l << " h " << c.h
                                          << " threads " << c.threads << (half ? " half" : ""));
        const size_t lLines = (c.l + 3) / 4, hLines = (c.h + 3) / 4;
        auto packedA = kernel_testing::randomFloats(lLines * c.e * 4, 1);
        auto packedB = kernel_testing::randomFloats(hLines * 4 * c.l, 2);
        auto bias = kernel_testing::randomFloats(4 * hLines, 3, -0.5f, 0.5f);
        auto addend = kernel_testing::randomFloats(hLines * c.e * 4, 4, -3.0f, 3.0f);
        const size_t addendLines = half ? hLines / 2 : hLines;
        std::vector<float> padded = addend;  // what the separate sum reads
        std::fill(padded.begin() + addendLines * c.e * 4, padded.end(), 0.0f);
        const std::vector<float> post = {1.0f, 1.0f, -4.0f, 4.0f};
        auto product = [&](bool fused) {
          std::vector<float> out(hLines * c.e * 4, std::numeric_limits<float>::quiet_NaN());
          ReusingScratch scratch;
          StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, c.threads, true);
          StrassenMatrixMultiplier::Operands operands =
              operandsOf(c, packedA, packedB, out, bias.data());
          if (fused) {
            operands.sum = &sum;
            operands.addend = reinterpret_cast<uint8_t*>(addend.data());
            operands.addendLines = addendLines;
          }
          EXPECT_EQ(multiplier.plan(operands, post), 0);
          EXPECT_EQ(multiplier.plannedLevels() > 0, c.expectLevel);
          multiplier.execute(nullptr, nullptr, nullptr, nullptr);
          if (!fused) {
            // The separate steps' kernels: the sum, then the ReLU's or the ReLU6's.
            const CoreFunctions* core = getCoreFunctions();
            const size_t stride = c.e * 4;
            core->matrixAdd(out.data(), out.data(), padded.data(), c.e, stride, stride, stride,
                            hLines);
            const float slopes[4] = {sum.slope, sum.slope, sum.slope, sum.slope};
            const float zeros[4] = {};
            const float clampParameters[4] = {1.0f, 0.0f, sum.minimum, sum.maximum};
            for (size_t y = 0; y < hLines; ++y) {
              float* line = out.data() + y * stride;
              if (sum.activation == FusedSum::Activation::kRelu) {
                core->preluC4(line, line, slopes, c.e, 1);
              } else {
                core->addBiasClamp(line, line, zeros, c.e, 0, 0, 1, clampParameters);
              }
            }
          }
          return out;
        };
        const std::vector<float> separate = product(false);
        const std::vector<float> fused = product(true);
        EXPECT_EQ(std::memcmp(separate.data(), fused.data(), fused.size() * sizeof(float)), 0);
      }
    }
  }
  // A sum needs its addend, a bias and the post step.
  std::vector<float> block(64, 0.0f);
  ReusingScratch scratch;
  StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 1, false);
  StrassenMatrixMultiplier::Operands operands;
  operands.e = operands.l = operands.h = 4;
  operands.aLineStrideBytes = operands.cLineStrideBytes = 16 * sizeof(float);
  operands.a = operands.b = operands.c = reinterpret_cast<uint8_t*>(block.data());
  operands.sum = &leaky;
  operands.bias = reinterpret_cast<uint8_t*>(block.data());
  EXPECT_EQ(multiplier.plan(operands, {1.0f, 1.0f, -4.0f, 4.0f}), 1);
  operands.addend = reinterpret_cast<uint8_t*>(block.data());
  EXPECT_EQ(multiplier.plan(operands, {}), 1);
}

class ExhaustedScratch : public StrassenMatrixMultiplier::ScratchAllocator {
 public:
  explicit ExhaustedScratch(int allowed) : allowed_(allowed) {}
  uint8_t* alloc(size_t bytes) override {
    if (allowed_-- <= 0) return nullptr;
    blocks_.push_back(std::make_unique<uint8_t[]>(bytes + 4));
    ++live;
    return blocks_.back().get();
  }
  void free(uint8_t*) override { --live; }
  int live = 0;

 private:
  int allowed_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

// Fixed weights have their block sums taken once, when planning, into the multiplier's own
// memory: the product's bits are those of the plan that takes them on every run, on one level and
// on two (a level's products taking the fixed sums of the level above as their B), on one thread
// and on several.
TEST(StrassenMatrixMultiplier, FixedWeightsTakeTheirBlockSumsWhenPlanned) {
  initCoreFunctions();
  struct Case {
    size_t e, l, h;
    int depth;
    bool twoLevels;
  };
  for (const Case& c : {Case{531, 256, 262, 5, false}, Case{1100, 512, 520, 5, true},
                        Case{1100, 512, 520, 1, false}}) {
    const size_t lLines = c.l / 4, hLines = (c.h + 3) / 4;
    const auto a = kernel_testing::randomFloats(c.e * c.l, 1);
    const auto b = kernel_testing::randomFloats(c.l * c.h, 2);
    const auto biasValues = kernel_testing::randomFloats(4 * hLines, 3, -0.5f, 0.5f);
    std::vector<float> packedA(lLines * c.e * 4);
    const int32_t offsets[2] = {static_cast<int32_t>(c.e), static_cast<int32_t>(c.e)};
    packC4ChannelLast<float>(packedA.data(), a.data(), c.e, c.l, offsets);
    std::vector<float> packedB(hLines * 4 * c.l);
    packMatMulB(packedB.data(), b.data(), c.h, c.l, false);
    std::vector<float> bias = biasValues;
    const std::vector<float> post = {1.0f, 1.0f, -4.0f, 4.0f};
    // The plain plan on one thread, then the fixed one on one and on three threads.
    std::vector<float> reference(hLines * c.e * 4);
    {
      ReusingScratch scratch;
      StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 1, false, c.depth);
      ProductCase product{c.e, c.l, c.h, true, 1, true};
      ASSERT_EQ(
          multiplier.plan(operandsOf(product, packedA, packedB, reference, bias.data()), post), 0);
      ASSERT_GT(multiplier.plannedLevels(), 0);
      multiplier.execute(nullptr, nullptr, nullptr, nullptr);
    }
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << "e " << c.e << " depth " << c.depth << " threads " << threads);
      std::vector<float> weights = packedB;
      std::vector<float> out(reference.size(), std::numeric_limits<float>::quiet_NaN());
      ReusingScratch scratch;
      StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, threads, true, c.depth);
      ProductCase product{c.e, c.l, c.h, true, threads, true};
      StrassenMatrixMultiplier::Operands operands =
          operandsOf(product, packedA, weights, out, bias.data());
      operands.fixedB = true;
      ASSERT_EQ(multiplier.plan(operands, post), 0);
      EXPECT_EQ(multiplier.plannedLevels() > 1, c.twoLevels);
      for (int run = 0; run < 2; ++run) {
        multiplier.execute(nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0);
      }
    }
  }
}

TEST(StrassenMatrixMultiplier, ReportsOutOfMemoryAndGivesBackWhatItTook) {
  initCoreFunctions();
  std::vector<float> a(531 * 256), b(66 * 4 * 256), c(66 * 531 * 4);
  StrassenMatrixMultiplier::Operands operands{531,
                                              256,
                                              262,
                                              531 * 16,
                                              531 * 16,
                                              reinterpret_cast<uint8_t*>(a.data()),
                                              reinterpret_cast<uint8_t*>(b.data()),
                                              reinterpret_cast<uint8_t*>(c.data()),
                                              nullptr};
  for (int allowed : {0, 1, 2, 5}) {
    ExhaustedScratch scratch(allowed);
    StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 1, false);
    EXPECT_EQ(multiplier.plan(operands, {}), 1) << allowed;
    EXPECT_EQ(scratch.live, 0) << allowed;
  }
}

// The block sums of fixed weights lie in the lasting pool the planner's scratch is given (a
// backend's static pool, which holds the session's memory limit and is counted in its memory):
// a level's four blocks of lSub x hSub floats, given back when re-planned. A pool at its limit
// makes the plan report that memory ran out, and the scratch's own memory holds none of them.
TEST(StrassenMatrixMultiplier, FixedBlockSumsLieInTheLastingPool) {
  initCoreFunctions();
  const size_t e = 531, l = 256, h = 262, hLines = (h + 3) / 4;
  std::vector<float> packedA(l / 4 * e * 4, 0.5f), packedB(hLines * 4 * l, 0.25f),
      out(hLines * e * 4);
  std::unique_ptr<Tensor> ta(Tensor::create<float>({64, 531, 4}, packedA.data()));
  std::unique_ptr<Tensor> tb(Tensor::create<float>({66, 256, 4}, packedB.data()));
  std::unique_ptr<Tensor> tc(Tensor::create<float>({66, 531, 4}, out.data()));
  // One level halves l and the 256 of h's 262 that it takes.
  const size_t sumBytes = 4 * (l / 2) * (256 / 2) * sizeof(float);

  BufferAllocator allocator(BufferAllocator::Allocator::createDefault());
  auto lasting = std::make_shared<BufferAllocator>(BufferAllocator::Allocator::createDefault());
  {
    StrassenMatrixMultiplier::PlannerScratch scratch(&allocator, lasting);
    StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 2, true);
    ASSERT_EQ(multiplier.plan({ta.get(), tb.get()}, {tc.get()}, {}, 0, 0, true), 0);
    ASSERT_EQ(multiplier.plannedLevels(), 1);
    const size_t held = lasting->totalSize();
    EXPECT_GE(held, sumBytes);
    multiplier.execute(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(out[0], 256 * 0.5f * 0.25f);
    // Planned again, the blocks of the first plan are taken again.
    ASSERT_EQ(multiplier.plan({ta.get(), tb.get()}, {tc.get()}, {}, 0, 0, true), 0);
    EXPECT_EQ(lasting->totalSize(), held);
    // The same plan without fixed weights takes nothing there.
    BufferAllocator plainPool(BufferAllocator::Allocator::createDefault());
    auto plainLasting =
        std::make_shared<BufferAllocator>(BufferAllocator::Allocator::createDefault());
    StrassenMatrixMultiplier::PlannerScratch plainScratch(&plainPool, plainLasting);
    StrassenMatrixMultiplier plain(getCoreFunctions(), &plainScratch, 2, true);
    ASSERT_EQ(plain.plan({ta.get(), tb.get()}, {tc.get()}, {}), 0);
    EXPECT_EQ(plainLasting->totalSize(), 0u);
  }
  auto full = std::make_shared<BufferAllocator>(BufferAllocator::Allocator::createDefault());
  full->setLimit(sumBytes / 2);
  StrassenMatrixMultiplier::PlannerScratch scratch(&allocator, full);
  StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 2, true);
  EXPECT_EQ(multiplier.plan({ta.get(), tb.get()}, {tc.get()}, {}, 0, 0, true), 1);
}

TEST(StrassenMatrixMultiplier, PlansTensorsOnTheEnginesMemoryPlanner) {
  initCoreFunctions();
  const size_t e = 531, l = 256, h = 262, hLines = (h + 3) / 4;
  const auto a = kernel_testing::randomFloats(e * l, 4);
  const auto b = kernel_testing::randomFloats(l * h, 5);
  std::vector<float> packedA(l / 4 * e * 4), packedB(hLines * 4 * l), out(hLines * e * 4);
  const int32_t offsets[2] = {static_cast<int32_t>(e), static_cast<int32_t>(e)};
  packC4ChannelLast<float>(packedA.data(), a.data(), e, l, offsets);
  packMatMulB(packedB.data(), b.data(), h, l, false);
  std::unique_ptr<Tensor> ta(Tensor::create<float>({64, 531, 4}, packedA.data()));
  std::unique_ptr<Tensor> tb(Tensor::create<float>({66, 256, 4}, packedB.data()));
  std::unique_ptr<Tensor> tc(Tensor::create<float>({66, 531, 4}, out.data()));

  BufferAllocator allocator(BufferAllocator::Allocator::createDefault());
  StrassenMatrixMultiplier::PlannerScratch scratch(&allocator);
  StrassenMatrixMultiplier multiplier(getCoreFunctions(), &scratch, 2, true);
  ASSERT_EQ(multiplier.plan({ta.get(), tb.get()}, {tc.get()}, {}), 0);
  EXPECT_GT(multiplier.plannedLevels(), 0);
  multiplier.execute(nullptr, nullptr, nullptr, nullptr);
  for (size_t i = 0; i < e; i += 37) {
    for (size_t j = 0; j < h; j += 5) {
      double sum = 0;
      for (size_t k = 0; k < l; ++k) sum += double{a[i * l + k]} * b[k * h + j];
      EXPECT_NEAR(out[(j / 4) * e * 4 + i * 4 + j % 4], sum, 1e-4) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace Tavro
