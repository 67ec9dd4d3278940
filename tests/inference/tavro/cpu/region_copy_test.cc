#include <cmath>
#include <cstring>
#include <random>

#include "inference/tavro/backend/cpu/cpu_region_copy.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {
namespace {

constexpr float kSpare = 777.0f;  // written into the spare lanes of packed origins

// Memory index of the element a region addresses at logical position `p`: packed tensors are
// addressed in NCHW order.
size_t memoryIndex(const Tensor* t, int64_t p) {
  if (TensorUtils::getDescription(t)->format != DataFormat_NC4HW4) return static_cast<size_t>(p);
  const int N = t->length(0);
  const int C = t->length(1);
  int S = 1;
  for (int i = 2; i < t->dimensions(); ++i) S *= t->length(i);
  const int s = static_cast<int>(p % S);
  const int c = static_cast<int>((p / S) % C);
  const int n = static_cast<int>(p / S / C);
  return positionIn(DataFormat_NC4HW4, n, c, s, N, C, S);
}

std::unique_ptr<Tensor> filledOrigin(std::vector<int> shape, DataFormat format, uint32_t seed) {
  auto t = hostTensor(shape, format);
  float* data = t->host<float>();
  for (int i = 0; i < t->elementSize(); ++i) data[i] = kSpare;
  const int64_t count = TensorUtils::elementCount(t.get());
  for (int64_t p = 0; p < count; ++p) data[memoryIndex(t.get(), p)] = float(seed * 1000 + p);
  return t;
}

// The raster's definition: every element not written by a region holds 0.
std::vector<float> reference(const std::vector<Region>& regions, const Tensor* output) {
  std::vector<float> expected(static_cast<size_t>(TensorUtils::elementCount(output)), 0.0f);
  for (const Region& r : regions) {
    for (int a = 0; a < r.size[0]; ++a) {
      for (int b = 0; b < r.size[1]; ++b) {
        for (int c = 0; c < r.size[2]; ++c) {
          const int64_t s = r.src.offset + int64_t{a} * r.src.stride[0] +
                            int64_t{b} * r.src.stride[1] + int64_t{c} * r.src.stride[2];
          const int64_t d = r.dst.offset + int64_t{a} * r.dst.stride[0] +
                            int64_t{b} * r.dst.stride[1] + int64_t{c} * r.dst.stride[2];
          expected[d] = r.origin->host<float>()[memoryIndex(r.origin, s)];
        }
      }
    }
  }
  return expected;
}

struct Raster {
  Raster(CpuFixture& cpu, Tensor* output, std::vector<Region> regions)
      : output(output), input(std::make_unique<Tensor>(4, Tensor::kChannelFirst)) {
    TensorUtils::copyShape(output, input.get(), true);
    input->buffer.type = output->getType();
    TensorUtils::getDescription(input.get())->memoryType = MemoryVirtual;
    TensorUtils::getDescription(input.get())->regions = std::move(regions);
    const OpBuffer op = makeOp(OpType_Raster);
    execution = cpu.backend->onCreate({input.get()}, {output}, op.get());
  }
  ErrorCode resize() { return execution->onResize({input.get()}, {output}); }
  ErrorCode run() { return execution->onExecute({input.get()}, {output}); }
  std::vector<Region>& regions() { return TensorUtils::getDescription(input.get())->regions; }

  Tensor* output;
  std::unique_ptr<Tensor> input;
  // The raster itself, or null when the backend wrapped it.
  CPURegionCopy* copy() const { return dynamic_cast<CPURegionCopy*>(execution.get()); }

