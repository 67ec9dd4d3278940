// The rules of reshaping, slicing and joining operators against the extents their definitions
// give, and the slice resolver against a naive walk over each axis.

#include <gtest/gtest.h>

#include <random>

#include "inference/tavro/shape/shape_test_support.h"
#include "inference/tavro/shape/strided_slice.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

using Extents = std::vector<int>;

// Sizes op for one output taken from t and returns that output's extents, or an empty list on
// refusal. An accepted scalar is an empty list too, so the two are told apart by the result:
// without ok a refusal fails the test, and with ok the caller judges it.
Extents run(const OpBuffer& op, std::vector<Tensor*> inputs, TensorSet& t, bool* ok = nullptr) {
  Tensor* out = t.out();
  const bool result = SizeComputer::computeOutputSize(op.get(), inputs, {out});
  if (ok != nullptr) *ok = result;
  EXPECT_TRUE(ok != nullptr || result);
  return result ? extentsOf(out) : Extents{};
}

// An empty list leaves the table without a shape of its own; the tests then pass the shape as a
// second input.
OpBuffer reshapeOp(std::vector<int> dims) {
  ReshapeParamT p;
  p.dims = std::move(dims);
  return makeOp(OpType_Reshape, p);
}

TEST(ReshapeRules, ReshapeFreeAxesZerosAndShapeInputs) {
  TensorSet t;
  Tensor* x = t.shape({2, 3, 4});
  // The 0 copies the extent 2 from the same position, and -1 takes what remains, 24 / 2 = 12.
  EXPECT_EQ(run(reshapeOp({0, -1}), {x}, t), (Extents{2, 12}));
  EXPECT_EQ(run(reshapeOp({-1, 2, -1}), {x}, t), (Extents{1, 2, 12}));  // the last -1 wins
  // Opened just before the refused call, because the captured text is compared whole.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  bool ok = true;
  run(reshapeOp({5, -1}), {x}, t, &ok);
  EXPECT_FALSE(ok);
  // 24 / 5 truncates to 4, and 5 * 4 = 20 does not give back 24. The message shows that second
  // product, not the requested shape.
  EXPECT_EQ(log.Said("Tavro"), "Reshape error: 24 -> 20\n");
  // A shape input keeps its zeros when written NHWC.
  Tensor* zeros = t.shape({0, 4});
  EXPECT_EQ(run(reshapeOp({}), {zeros, t.ints({0, 2, 2}, DataFormat_NHWC)}, t), (Extents{0, 2, 2}));
  EXPECT_EQ(run(reshapeOp({}), {x, t.ints({0, 12})}, t), (Extents{2, 12}));
  // An NC4HW4 input reads an NHWC shape when the table says so.
  Tensor* packed = t.shape({1, 8, 2, 3}, DataFormat_NC4HW4);
  ReshapeParamT nhwc;
  nhwc.dimFormat = DataFormat_NHWC;
  // Read as N, H, W, C, the entries mean height 3, width 2 and 8 channels, which the packed tensor
  // lists as {1, 8, 3, 2}. Without the flag the next call takes the same entries as they stand.
  EXPECT_EQ(run(makeOp(OpType_Reshape, nhwc), {packed, t.ints({1, 3, 2, 8})}, t),
            (Extents{1, 8, 3, 2}));
  EXPECT_EQ(run(reshapeOp({}), {packed, t.ints({1, 3, 2, 8})}, t), (Extents{1, 3, 2, 8}));
  QuantizedReshapeParamT q;
  q.dims = {4, -1};
  EXPECT_EQ(run(makeOp(OpType_QuantizedReshape, q), {x}, t), (Extents{4, 6}));
}

