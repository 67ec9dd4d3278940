// The geometry registry, the decomposition context and the shared region builders.
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro::test {
namespace {

// Checks the registry by comparing the pointers that searches return, the context by following a
// constant's memory and the list of virtual outputs, and the region builders by value. For values,
// a builder writes regions into a destination's description, materializeRecursive turns them into
// commands, the run fills the memory, and each element is compared with an index worked out by
// hand. Counting tensors make this direct, since an element holds its own logical index. The class
// here serves the registry test alone, which compares its instances by address and does not call
// onCompute.
class MarkerComputer : public GeometryComputer {
 public:
  bool onCompute(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&, Context&,
                 CommandBuffer&) const override {
    return false;
  }
};

// Lookup order as pinned here: type 1 goes straight to the fallback, type 0 tries the default map
// and then the fallback, type 2 tries its own map, then the default map, then the fallback.
TEST(GeometryRegistry, CompilerTypesChooseTheMap) {
  GeometryComputer::init();
  const GeometryComputer* fallback = GeometryComputer::search(OpType_BinaryOp, 1);
  // A dynamic_cast of a null pointer gives null, so this also fails when the search finds nothing
  // at all.
  EXPECT_NE(dynamic_cast<const DefaultGeometryComputer*>(fallback), nullptr);
  for (int type : {OpType_Reshape, OpType_Concat, OpType_MatMul}) {
    EXPECT_EQ(GeometryComputer::search(type, 1), fallback) << type;
  }
  // Compiler type 2 falls through to the default map; an unknown type to the fallback.
  const GeometryComputer* binary = GeometryComputer::search(OpType_BinaryOp, 0);
  // Without this inequality the next check would prove little: both searches could have ended at
  // the fallback.
  EXPECT_NE(binary, fallback);
  EXPECT_EQ(GeometryComputer::search(OpType_BinaryOp, 2), binary);
  EXPECT_EQ(GeometryComputer::search(9999, 0), fallback);
  EXPECT_EQ(GeometryComputer::search(9999, 2), fallback);

  // The registry is process-wide and keeps what it is given, so the stand-ins go in once, under
  // types no operator uses, and a repeated run finds the same entries. Type 1 registers nothing;
  // an existing entry is never replaced; type 2 is searched before the default map.
  struct Markers {
    // Two separate objects, so that the pointer found under 9003, which sits in both maps, tells
    // which map answered.
    std::shared_ptr<MarkerComputer> inSecond = std::make_shared<MarkerComputer>();
    std::shared_ptr<MarkerComputer> inDefault = std::make_shared<MarkerComputer>();
  };
  // A static local is initialised once per process. Were the markers made anew on a repeated run,
  // the registry would keep the old entries and the comparisons with the new pointers would fail.
  static const Markers markers = [] {
    Markers made;
    GeometryComputer::registerGeometryComputer(made.inSecond, {9001}, 1);
    // 9002 goes to the type 2 map alone and 9003 to both maps, which gives one type to show the
    // missing default entry and one to show the precedence.
    GeometryComputer::registerGeometryComputer(made.inSecond, {9002, 9003}, 2);
    GeometryComputer::registerGeometryComputer(made.inDefault, {9003}, 0);
    return made;
  }();
  // 9001 was registered under type 1, so neither map has it and both searches end at the fallback.
  EXPECT_EQ(GeometryComputer::search(9001, 0), fallback);
  EXPECT_EQ(GeometryComputer::search(9001, 2), fallback);
  EXPECT_EQ(GeometryComputer::search(9002, 2), markers.inSecond.get());
  EXPECT_EQ(GeometryComputer::search(9002, 0), fallback);
  EXPECT_EQ(GeometryComputer::search(9003, 0), markers.inDefault.get());
  EXPECT_EQ(GeometryComputer::search(9003, 2), markers.inSecond.get());
  EXPECT_EQ(GeometryComputer::search(9003, 1), fallback);
  // This marker has no other owner and is expected to be turned away; the next line still finds
  // the first one.
  GeometryComputer::registerGeometryComputer(std::make_shared<MarkerComputer>(), {9002}, 2);
  EXPECT_EQ(GeometryComputer::search(9002, 2), markers.inSecond.get());
  EXPECT_EQ(GeometryComputer::search(OpType_BinaryOp, 2), binary);
}

// `cached` gets a lookup before its constant is made and `other` does not. After clear(), the
// constant of `cached` is still found and the one of `other` has lost its memory.
TEST(GeometryContext, CachedConstantsSurviveClearAndTemporariesDoNot) {
  CpuFixture cpu(1);
  const OpBuffer cached = makeOp(OpType_Reshape);
  const OpBuffer other = makeOp(OpType_Reshape);
  // Declared outside the block so that both tensors outlive the context and their descriptions can
  // still be read after it ends.
  std::shared_ptr<Tensor> kept;
  std::shared_ptr<Tensor> temporary;
  {
    // The fixture owns the backend, so the shared pointer gets a deleter that does nothing; a
    // default one would delete the backend a second time.
    GeometryComputer::Context context(std::shared_ptr<Backend>(cpu.backend.get(), [](Backend*) {}),
                                      true, 0);
    EXPECT_TRUE(context.findConstTensors(cached.get()).empty());
    kept = context.makeConstTensor(cached.get(), {2, 3}, ElementType::of<float>());
    temporary = context.makeConstTensor(other.get(), {4}, ElementType::of<int32_t>());
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(temporary, nullptr);
    EXPECT_EQ(TensorUtils::getDescription(kept.get())->usage, UsageConstant);
    EXPECT_EQ(TensorUtils::getDescription(kept.get())->backend, cpu.backend.get());
    ASSERT_NE(kept->host<float>(), nullptr);
    ASSERT_NE(temporary->host<int32_t>(), nullptr);
    context.clear();
    // A null backend in the description is how the test sees that the memory was given back.
    EXPECT_EQ(TensorUtils::getDescription(temporary.get())->backend, nullptr);
    const auto& found = context.findConstTensors(cached.get());
    ASSERT_EQ(found.size(), 1u);
    // The same tensor object has to come back, not a new one with equal contents.
    EXPECT_EQ(found[0], kept);
    EXPECT_NE(TensorUtils::getDescription(kept.get())->backend, nullptr);
    EXPECT_TRUE(context.findConstTensors(other.get()).empty());

    std::unique_ptr<Tensor> held(Tensor::createWithShape({5}, ElementType::of<float>()));
    ASSERT_TRUE(context.acquireConstMemory(held.get()));
    EXPECT_EQ(TensorUtils::getDescription(held.get())->usage, UsageConstant);
    // The test owns this tensor and returns its memory itself, while the tensor still exists.
    cpu.backend->onReleaseBuffer(held.get(), MemoryKind::Static);
  }
  // The context's end gives the cached constants' memory back.
  EXPECT_EQ(TensorUtils::getDescription(kept.get())->backend, nullptr);
}

// Of the four combinations, just lazy with a normal output leaves the list empty; an eager
// context, or an output of the net, gets its virtual result recorded.
TEST(GeometryContext, LazyContextsRecordOnlyNetOutputs) {
  CpuFixture cpu(1);
  const OpBuffer squeeze = makeOp(OpType_Squeeze);
  for (const bool lazy : {true, false}) {
    for (const TensorUsage usage : {UsageNormal, UsageOutput}) {
      Decomposition run(cpu, ForwardType_CPU, lazy);
      auto input = countingTensor({2, 3}, DataFormat_NCHW);
      auto output = shapedTensor({6}, DataFormat_NCHW);
      // Set before compute, because the usage is what decides there whether a lazy context records
      // the output.
      TensorUtils::getDescription(output.get())->usage = usage;
      CommandBuffer buffer;
      const GeometryComputer* computer = GeometryComputer::search(OpType_Squeeze, 2);
      // The computer is called directly, without the appendExecutableCommands step of decompose(),
      // so the list is seen as the computer leaves it.
      ASSERT_TRUE(
          computer->compute(squeeze.get(), {input.get()}, {output.get()}, run.context, buffer));
      const bool recorded = !run.context.virtualOutputs().empty();
      EXPECT_EQ(recorded, !lazy || usage == UsageOutput) << lazy << " " << usage;
      run.context.clear();
      EXPECT_TRUE(run.context.virtualOutputs().empty());
    }
  }
}

TEST(RegionUtils, BroadcastMergesAxesIntoOneRegion) {
  auto src = countingTensor({3, 1}, DataFormat_NCHW);
  auto dst = shapedTensor({2, 3, 4}, DataFormat_NCHW);
  ASSERT_TRUE(RegionUtils::broadcastTo(src.get(), dst.get()));
  const auto& regions = TensorUtils::getDescription(dst.get())->regions;
  ASSERT_EQ(regions.size(), 1u);
  const Region& r = regions[0];
  // Shapes align at their last axis, so {3, 1} is read as {1, 3, 1} against {2, 3, 4}.
  EXPECT_EQ(std::vector<int>(r.size, r.size + 3), (std::vector<int>{2, 3, 4}));
  // Stride 0 repeats the source along a broadcast axis: destination (1, 2, 3) is element 12 + 8 +
  // 3 = 23 and reads source element 2.
  EXPECT_EQ(std::vector<int>(r.src.stride, r.src.stride + 3), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(std::vector<int>(r.dst.stride, r.dst.stride + 3), (std::vector<int>{12, 4, 1}));
  EXPECT_EQ(r.origin, src.get());

  // Extents that are neither 1 nor the destination's, or a higher rank, do not broadcast.
  auto wrong = countingTensor({2, 1}, DataFormat_NCHW);
  EXPECT_FALSE(RegionUtils::broadcastTo(wrong.get(), dst.get()));
  auto deep = countingTensor({1, 1, 1, 2}, DataFormat_NCHW);
  auto shallow = shapedTensor({3, 2}, DataFormat_NCHW);
  EXPECT_FALSE(RegionUtils::broadcastTo(deep.get(), shallow.get()));
}

// Broadcasts of random shapes against the index formula, through the raster, with more merged
// axes than a region holds.
TEST(RegionUtils, BroadcastRunsAgainstTheIndexFormula) {
  CpuFixture cpu(2);
  // In the last case kept and repeated axes alternate, so no two neighbours can merge and six axes
  // remain where a region has three. In {1, 1} to {3, 3} both axes repeat one element.
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
      {{3, 1}, {2, 3, 4}},
      {{1, 4, 1, 5}, {3, 4, 2, 5}},
      {{2, 1, 3, 1, 2}, {2, 2, 3, 3, 2}},
      {{5}, {2, 1, 3, 5}},
      {{1, 1}, {3, 3}},
      {{4, 1, 3, 1, 2, 1}, {4, 2, 3, 2, 2, 2}},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(testing::Message() << from.size() << " to " << to.size() << " " << to[0]);
    Decomposition run(cpu);
    auto src = countingTensor(from, DataFormat_NCHW);
    auto dst = shapedTensor(to, DataFormat_NCHW);
    ASSERT_TRUE(RegionUtils::broadcastTo(src.get(), dst.get()));
    // Until here `dst` has regions but no memory; this appends the commands that fill it, and
    // run() allocates it.
    run.context.materializeRecursive(dst.get(), run.commands);
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> dstStrides = logicalStrides(to);
    // Leading ones bring the source to the destination's rank. The unsigned subtraction needs a
    // source rank no higher than the destination's.
    std::vector<int> aligned(to.size() - from.size(), 1);
    aligned.insert(aligned.end(), from.begin(), from.end());
    const std::vector<int> srcStrides = logicalStrides(aligned);
    const int count = TensorUtils::elementCount(dst.get());
    for (int i = 0; i < count; ++i) {
      int source = 0;
      for (size_t axis = 0; axis < to.size(); ++axis) {
        // For i = 17 in {2, 3, 4} the strides 12, 4, 1 give the coordinates 1, 1, 1; with a source
        // {1, 3, 1} just the middle one counts, so element 1 is read.
        const int coordinate = i / dstStrides[axis] % to[axis];
        // An axis of extent 1 still has a nonzero logical stride, 3 for the first axis of {1, 3,
        // 1}, so adding it would index past the source.
        if (aligned[axis] != 1) source += coordinate * srcStrides[axis];
      }
      ASSERT_EQ(dst->host<float>()[i], static_cast<float>(source)) << i;
    }
  }
}

// Layout conversions of ranks 3 to 5 between NCHW, NHWC and NC4HW4 (spare lanes filled), also
// of a virtual source with several regions.
TEST(RegionUtils, ConvertFormatRunsAgainstTheIndexFormula) {
  CpuFixture cpu(2);
  struct Case {
    std::vector<int> shape;  // NCHW-order extents
    DataFormat from;
    DataFormat to;
  };
  // Rank 5 appears between planar formats alone, since memoryIndex handles NC4HW4 up to rank 4.
  // With one channel or an area of 1, the last two cases have the same element order in both
  // layouts.
  const std::vector<Case> cases = {
      {{2, 3, 4, 5}, DataFormat_NCHW, DataFormat_NHWC},
      {{2, 3, 4, 5}, DataFormat_NC4HW4, DataFormat_NHWC},
      {{1, 5, 2, 3}, DataFormat_NHWC, DataFormat_NC4HW4},
      {{3, 6, 7}, DataFormat_NHWC, DataFormat_NCHW},
      {{2, 3, 2, 2, 3}, DataFormat_NCHW, DataFormat_NHWC},
      {{2, 2, 3, 2, 2}, DataFormat_NHWC, DataFormat_NCHW},
      {{2, 4, 1, 1}, DataFormat_NCHW, DataFormat_NHWC},
      {{1, 1, 3, 3}, DataFormat_NHWC, DataFormat_NCHW},
  };
  // Moves the channel extent to the end for NHWC: {2, 3, 4, 5} becomes {2, 4, 5, 3}. NC4HW4 keeps
  // the NCHW order of extents.
  auto stored = [](const std::vector<int>& nchw, DataFormat format) {
    if (format != DataFormat_NHWC) return nchw;
    std::vector<int> nhwc = {nchw[0]};
    nhwc.insert(nhwc.end(), nchw.begin() + 2, nchw.end());
    nhwc.push_back(nchw[1]);
    return nhwc;
  };
  for (const bool virtualSource : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "rank " << c.shape.size() << " from " << c.from << " to "
                                      << c.to << " virtual " << virtualSource);
      Decomposition run(cpu);
      auto src = countingTensor(stored(c.shape, c.from), c.from);
      Tensor* source = src.get();
      std::unique_ptr<Tensor> halves;
      if (virtualSource) {
        // Two regions, each half of the elements, over a planar copy of the same values.
        if (c.from == DataFormat_NC4HW4) continue;
        halves = shapedTensor(stored(c.shape, c.from), c.from);
        const int count = TensorUtils::elementCount(src.get());
        // The second region takes count - count / 2 elements so that an odd count loses none: 9
        // elements split into 4 and 5.
        GeometryComputerUtils::addLinearRegion(halves.get(), src.get(), 0, count / 2, 0);
        GeometryComputerUtils::addLinearRegion(halves.get(), src.get(), count / 2,
                                               count - count / 2, count / 2);
        source = halves.get();
      }
      auto dst = shapedTensor(stored(c.shape, c.to), c.to);
      ASSERT_TRUE(RegionUtils::convertFormat(source, dst.get()));
      run.context.materializeRecursive(dst.get(), run.commands);
      ASSERT_EQ(run.run(), kNoError);
      const int n = c.shape[0];
      const int channels = c.shape[1];
      // The extents after the channel fold into one, so ranks 3 to 5 share the formulas below: {2,
      // 3, 2, 2, 3} has an area of 12.
      int area = 1;
      for (size_t i = 2; i < c.shape.size(); ++i) area *= c.shape[i];
      const bool srcLast = c.from == DataFormat_NHWC;
      const bool dstLast = c.to == DataFormat_NHWC;
      for (int b = 0; b < n; ++b) {
        for (int ch = 0; ch < channels; ++ch) {
          for (int s = 0; s < area; ++s) {
            // With shape {2, 3, 4, 5}, b = 1, ch = 2 and s = 7, NCHW gives (1 * 3 + 2) * 20 + 7 =
            // 107 and NHWC gives (20 + 7) * 3 + 2 = 83.
            const int srcFlat =
                srcLast ? (b * area + s) * channels + ch : (b * channels + ch) * area + s;
            const int dstFlat =
                dstLast ? (b * area + s) * channels + ch : (b * channels + ch) * area + s;
            // logicalAt finds the lane when the destination is packed. A conversion that read a
            // spare source lane would show up as -1000.
            ASSERT_EQ(logicalAt<float>(dst.get(), dstFlat), static_cast<float>(srcFlat))
                << b << " " << ch << " " << s;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