  std::unique_ptr<Execution> execution;
};

// Runs the raster on an output pre-filled with NaN, spare lanes included, and compares every
// logical element with the definition, exactly.
void expectRaster(CpuFixture& cpu, Tensor* output, const std::vector<Region>& regions) {
  const std::vector<float> expected = reference(regions, output);
  float* data = output->host<float>();
  for (int i = 0; i < output->elementSize(); ++i) data[i] = std::nanf("");
  Raster raster(cpu, output, regions);
  ASSERT_NE(raster.execution, nullptr);
  ASSERT_EQ(raster.resize(), kNoError);
  // A second resize sees regions the first one may have fused and must plan the same copy.
  ASSERT_EQ(raster.resize(), kNoError);
  ASSERT_EQ(raster.run(), kNoError);
  for (size_t p = 0; p < expected.size(); ++p) {
    ASSERT_EQ(data[memoryIndex(output, static_cast<int64_t>(p))], expected[p]) << "element " << p;
  }
}

Region region(Tensor* origin, RegionView src, RegionView dst, std::array<int, 3> size) {
  Region r;
  r.src = src;
  r.dst = dst;
  std::copy(size.begin(), size.end(), r.size);
  r.origin = origin;
  return r;
}

// Random boxes of origins of every layout, transposed on the way, into outputs of every layout:
// batch 1 and 3, channels 3, 4 and 9, and 1 and 4 threads.
TEST(CpuRegionCopy, RandomBoxesMatchTheIndexFormula) {
  std::mt19937 random(5);
  const DataFormat formats[] = {DataFormat_NCHW, DataFormat_NHWC, DataFormat_NC4HW4};
  for (const int threads : {1, 4}) {
    CpuFixture cpu(threads);
    for (int trial = 0; trial < 120; ++trial) {
      const int batch = trial % 2 == 0 ? 1 : 3;
      const int channels = std::array{3, 4, 9}[trial % 3];
      const DataFormat originFormat = formats[random() % 3];
      const DataFormat outputFormat = formats[random() % 3];
      SCOPED_TRACE(testing::Message() << "trial " << trial << " origin " << originFormat
                                      << " output " << outputFormat);
      const int H = 3 + random() % 4, W = 3 + random() % 5;
      const std::vector<int> plainShape = {batch, channels, H, W};
      auto shaped = [&](DataFormat f) {
        return f == DataFormat_NHWC ? std::vector<int>{batch, H, W, channels} : plainShape;
      };
      auto origin = filledOrigin(shaped(originFormat), originFormat, 1);
      auto output = hostTensor(shaped(outputFormat), outputFormat);
      // Logical strides (n, c, h, w) of each side's addressing order.
      auto stridesOf = [&](DataFormat f) {
        if (f == DataFormat_NHWC)
          return std::array<int, 4>{H * W * channels, 1, W * channels, channels};
        return std::array<int, 4>{channels * H * W, H * W, W, 1};
      };
      const auto so = stridesOf(originFormat);
      const auto sd = stridesOf(outputFormat);
      // A box of (c, h, w) of one image, read with a random axis order.
      const int n = random() % batch;
      const int c0 = random() % channels, h0 = random() % H, w0 = random() % W;
      const int cs = 1 + random() % (channels - c0), hs = 1 + random() % (H - h0),
                ws = 1 + random() % (W - w0);
      std::array<int, 3> axes = {1, 2, 3};
      std::shuffle(axes.begin(), axes.end(), random);
      const int sizes[4] = {0, cs, hs, ws};
      RegionView src{n * so[0] + c0 * so[1] + h0 * so[2] + w0 * so[3], {}};
      RegionView dst{n * sd[0] + c0 * sd[1] + h0 * sd[2] + w0 * sd[3], {}};
      std::array<int, 3> size;
      for (int i = 0; i < 3; ++i) {
        src.stride[i] = so[axes[i]];
        dst.stride[i] = sd[axes[i]];
        size[i] = sizes[axes[i]];
      }
      expectRaster(cpu, output.get(), {region(origin.get(), src, dst, size)});
    }
  }
}

// Concatenating channels of packed tensors copies whole packs only when every origin starts on
// a pack and no pack reaches a channel another region or the fill owns.
TEST(CpuRegionCopy, PackUnitsOnlyForWholeOrTrailingPacks) {
  CpuFixture cpu(2);
  const int S = 6;
  struct Case {
    int channelsA, channelsB, sliceA;  // sliceA: channels of A copied, at output channel 0
    bool packUnits;
  };
  const Case cases[] = {
      {4, 4, 4, true},   // whole packs
      {4, 3, 4, true},   // the last pack is partial at the output's last channel
      {3, 5, 3, false},  // the second origin starts inside a pack
      {8, 2, 6, false},  // a partial pack inside the output would carry channels 6 and 7 of A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channelsA << " + " << c.channelsB);
    const int outChannels = c.channelsA + c.channelsB;
    for (const int batch : {1, 3}) {
      auto a = filledOrigin({batch, c.channelsA, 2, 3}, DataFormat_NC4HW4, 1);
      auto b = filledOrigin({batch, c.channelsB, 2, 3}, DataFormat_NC4HW4, 2);
      auto output = hostTensor({batch, outChannels, 2, 3}, DataFormat_NC4HW4);
      const std::vector<Region> regions = {
          region(a.get(), {0, {c.channelsA * S, S, 1}}, {0, {outChannels * S, S, 1}},
                 {batch, c.sliceA, S}),
          region(b.get(), {0, {c.channelsB * S, S, 1}}, {c.channelsA * S, {outChannels * S, S, 1}},
                 {batch, c.channelsB, S})};
      expectRaster(cpu, output.get(), regions);
      Raster raster(cpu, output.get(), regions);
      ASSERT_EQ(raster.resize(), kNoError);
      EXPECT_EQ(raster.copy()->usesPackUnits(), c.packUnits) << "batch " << batch;
    }
  }
}

// Pack copies fewer than the threads are cut so that every thread has one, and still copy right.
TEST(CpuRegionCopy, PackCopiesAreCutForTheThreads) {
  CpuFixture cpu(4);
  const int S = 16 * 16;
  auto a = filledOrigin({1, 8, 16, 16}, DataFormat_NC4HW4, 1);
  auto b = filledOrigin({1, 6, 16, 16}, DataFormat_NC4HW4, 2);
  auto output = hostTensor({1, 14, 16, 16}, DataFormat_NC4HW4);
  const std::vector<Region> regions = {
      region(a.get(), {0, {8 * S, S, 1}}, {0, {14 * S, S, 1}}, {1, 8, S}),
      region(b.get(), {0, {6 * S, S, 1}}, {8 * S, {14 * S, S, 1}}, {1, 6, S})};
  expectRaster(cpu, output.get(), regions);
  Raster raster(cpu, output.get(), regions);
  ASSERT_EQ(raster.resize(), kNoError);
  EXPECT_TRUE(raster.copy()->usesPackUnits());
  EXPECT_GE(raster.copy()->unitItemCount(), 4u);
}

// The four phases of a doubling of a packed image, each a copy large enough to cut: on every
// thread count each copy is cut into bands of rows, at least one a thread and at most
// kPiecesPerThread a thread for the threads to claim, and every pixel lands where it belongs.
TEST(CpuRegionCopy, PhasesOfAnUpsamplingAreCutIntoRowsForEachThread) {
  const int C = 8, H = 24, W = 20, S = H * W, S2 = 4 * S;
  auto x = filledOrigin({1, C, H, W}, DataFormat_NC4HW4, 3);
  std::vector<Region> regions;
  for (const int py : {0, 1}) {
    for (const int px : {0, 1}) {
      regions.push_back(
          region(x.get(), {0, {S, W, 1}}, {py * 2 * W + px, {S2, 4 * W, 2}}, {C, H, W}));
    }
  }
  for (const int threads : {1, 3, 4}) {
    SCOPED_TRACE(threads);
    CpuFixture cpu(threads);
    auto output = hostTensor({1, C, 2 * H, 2 * W}, DataFormat_NC4HW4);
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_TRUE(raster.copy()->usesPackUnits());
    const size_t items = raster.copy()->unitItemCount();
    if (threads == 1) {
      EXPECT_EQ(items, 4u);
    } else {
      EXPECT_GE(items, 4u * threads);
      EXPECT_LE(items, 4u * kPiecesPerThread * threads);
    }
  }
}

// One region that is exactly a layout conversion runs as one, also from a packed image into a
// planar output of its channel-last extents; a region that only spans like one (a height-width
// transpose, or a plain copy between differently ordered tensors) runs as copies.
TEST(CpuRegionCopy, SingleConversionOnlyForTheExactConversion) {
  CpuFixture cpu(3);
  const int C = 5, H = 3, W = 4, S = H * W;
  {
    auto origin = filledOrigin({2, C, H, W}, DataFormat_NCHW, 1);
    auto output = hostTensor({2, C, H, W}, DataFormat_NC4HW4);
    const std::vector<Region> regions = {region(origin.get(), {0, {2 * C * S, 2 * C * S, 1}},
                                                {0, {2 * C * S, 2 * C * S, 1}}, {1, 1, 2 * C * S})};
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_EQ(raster.copy()->singleConversionMode(), 1);
  }
  {
    auto origin = filledOrigin({1, H, W, C}, DataFormat_NHWC, 1);
    auto output = hostTensor({1, C, H, W}, DataFormat_NC4HW4);
    const std::vector<Region> regions = {
        region(origin.get(), {0, {C * S, 1, C}}, {0, {C * S, S, 1}}, {1, C, S})};
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_EQ(raster.copy()->singleConversionMode(), 2);
  }
  {
    // A packed image written channel-last into a planar output of extents {1, H, W, C}, as a
    // network's own outputs are kept: one conversion to channel-last order.
    auto origin = filledOrigin({1, C, H, W}, DataFormat_NC4HW4, 1);
    auto output = hostTensor({1, H, W, C}, DataFormat_NCHW);
    const std::vector<Region> regions = {
        region(origin.get(), {0, {C * S, 1, S}}, {0, {C * S, C, 1}}, {1, S, C})};
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_EQ(raster.copy()->singleConversionMode(), 2);
  }
  {
    // Height and width swapped into a packed output of extents {1, C, W, H}.
    auto origin = filledOrigin({1, C, H, W}, DataFormat_NCHW, 1);
    auto output = hostTensor({1, C, W, H}, DataFormat_NC4HW4);
    const std::vector<Region> regions = {
        region(origin.get(), {0, {S, W, 1}}, {0, {S, 1, H}}, {C, H, W})};
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_EQ(raster.copy()->singleConversionMode(), 0);
  }
  {
    // A plain copy between an NCHW and an NHWC tensor of the same plain shape.
    auto origin = filledOrigin({1, C, H, W}, DataFormat_NCHW, 1);
    auto output = hostTensor({1, H, W, C}, DataFormat_NHWC);
    const std::vector<Region> regions = {
        region(origin.get(), {0, {C * S, C * S, 1}}, {0, {C * S, C * S, 1}}, {1, 1, C * S})};
    expectRaster(cpu, output.get(), regions);
    Raster raster(cpu, output.get(), regions);
    ASSERT_EQ(raster.resize(), kNoError);
    EXPECT_EQ(raster.copy()->singleConversionMode(), 0);
  }
}

// A raster that converts a packed origin to plain order before its copies, or its copies to a
// packed output after them, hands the conversion to the pool only for as many values as earn a
// pool thread, as it does its copies: a small one (a network's 896 x 16 boxes) runs on the caller
// alone, a large one on the session's threads; both hold the definition's values.
TEST(CpuRegionCopy, ConversionsAroundTheCopiesAreSharedOutByTheirSize) {
  CpuFixture cpu(4);
  for (const auto& [channels, height, width] : {std::array{16, 8, 7}, std::array{16, 64, 64}}) {
    const bool large = int64_t{channels} * height * width >= int64_t{kElementsPerParallelHelper};
    const int S = height * width;
    for (const bool packedOrigin : {true, false}) {
      SCOPED_TRACE(testing::Message() << channels << " x " << height << " x " << width
                                      << (packedOrigin ? ", packed origin" : ", packed output"));
      // Height and width swapped, which no single conversion does.
      auto origin = filledOrigin({1, channels, height, width},
                                 packedOrigin ? DataFormat_NC4HW4 : DataFormat_NCHW, 3);
      auto output = hostTensor({1, channels, width, height},
                               packedOrigin ? DataFormat_NCHW : DataFormat_NC4HW4);
      const std::vector<Region> regions = {
          region(origin.get(), {0, {S, width, 1}}, {0, {S, 1, height}}, {channels, height, width})};
      expectRaster(cpu, output.get(), regions);
      Raster raster(cpu, output.get(), regions);
      ASSERT_EQ(raster.resize(), kNoError);
      const uint64_t before = parallelLoopsOffered();
      ASSERT_EQ(raster.run(), kNoError);
      if (parallelPoolThreads() > 0) {
        EXPECT_EQ(parallelLoopsOffered() > before, large);
      }
    }
  }
}

// A packed tensor of fewer than two dimensions has no channel blocks: its buffer holds its
// elements alone, in plain order, and a copy between it and a plain tensor of as many elements
// writes and reads nothing past them (a damaged model's folded scalar once took four lanes).
TEST(CpuRegionCopy, PackedTensorsOfFewerThanTwoDimensionsAreCopiedPlain) {
  const struct {
    std::vector<int> originShape;
    DataFormat originFormat;
    std::vector<int> outputShape;
    DataFormat outputFormat;
    int count;
  } cases[] = {
      {{}, DataFormat_NHWC, {}, DataFormat_NC4HW4, 1},
      {{5}, DataFormat_NCHW, {5}, DataFormat_NC4HW4, 5},
      {{5}, DataFormat_NC4HW4, {5}, DataFormat_NCHW, 5},
      {{1, 1, 1, 1}, DataFormat_NCHW, {}, DataFormat_NC4HW4, 1},
      {{6}, DataFormat_NC4HW4, {1, 6, 1, 1}, DataFormat_NCHW, 6},
  };
  for (const int threads : {1, 3}) {
    CpuFixture cpu(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "threads " << threads << " origin of " << c.originShape.size()
                   << " dimensions, format " << int{c.originFormat} << ", output of "
                   << c.outputShape.size() << ", format " << int{c.outputFormat});
      const auto count = static_cast<size_t>(c.count);
      // Both buffers are as long as their tensors' sizes say, and the output's is followed by
      // spare values that must stay.
      std::vector<float> from(count), to(count + 8, kSpare);
      for (size_t i = 0; i < count; ++i) from[i] = float(i + 1);
      std::unique_ptr<Tensor> origin(Tensor::create(c.originShape, ElementType::of<float>(),
                                                    from.data(), dimensionTypeOf(c.originFormat)));
      std::unique_ptr<Tensor> output(Tensor::create(c.outputShape, ElementType::of<float>(),
                                                    to.data(), dimensionTypeOf(c.outputFormat)));
      TensorUtils::getDescription(origin.get())->format = c.originFormat;
      TensorUtils::getDescription(output.get())->format = c.outputFormat;
      ASSERT_EQ(static_cast<size_t>(origin->size()), count * sizeof(float));
      ASSERT_EQ(static_cast<size_t>(output->size()), count * sizeof(float));
      const int n = c.count;
      Raster raster(cpu, output.get(),
                    {region(origin.get(), {0, {n, n, 1}}, {0, {n, n, 1}}, {1, 1, n})});
      ASSERT_EQ(raster.resize(), kNoError);
      ASSERT_EQ(raster.run(), kNoError);
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(to[i], float(i + 1)) << "element " << i;
      for (size_t i = count; i < to.size(); ++i) EXPECT_EQ(to[i], kSpare) << "past the end " << i;
    }
  }
}