TEST(ReshapeRules, SqueezeUnsqueezeExpandFlatten) {
  TensorSet t;
  SqueezeParamT none;
  SqueezeParamT last;
  // Counted from the end of rank 4 this is axis 2, the second extent of 1; the first one must
  // stay.
  last.dims = {-2};
  EXPECT_EQ(run(makeOp(OpType_Squeeze, none), {t.shape({1, 3, 1, 2})}, t), (Extents{3, 2}));
  EXPECT_EQ(run(makeOp(OpType_Squeeze, last), {t.shape({1, 3, 1, 2})}, t), (Extents{1, 3, 2}));
  // The axes input limits the squeeze to axis 0, where the same empty table without it drops both
  // extents of 1.
  EXPECT_EQ(run(makeOp(OpType_Squeeze, none), {t.shape({1, 3, 1, 2}), t.ints({0})}, t),
            (Extents{3, 1, 2}));
  SqueezeParamT ends;
  // Axes refer to the result, which has rank 1 + 2 = 3, so -1 is position 2, behind the 3.
  ends.dims = {0, -1};
  EXPECT_EQ(run(makeOp(OpType_Unsqueeze, ends), {t.shape({3})}, t), (Extents{1, 3, 1}));
  ExpandDimsParamT expand;
  expand.axis = -1;
  EXPECT_EQ(run(makeOp(OpType_ExpandDims, expand), {t.shape({2, 3})}, t), (Extents{2, 3, 1}));
  expand.axis = -2;  // not counted from the end
  EXPECT_EQ(run(makeOp(OpType_ExpandDims, expand), {t.shape({2, 3})}, t), (Extents{2, 3}));
  // The axis input takes precedence over the -2 still set in the table.
  EXPECT_EQ(run(makeOp(OpType_ExpandDims, expand), {t.shape({2, 3}), t.ints({1})}, t),
            (Extents{2, 1, 3}));
  FlattenParamT flatten;
  // The axes before 2 fold into 2 * 3 = 6 and the rest into 4 * 5 = 20. With -1 the split moves to
  // axis 3, giving 24 and 5.
  flatten.axis = 2;
  EXPECT_EQ(run(makeOp(OpType_Flatten, flatten), {t.shape({2, 3, 4, 5})}, t), (Extents{6, 20}));
  flatten.axis = -1;
  EXPECT_EQ(run(makeOp(OpType_Flatten, flatten), {t.shape({2, 3, 4, 5})}, t), (Extents{24, 5}));
}

TEST(ReshapeRules, PermutationsTilesPacksAndBroadcasts) {
  TensorSet t;
  PermuteParamT permute;
  permute.order = {0, 2, 3, 1};
  EXPECT_EQ(run(makeOp(OpType_Permute, permute), {t.shape({1, 3, 4, 5})}, t),
            (Extents{1, 4, 5, 3}));
  // Result axis i takes input axis order[i]. This order is not its own inverse: applied the wrong
  // way round it would give {3, 4, 2}.
  EXPECT_EQ(run(makeOp(OpType_Transpose), {t.shape({2, 3, 4}), t.ints({2, 0, 1})}, t),
            (Extents{4, 2, 3}));
  EXPECT_EQ(run(makeOp(OpType_Tile), {t.shape({2, 3}), t.ints({3, 2})}, t), (Extents{6, 6}));
  PackParamT pack;
  // Counted in the result's rank of 3, so the number of inputs, 4, becomes the last extent.
  pack.axis = -1;
  Tensor* a = t.shape({2, 3});
  EXPECT_EQ(run(makeOp(OpType_Pack, pack), {a, a, a, a}, t), (Extents{2, 3, 4}));
  // Shapes align at their last axes. The 1 in the target does not shrink the input's 3, the
  // input's 1 grows to 4, and the 2 is added in front.
  EXPECT_EQ(run(makeOp(OpType_BroadcastTo), {t.shape({3, 1}), t.ints({2, 1, 4})}, t),
            (Extents{2, 3, 4}));
  AxisT axis;
  // Axis 1 of rank 3, whose extent of 3 has to equal the number of outputs.
  axis.axis = -2;
  TensorSet u;
  Tensor* outs[3] = {u.out(), u.out(), u.out()};
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Unpack, axis).get(),
                                              {t.shape({4, 3, 5})}, {outs[0], outs[1], outs[2]}));
  for (Tensor* out : outs) EXPECT_EQ(extentsOf(out), (Extents{4, 5}));
}