TEST(CpuRegionCopy, CopyPathsAndThreadSplit) {
  CpuFixture cpu(4);
  auto origin = filledOrigin({1, 1, 64, 64}, DataFormat_NCHW, 1);
  auto output = hostTensor({1, 1, 64, 64}, DataFormat_NCHW);
  // A 64 x 64 transpose, a block copy and element-wise copies with odd strides.
  expectRaster(cpu, output.get(),
               {region(origin.get(), {0, {0, 1, 64}}, {0, {0, 64, 1}}, {1, 64, 64})});
  expectRaster(cpu, output.get(),
               {region(origin.get(), {0, {64, 8, 1}}, {0, {128, 8, 1}}, {2, 4, 8})});
  expectRaster(cpu, output.get(),
               {region(origin.get(), {4095, {-64, -3, -1}}, {7, {100, 9, 2}}, {5, 3, 4})});
  // Rows of four elements, as a packed origin read in place into channel-last order gives.
  expectRaster(cpu, output.get(),
               {region(origin.get(), {3, {256, 8, 1}}, {5, {44, 4, 1}}, {3, 10, 4})});

  auto small = filledOrigin({1, 1, 10, 10}, DataFormat_NCHW, 1);
  auto out = hostTensor({1, 1, 10, 10}, DataFormat_NCHW);
  Raster split(cpu, out.get(),
               {region(small.get(), {0, {10, 1, 1}}, {0, {10, 1, 1}}, {10, 10, 1})});
  ASSERT_EQ(split.resize(), kNoError);
  EXPECT_EQ(split.copy()->itemCount(), 4u);  // cuts of 3, 3, 3 and 1 rows
  Raster whole(cpu, out.get(), {region(small.get(), {0, {11, 1, 1}}, {0, {11, 1, 1}}, {9, 11, 1})});
  ASSERT_EQ(whole.resize(), kNoError);
  EXPECT_EQ(whole.copy()->itemCount(), 1u);
}

// The four phases of a depth-to-space, each a copy into every other element of every other line:
// when large, cut by rows into as many pieces each, at least one a thread and at most
// kPiecesPerThread a thread, group p taking piece p of each phase, with the values of one thread;
// small ones stay whole.
TEST(CpuRegionCopy, PhasesOfOneOutputAreCutByRows) {
  constexpr int C = 6, W = 10;
  for (const int H : {12, 2}) {
    auto origin = filledOrigin({1, 4 * C, H, W}, DataFormat_NCHW, 1);
    std::vector<Region> phases;
    for (int phase = 0; phase < 4; ++phase) {
      const int dy = phase / 2, dx = phase % 2;
      phases.push_back(region(origin.get(), {phase * C * H * W, {W, 1, H * W}},
                              {dy * 2 * W + dx, {4 * W, 2, 4 * H * W}}, {H, W, C}));
    }
    for (const int threads : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << H << " rows, " << threads << " threads");
      CpuFixture cpu(threads);
      auto output = hostTensor({1, C, 2 * H, 2 * W}, DataFormat_NCHW);
      expectRaster(cpu, output.get(), phases);
      Raster raster(cpu, output.get(), phases);
      ASSERT_EQ(raster.resize(), kNoError);
      const size_t items = raster.copy()->itemCount();
      if (H == 2) {
        EXPECT_EQ(items, 4u);
      } else {
        EXPECT_EQ(items % 4, 0u);
        EXPECT_GE(items, 4u * threads);
        EXPECT_LE(items, 4u * kPiecesPerThread * threads);
      }
    }
  }
}