TEST(ReshapeRules, SlicesAndConcats) {
  TensorSet t;
  Tensor* x = t.shape({2, 9, 3}, DataFormat_NHWC);
  // Splits the middle axis, of extent 9, and returns the length of each piece there, or an empty
  // list on refusal. It also checks that the format and the other two extents carry over to each
  // output.
  const auto slice = [&](bool sizes, std::vector<int> points, int outputs) {
    SliceParamT p;
    p.axis = -2;
    p.points = std::move(points);
    p.pointRule = sizes ? 1 : 0;
    std::vector<Tensor*> outs;
    for (int i = 0; i < outputs; ++i) outs.push_back(t.out());
    std::vector<int> extents;
    if (!SizeComputer::computeOutputSize(makeOp(OpType_Slice, p).get(), {x}, outs)) return extents;
    for (Tensor* o : outs) {
      EXPECT_EQ(formatOf(o), DataFormat_NHWC);
      EXPECT_EQ(o->length(0), 2);
      EXPECT_EQ(o->length(2), 3);
      extents.push_back(o->length(1));
    }
    return extents;
  };
  // Cuts at 2 and 5 leave 2, 5 - 2 = 3 and 9 - 5 = 4, so two points serve three outputs.
  EXPECT_EQ(slice(false, {2, 5}, 3), (Extents{2, 3, 4}));
  EXPECT_EQ(slice(true, {}, 3), (Extents{3, 3, 3}));
  // The -1 takes what the other sizes leave, 9 - 2 - 3 = 4. Two of them, as in the next check,
  // leave the split undecided and are refused.
  EXPECT_EQ(slice(true, {2, -1, 3}, 3), (Extents{2, 4, 3}));
  EXPECT_EQ(slice(true, {-1, -1}, 2), Extents{});

  AxisT axis;
  axis.axis = 1;
  // The name matters here, because the error message compared below quotes it.
  const OpBuffer concat = makeOp(OpType_Concat, axis, "joined");
  EXPECT_EQ(run(concat, {t.shape({2, 3}), t.shape({2, 4})}, t), (Extents{2, 7}));
  // Empty inputs take part in nothing but the sum.
  EXPECT_EQ(run(concat, {t.shape({2, 0}), t.shape({2, 4})}, t), (Extents{2, 4}));
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  bool ok = true;
  // The inputs differ on axis 0, which is not the joined one. The message counts inputs from 0, so
  // its 1 is the second.
  run(concat, {t.shape({2, 3}), t.shape({3, 3})}, t, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.Said("Tavro"),
            "Error for concat size of op [ joined ], the 1 input not match output\n");
}

TEST(ReshapeRules, ConvertTensorMovesTheChannelOfEveryRank) {
  TensorSet t;
  TensorConvertParamT p;
  // Sees p by reference and sets the target format before each call, then checks that the output
  // carries that format.
  const auto convert = [&](Tensor* in, DataFormat dest) {
    p.dest = dest;
    Tensor* out = t.out();
    EXPECT_TRUE(
        SizeComputer::computeOutputSize(makeOp(OpType_ConvertTensor, p).get(), {in}, {out}));
    EXPECT_EQ(formatOf(out), dest);
    return extentsOf(out);
  };
  for (const int batch : {1, 3}) {
    EXPECT_EQ(convert(t.shape({batch, 9, 4, 5}), DataFormat_NHWC), (Extents{batch, 4, 5, 9}));
    // 9 channels are not a multiple of 4, so this also shows that the packed layout reports the
    // true extent and not one rounded up to 12.
    EXPECT_EQ(convert(t.shape({batch, 9, 4, 5}), DataFormat_NC4HW4), (Extents{batch, 9, 4, 5}));
    EXPECT_EQ(convert(t.shape({batch, 4, 5, 9}, DataFormat_NHWC), DataFormat_NC4HW4),
              (Extents{batch, 9, 4, 5}));
    EXPECT_EQ(convert(t.shape({batch, 2, 4, 5, 3}, DataFormat_NHWC), DataFormat_NCHW),
              (Extents{batch, 3, 2, 4, 5}));
    EXPECT_EQ(convert(t.shape({batch, 5, 3}, DataFormat_NHWC), DataFormat_NCHW),
              (Extents{batch, 3, 5}));
    EXPECT_EQ(convert(t.shape({batch, 7}), DataFormat_NHWC), (Extents{batch, 7}));
  }
}

// The indexes a slice visits, walked one step at a time from the start: a negative begin wraps
// around the axis, an end is clamped.
std::vector<int> naiveIndexes(int d, int begin, int end, int stride, bool beginMask, bool endMask) {
  std::vector<int> visited;
  // In C++ % keeps the sign of the dividend, hence the second step: for d 5 and begin -12, -12 % 5
  // is -2, and (-2 + 5) % 5 is 3. A begin that is not negative is left for the clamp.
  const int wrapped = begin < 0 ? ((begin % d) + d) % d : begin;
  if (stride > 0) {
    int b = beginMask ? 0 : wrapped;
    int e = endMask ? d : (end < 0 ? end + d : end);
    b = std::clamp(b, 0, d);
    e = std::clamp(e, 0, d);
    for (int i = b; i < e; i += stride) visited.push_back(i);
  } else {
    int b = beginMask ? d - 1 : wrapped;
    // A masked end is -1 itself and must not go through the wrap, which would turn it into d - 1
    // and leave out the whole axis.
    int e = endMask ? -1 : (end < 0 ? end + d : end);
    // The lower limit is -1 and not 0, because the end is exclusive and a backward walk has to be
    // able to reach index 0.
    b = std::clamp(b, -1, d - 1);
    e = std::clamp(e, -1, d - 1);
    for (int i = b; i > e; i += stride) visited.push_back(i);
  }
  return visited;
}