// A large output that the copies cover in part is filled by every thread, each its own lines, in
// every layout of the output: every element outside the copies holds 0.
TEST(CpuRegionCopy, LargeOutputsAreFilledWhole) {
  CpuFixture cpu(4);
  constexpr int C = 5, H = 90, W = 130;
  auto origin = filledOrigin({1, C, H, W}, DataFormat_NCHW, 1);
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    SCOPED_TRACE(format);
    auto output = hostTensor({1, C, H + 2, W + 2}, format);
    // The origin padded by one pixel on every side.
    expectRaster(cpu, output.get(),
                 {region(origin.get(), {0, {H * W, W, 1}}, {W + 3, {(H + 2) * (W + 2), W + 2, 1}},
                         {C, H, W})});
  }
}

// A region that reaches outside either of its tensors is refused at resize.
TEST(CpuRegionCopy, RefusesRegionsOutsideTheirTensors) {
  CpuFixture cpu(2);
  auto origin = filledOrigin({1, 3, 2, 2}, DataFormat_NC4HW4, 1);
  auto output = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  const struct {
    RegionView src, dst;
    std::array<int, 3> size;
  } cases[] = {
      {{1, {4, 2, 1}}, {0, {4, 2, 1}}, {3, 2, 2}},      // reads one past the origin
      {{0, {4, 2, 1}}, {1, {4, 2, 1}}, {3, 2, 2}},      // writes one past the output
      {{11, {-4, -2, -1}}, {0, {4, 2, 1}}, {3, 2, 3}},  // reads below 0
      {{0, {4, 2, 1}}, {0, {4, 2, 1}}, {3, -1, 2}},     // a negative size
  };
  for (const auto& c : cases) {
    Raster raster(cpu, output.get(), {region(origin.get(), c.src, c.dst, c.size)});
    EXPECT_EQ(raster.resize(), kInvalidValue);
  }
}

TEST(CpuRegionCopy, UncoveredBytesTakeTheZeroPoint) {
  CpuFixture cpu(2);
  const ElementType i8{TypeInt, 8, 1};
  auto origin = hostTensor({1, 8}, DataFormat_NCHW, i8);
  auto output = hostTensor({1, 8}, DataFormat_NCHW, i8);
  for (int i = 0; i < 8; ++i) origin->host<int8_t>()[i] = int8_t(-i - 1);
  auto quant = std::make_shared<QuantAttr>();
  quant->zero = 3;
  TensorUtils::getDescription(output.get())->quantAttr = quant;
  Raster raster(cpu, output.get(),
                {region(origin.get(), {0, {4, 4, 1}}, {4, {4, 4, 1}}, {1, 1, 4})});
  ASSERT_EQ(raster.resize(), kNoError);
  ASSERT_EQ(raster.run(), kNoError);
  const int8_t expected[8] = {3, 3, 3, 3, -1, -2, -3, -4};
  EXPECT_EQ(std::memcmp(output->host<int8_t>(), expected, 8), 0);
}

// Strings are owned by their elements: a copy duplicates them, and a second run frees the first
// run's copies (the address sanitizer sees any double free or leak).
TEST(CpuRegionCopy, StringCopiesOwnTheirStrings) {
  CpuFixture cpu(1);
  const ElementType handle{TypeHandle, 64, 1};
  auto origin = hostTensor({3}, DataFormat_NCHW, handle);
  auto output = hostTensor({3}, DataFormat_NCHW, handle);
  auto** in = origin->host<char*>();
  in[0] = strdup("alpha");
  in[2] = strdup("gamma");
  Raster raster(cpu, output.get(),
                {region(origin.get(), {0, {3, 3, -1}}, {0, {3, 3, 1}}, {1, 1, 3})});
  raster.regions()[0].src.offset = 2;
  ASSERT_EQ(raster.resize(), kNoError);
  ASSERT_EQ(raster.run(), kNoError);
  ASSERT_EQ(raster.run(), kNoError);
  auto** out = output->host<char*>();
  EXPECT_STREQ(out[0], "gamma");
  EXPECT_EQ(out[1], nullptr);
  EXPECT_STREQ(out[2], "alpha");
  EXPECT_NE(out[0], in[2]);
}