TEST(StridedSliceResolver, EveryAxisVisitsTheNaiveIndexesAndStaysInside) {
  std::mt19937 random(7);
  // Bounds reach to 12 on both sides of extents of at most 9, so the trials cover wrapped and
  // clamped values as well as ordinary ones.
  std::uniform_int_distribution<int> extent(1, 9), bound(-12, 12), stride(-3, 3), bit(0, 1);
  for (int trial = 0; trial < 4000; ++trial) {
    const int d = extent(random);
    const int b = bound(random), e = bound(random);
    int s = stride(random);
    // A stride of 0 has no walk to compare with, so it is replaced rather than skipped.
    if (s == 0) s = 2;
    const bool bm = bit(random), em = bit(random);
    SCOPED_TRACE(testing::Message() << "d " << d << " begin " << b << " end " << e << " stride "
                                    << s << " masks " << bm << em);
    std::vector<StridedSliceAxis> axes;
    StridedSliceMasks masks;
    masks.begin = bm;
    masks.end = em;
    ASSERT_TRUE(resolveStridedSlice({d}, {b}, {e}, {s}, masks, &axes));
    ASSERT_EQ(axes.size(), 1u);
    const std::vector<int> expected = naiveIndexes(d, b, e, s, bm, em);
    // Fatal on failure, which keeps expected[k] within its vector in the loop below.
    ASSERT_EQ(axes[0].count, static_cast<int>(expected.size()));
    for (int k = 0; k < axes[0].count; ++k) {
      const int index = axes[0].begin + k * axes[0].stride;
      ASSERT_EQ(index, expected[k]);
      ASSERT_TRUE(index >= 0 && index < d);
    }
  }
}

TEST(StridedSliceResolver, MasksEllipsisAndNewAxes) {
  TensorSet t;
  StridedSliceParamT p;
  // Reads p by reference, so the masks set between the calls apply to the next one and have to be
  // cleared again by hand.
  const auto slice = [&](Tensor* x, std::vector<int> b, std::vector<int> e, std::vector<int> s,
                         bool* ok = nullptr) {
    return run(makeOp(OpType_StridedSlice, p), {x, t.ints(b), t.ints(e), t.ints(s)}, t, ok);
  };
  // Bit 0 belongs to entry 0, so its end of 0 is ignored: -3 becomes 7, and 7, 8 and 9 are
  // visited.
  p.endMask = 1;
  EXPECT_EQ(slice(t.shape({10}), {-3}, {0}, {1}), (Extents{3}));
  p.endMask = 0;
  p.shrinkAxisMask = 1;
  // Shrinking removes the only axis and leaves a scalar. No ok is passed, so run() also demands
  // that the call was accepted.
  EXPECT_EQ(slice(t.shape({10}), {-3}, {0}, {1}), Extents{});
  p.shrinkAxisMask = 0;
  // An empty range is empty whatever the stride; a backward walk from the extent starts at the
  // last element.
  EXPECT_EQ(slice(t.shape({10}), {4}, {4}, {2}), (Extents{0}));
  EXPECT_EQ(slice(t.shape({10}), {10}, {0}, {-1}), (Extents{9}));
  p.beginMask = p.endMask = 1;
  // Both bounds are ignored, and the backward walk visits 9, 6, 3 and 0.
  EXPECT_EQ(slice(t.shape({10}), {0}, {0}, {-3}), (Extents{4}));
  p.beginMask = p.endMask = 0;
  // The ellipsis takes the axes the entries leave.
  p.ellipsisMask = 2;
  // Bit 1 makes the second entry the ellipsis, which covers 4 - 2 = 2 axes whole. The last entry
  // therefore applies to axis 3 and visits 1 and 3.
  EXPECT_EQ(slice(t.shape({2, 3, 4, 5}), {1, 0, 1}, {2, 0, 4}, {1, 1, 2}), (Extents{1, 3, 4, 2}));
  p.ellipsisMask = 0;
  p.newAxisMask = 1;
  // Entry 0 inserts an extent of 1 and uses up no input axis, so the second entry cuts the 4 down
  // to 3 - 1 = 2.
  EXPECT_EQ(slice(t.shape({4, 5}), {0, 1}, {0, 3}, {1, 1}), (Extents{1, 2, 5}));
  p.newAxisMask = 0;
  // Sets bits 0 and 1, two ellipses, which would leave open how the axes are shared between them.
  p.ellipsisMask = 3;
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  bool ok = true;
  slice(t.shape({4, 5}), {0}, {1}, {1}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.Said("Tavro"), "only one non-zero bit is allowed in ellipsisMask\n");
}

}  // namespace
}  // namespace Tavro::test