// Quantised origins copied into a float tensor: the backend wraps the raster in the cast wrapper,
// which dequantises each origin before the copy.
TEST(CpuRegionCopy, QuantisedOriginsAreDequantisedFirst) {
  CpuFixture cpu(2);
  auto origin = hostTensor({1, 8}, DataFormat_NCHW, ElementType{TypeInt, 8, 1});
  auto quant = std::make_shared<QuantAttr>();
  quant->scale = 0.5f;
  quant->zero = 2;
  TensorUtils::getDescription(origin.get())->quantAttr = quant;
  TensorUtils::getDescription(origin.get())->useCount = 1;
  for (int i = 0; i < 8; ++i) origin->host<int8_t>()[i] = int8_t(i * 3);
  auto output = hostTensor({1, 4}, DataFormat_NCHW);
  Raster raster(cpu, output.get(),
                {region(origin.get(), {1, {8, 8, 2}}, {0, {4, 4, 1}}, {1, 1, 4})});
  ASSERT_NE(raster.execution, nullptr);
  ASSERT_EQ(raster.resize(), kNoError);
  ASSERT_EQ(raster.run(), kNoError);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(output->host<float>()[i], ((2 * i + 1) * 3 - 2) * 0.5f);
}

}  // namespace
}  // namespace Tavro::test
