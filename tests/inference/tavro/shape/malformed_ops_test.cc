// Operators a downloaded model may carry with values that would divide by zero, index outside a
// tensor or overflow a rank: every rule refuses them, and none reads or writes out of bounds.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>

#include "inference/tavro/shape/shape_test_support.h"

namespace Tavro::test {
namespace {

// Feeds single operators with bad values to SizeComputer::computeOutputSize and expects a refusal
// with nothing written to stderr. A table of rows drives the first test: a row pairs a name with
// two closures, one building the operator buffer and one making the inputs, plus the number of
// outputs to ask for. The closures run inside the test loop against a fresh TensorSet, so rows
// share no tensors. A second test gives sound values to some of the same operators and expects
// them to be accepted, which shows that the refusals come from the values and not from the way the
// operators are built.
struct Case {
  const char* name;
  std::function<OpBuffer()> op;
  // Takes the loop's TensorSet by reference, so the pointers it returns are used while that set is
  // still in scope.
  std::function<std::vector<Tensor*>(TensorSet&)> inputs;
  // Most rows keep the default. The slice rows with points or sizes, moments and top k set it,
  // while the detection row relies on the 1 for its fault.
  int outputs = 1;
};

// Sets both axes alike and leaves padding at its defaults, for callers to change before they move
// the table into makeOp. A kernel k with dilation d spans d * (k - 1) + 1 pixels. With kernel 3,
// dilation 5 spans 11, and dilation INT32_MAX gives 2^32 - 1, which wraps to -1 in 32 bits.
Convolution2DT convolution(int stride, int dilation, int kernel = 3) {
  Convolution2DT conv;
  // The common table is owned through a pointer that starts out null, so it has to exist before a
  // field in it is set.
  conv.common = std::make_unique<Convolution2DCommonT>();
  conv.common->strideX = conv.common->strideY = stride;
  conv.common->dilateX = conv.common->dilateY = dilation;
  conv.common->kernelX = conv.common->kernelY = kernel;
  conv.common->outputCount = 4;
  return conv;
}

// Turns a setter into a deferred builder. Each call starts from a new T, so nothing set by an
// earlier call remains, and an empty setter yields a table that holds only its defaults. T has to
// be named by the caller, because it cannot be deduced from a lambda through std::function.
template <typename T>
std::function<OpBuffer()> with(OpType type, std::function<void(T&)> set) {
  // Captured by value, because the closure is called long after the arguments of with() are gone.
  return [type, set] {
    T param;
    set(param);
    return makeOp(type, std::move(param));
  };
}
// Attaches no parameter table at all, unlike with() and an empty setter. Rows use it for operators
// that must cope with a missing table, and for those whose values arrive as input tensors.
std::function<OpBuffer()> bare(OpType type) {
  return [type] { return makeOp(type); };
}

// Returned by value and run later, so no closure may refer to a local of this function: the input
// makers below capture nothing or copy what they need.
std::vector<Case> malformedCases() {
  // The window rows measure against the 8 pixels of each side: a span of 8 still fits and a span
  // of 9 does not.
  const auto image = [](TensorSet& t) { return std::vector<Tensor*>{t.shape({1, 3, 8, 8})}; };
  const auto nhwc = [](TensorSet& t) {
    return std::vector<Tensor*>{t.shape({1, 8, 8, 3}, DataFormat_NHWC)};
  };
  // Rank 3 with 24 elements. Valid axes run from 0 to 2, or from -3 to -1 when counted from the
  // end, so the rows with axis 3 sit one past the end and axis -4 becomes -4 + 3 = -1, one before
  // the start.
  const auto cube = [](TensorSet& t) { return std::vector<Tensor*>{t.shape({2, 3, 4})}; };
  const auto cubeAnd = [](std::vector<int> values) {
    // The values are copied into the closure, since the vector passed to cubeAnd no longer exists
    // when the test asks for the inputs.
    return [values](TensorSet& t) {
      return std::vector<Tensor*>{t.shape({2, 3, 4}), t.ints(values)};
    };
  };
  // For the windows of 9 pixels over 8 the shortfall is 8 - 9 = -1. At stride 2 C++ truncates -1 /
  // 2 to 0, and the usual + 1 then gives one output that would read past the input. The shortfall
  // has to be checked before the division.
  return {
      {"convolution stride 0", [] { return makeOp(OpType_Convolution, convolution(0, 1)); }, image},
      {"convolution dilation 0", [] { return makeOp(OpType_Convolution, convolution(1, 0)); },
       image},
      {"convolution larger than its input",
       [] { return makeOp(OpType_Convolution, convolution(1, 5)); }, image},
      // A window one pixel past the input, whose shortfall a division would round to no output
      // (stride 1) or to one (stride 2), by each way a model gives its padding.
      {"convolution window one past its input",
       [] { return makeOp(OpType_Convolution, convolution(1, 1, 9)); }, image},
      {"convolution window past its input at stride 2",
       [] { return makeOp(OpType_Convolution, convolution(2, 1, 9)); }, image},
      {"depthwise window past its input at stride 2",
       [] { return makeOp(OpType_ConvolutionDepthwise, convolution(2, 1, 9)); }, image},
      {"convolution window past its input without padding",
       [] {
         Convolution2DT conv = convolution(2, 1, 9);
         // In this mode nothing is added to the 8 pixels, so a window of 9 must be refused here as
         // well as with the default mode.
         conv.common->padMode = 1;
         return makeOp(OpType_Convolution, std::move(conv));
       },
       image},
      {"convolution window past its padded input",
       [] {
         Convolution2DT conv = convolution(2, 1, 11);
         // One axis gains 1 + 1 and the other 1 + 0, which makes 10 and 9 pixels. The window of 11
         // fits neither, while the sound twin below fits a window of 10 into 10.
         conv.common->pads = {1, 1, 1, 0};
         return makeOp(OpType_Convolution, std::move(conv));
       },
       image},
      {"convolution pads that overflow a dimension",
       [] {
         Convolution2DT conv = convolution(1, 1);
         // Adding INT32_MAX to an extent of 8 already leaves the 32-bit range, and signed overflow
         // is undefined, so the sum cannot be made in an int and checked afterwards.
         conv.common->pads = {0, INT32_MAX, 0, 1 << 25};
         return makeOp(OpType_Convolution, std::move(conv));
       },
       image},
      {"convolution padding that overflows a dimension",
       [] {
         Convolution2DT conv = convolution(1, 1);
         // Padding both sides adds 2 * INT32_MAX = 2^32 - 2, which wraps to -2 in 32 bits. The
         // extent would come out as a plausible 6, so a test for negative extents alone would not
         // notice.
         conv.common->padX = conv.common->padY = INT32_MAX;
         return makeOp(OpType_Convolution, std::move(conv));
       },
       image},
      {"convolution output past 32 bits",
       [] {
         Convolution2DT conv = convolution(1, 1);
         // Each side grows to 8 + 2^25 and a 3-wide window leaves 2^25 + 6 places, which an int
         // still holds. Only the product of height, width and channels passes 32 bits, so checking
         // the extents one by one is not enough.
         conv.common->pads = {1 << 24, 1 << 24, 1 << 24, 1 << 24};
         return makeOp(OpType_Convolution, std::move(conv));
       },
       image},
      {"convolution dilation that overflows its window",
       [] { return makeOp(OpType_Convolution, convolution(1, INT32_MAX)); }, image},
      {"depthwise without a table", bare(OpType_ConvolutionDepthwise), image},
      {"deconvolution stride 0", [] { return makeOp(OpType_Deconvolution, convolution(0, 1)); },
       image},
      {"deconvolution dilation 0", [] { return makeOp(OpType_Deconvolution, convolution(2, 0)); },
       image},
      {"deconvolution window 0", [] { return makeOp(OpType_Deconvolution, convolution(2, 1, 0)); },
       image},
      {"depthwise deconvolution stride 0",
       [] { return makeOp(OpType_DeconvolutionDepthwise, convolution(0, 1)); }, image},
      {"deconvolution shape input without memory",
       [] {
         Convolution2DT conv = convolution(2, 1);
         // With this flag the output's extents come from the second input, so its values are
         // needed while the shape is being computed.
         conv.common->hasOutputShape = true;
         return makeOp(OpType_Deconvolution, std::move(conv));
       },
       [](TensorSet& t) {
         // The second tensor has the right length and type, four int32 entries, but no memory
         // behind it to read them from.
         return std::vector<Tensor*>{t.shape({1, 3, 8, 8}),
                                     t.shape({4}, DataFormat_NCHW, ElementType::of<int32_t>())};
       }},
      {"pooling stride 0", with<PoolT>(OpType_Pooling, [](PoolT& p) { p.kernelX = p.kernelY = 2; }),
       image},
      {"pooling pads that overflow a dimension",
       with<PoolT>(OpType_Pooling,
                   [](PoolT& p) {
                     // Kernel and stride of 1 are sound, which leaves the pads as the only reason
                     // to refuse.
                     p.kernelX = p.kernelY = p.strideX = p.strideY = 1;
                     p.pads = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
                   }),
       image},
      {"pooling padding that overflows a dimension",
       with<PoolT>(OpType_Pooling,
                   [](PoolT& p) {
                     p.kernelX = p.kernelY = p.strideX = p.strideY = 1;
                     // The same overflow as in the row above, reached through the symmetric fields
                     // instead of the list.
                     p.padX = p.padY = INT32_MAX;
                   }),
       image},
      {"pool int8 without a table", bare(OpType_PoolInt8), image},
      {"3-D pooling stride 0",
       with<Pool3DT>(OpType_Pooling3D,
                     [](Pool3DT& p) {
                       p.kernels = {1, 1, 1};
                       // Only the middle stride is 0, so looking at the first entry alone would
                       // let it through.
                       p.strides = {1, 0, 1};
                       p.pads = {0, 0, 0};
                     }),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({1, 3, 4, 4, 4})};
       }},
      {"3-D pooling with short lists",
       with<Pool3DT>(OpType_Pooling3D, [](Pool3DT& p) { p.kernels = {1}; }),
       [](TensorSet& t) {
         // The input has three spatial axes, but the operator lists one kernel extent, so reading
         // an entry per axis would run off the list.
         return std::vector<Tensor*>{t.shape({1, 3, 4, 4, 4})};
       }},
      {"3-D convolution with short lists",
       with<Convolution3DT>(OpType_Convolution3D,
                            [](Convolution3DT& p) {
                              p.common = std::make_unique<Convolution3DCommonT>();
                              // Two strides for three spatial axes, and the other lists are not
                              // filled in, so list lengths have to be checked before any entry is
                              // used.
                              p.common->strides = {1, 1};
                            }),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({1, 3, 4, 4, 4})};
       }},
      {"quantized max pool stride 0",
       with<QuantizedMaxPoolT>(OpType_QuantizedMaxPool,
                               [](QuantizedMaxPoolT& p) { p.padRule = 2; }),
       nhwc},
      {"quantized average pool stride 0",
       with<QuantizedAvgPoolT>(OpType_QuantizedAvgPool,
                               [](QuantizedAvgPoolT& p) { p.padRule = 1; }),
       nhwc},
      {"depth to space block 0", with<DepthSpaceParamT>(OpType_DepthToSpace, [](auto&) {}), image},
      {"space to depth block 0", with<DepthSpaceParamT>(OpType_SpaceToDepth, [](auto&) {}), image},
      {"space to batch block 0", bare(OpType_SpaceToBatchND),
       [](TensorSet& t) {
         // The first block size is sound and the paddings are zero, so the refusal must come from
         // the second entry, by which an extent would be divided.
         return std::vector<Tensor*>{t.shape({1, 4, 4, 3}, DataFormat_NHWC), t.ints({2, 0}),
                                     t.ints({0, 0, 0, 0})};
       }},
      {"batch to space with too few crops", bare(OpType_BatchToSpaceND),
       [](TensorSet& t) {
         // Two block sizes need two pairs of crops, four values, and only one pair is given. The
         // batch of 4 divides evenly by 2 * 2, so nothing else is wrong.
         return std::vector<Tensor*>{t.shape({4, 2, 2, 3}, DataFormat_NHWC), t.ints({2, 2}),
                                     t.ints({0, 0})};
       }},
      {"range delta 0", bare(OpType_Range),
       [](TensorSet& t) {
         // The element count is (5 - 0) / 0, and an integer division by zero would end the whole
         // test program.
         return std::vector<Tensor*>{t.ints({0}), t.ints({5}), t.ints({0})};
       }},
      {"float range delta 0", bare(OpType_Range),
       [](TensorSet& t) {
         // In floats the same division gives infinity instead of stopping the program; the harm
         // would come from converting that infinity to an integer count.
         return std::vector<Tensor*>{t.floats({0}), t.floats({5}), t.floats({0})};
       }},
      {"range of more elements than a tensor holds", bare(OpType_Range),
       [](TensorSet& t) {
         // The count would be 1e30 / 1e-30 = 1e60, infinite as a float and far beyond an int. The
         // delta is not zero, so a zero check does not cover this row.
         return std::vector<Tensor*>{t.floats({0}), t.floats({1e30f}), t.floats({1e-30f})};
       }},
      {"reshape to rank 7",
       with<ReshapeParamT>(OpType_Reshape,
                           [](ReshapeParamT& p) { p.dims = {1, 1, 1, 2, 3, 4, 1}; }),
       cube},
      {"reshape to 9 entries", bare(OpType_Reshape), cubeAnd({1, 1, 1, 1, 1, 1, 2, 3, 4})},
      {"reshape shape input without memory", bare(OpType_Reshape),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({2, 3, 4}),
                                     t.shape({2}, DataFormat_NCHW, ElementType::of<int32_t>())};
       }},
      {"reshape shape of floats", bare(OpType_Reshape),
       [](TensorSet& t) {
         // 6 * 4 matches the 24 elements of the input, so the element type of the shape is all
         // that is wrong.
         return std::vector<Tensor*>{t.shape({2, 3, 4}), t.floats({6, 4})};
       }},
      {"reshape zero past the input's rank",
       with<ReshapeParamT>(OpType_Reshape,
                           [](ReshapeParamT& p) {
                             // A 0 copies the input's extent at the same position, and a rank 3
                             // input has nothing at position 3. The other entries already multiply
                             // to 24.
                             p.dims = {24, 1, 1, 0};
                           }),
       cube},
      {"squeeze axis 3 of rank 3",
       with<SqueezeParamT>(OpType_Squeeze, [](SqueezeParamT& p) { p.dims = {3}; }), cube},
      {"unsqueeze to rank 7",
       with<SqueezeParamT>(OpType_Unsqueeze,
                           [](SqueezeParamT& p) {
                             // Three axes plus four new ones make rank 7. Each entry would be a
                             // valid position in such a result, so the rank has to be checked on
                             // its own.
                             p.dims = {0, 1, 2, 3};
                           }),
       cube},
      {"expand dims past the rank",
       with<ExpandDimsParamT>(OpType_ExpandDims, [](ExpandDimsParamT& p) { p.axis = 5; }), cube},
      {"flatten without a table", bare(OpType_Flatten), cube},
      {"permute entry 3 of rank 3",
       with<PermuteParamT>(OpType_Permute,
                           [](PermuteParamT& p) {
                             // The list has the right length, so only a check of the entries
                             // themselves finds that 3 is not an axis.
                             p.order = {0, 3, 1};
                           }),
       cube},
      {"transpose entry -1", bare(OpType_Transpose), cubeAnd({0, -1, 1})},
      {"transpose of another length", bare(OpType_Transpose), cubeAnd({0, 1})},
      {"tile with too few multiples", bare(OpType_Tile), cubeAnd({2})},
      {"pack axis 9", with<PackParamT>(OpType_Pack, [](PackParamT& p) { p.axis = 9; }), cube},
      {"unpack axis 3", with<AxisT>(OpType_Unpack, [](AxisT& p) { p.axis = 3; }), cube},
      {"concat axis 3", with<AxisT>(OpType_Concat, [](AxisT& p) { p.axis = 3; }), cube},
      {"concat of empty inputs", with<AxisT>(OpType_Concat, [](AxisT&) {}),
       [](TensorSet& t) {
         // Empty inputs add nothing but their length to a join, so with both empty there is no
         // input left to supply the remaining extents.
         return std::vector<Tensor*>{t.shape({0, 3}), t.shape({0, 3})};
       }},
      {"slice axis 3", with<SliceParamT>(OpType_Slice, [](SliceParamT& p) { p.axis = 3; }), cube},
      {"slice points out of order",
       with<SliceParamT>(OpType_Slice,
                         [](SliceParamT& p) {
                           p.axis = 2;
                           // Cuts at 3 and then 1 on an axis of 4 give pieces of 3, 1 - 3 = -2 and
                           // 4 - 1 = 3. They add up to 4 again, so comparing the sum with the
                           // extent would not reveal the negative piece.
                           p.points = {3, 1};
                         }),
       cube, 3},
      {"slice sizes past the extent",
       with<SliceParamT>(OpType_Slice,
                         [](SliceParamT& p) {
                           p.axis = 2;
                           p.pointRule = 1;
                           // Under this rule the points are sizes, and 3 + 3 = 6 exceeds the 4
                           // elements of axis 2.
                           p.points = {3, 3};
                         }),
       cube, 2},
      {"strided slice stride 0", with<StridedSliceParamT>(OpType_StridedSlice, [](auto&) {}),
       [](TensorSet& t) {
         // A walk from 0 to 5 in steps of 0 never ends, and its length would be a division by
         // zero.
         return std::vector<Tensor*>{t.shape({10}), t.ints({0}), t.ints({5}), t.ints({0})};
       }},
      {"strided slice of more entries than values",
       with<StridedSliceParamT>(OpType_StridedSlice, [](auto&) {}),
       [](TensorSet& t) {
         // Begin and stride have two entries and end has one, so a loop over the entries of begin
         // would read past the end list.
         return std::vector<Tensor*>{t.shape({10, 4}), t.ints({0, 0}), t.ints({5}), t.ints({1, 1})};
       }},
      {"strided slice of more entries than axes",
       with<StridedSliceParamT>(OpType_StridedSlice, [](auto&) {}),
       [](TensorSet& t) {
         // The three lists agree with each other here; it is the input that has a single axis for
         // their two entries.
         return std::vector<Tensor*>{t.shape({10}), t.ints({0, 0}), t.ints({5, 5}), t.ints({1, 1})};
       }},
      {"strided slice of rank 0", with<StridedSliceParamT>(OpType_StridedSlice, [](auto&) {}),
       [](TensorSet& t) {
         // Empty extents make a scalar, so the one entry has no axis to act on although the three
         // lists agree.
         return std::vector<Tensor*>{t.shape({}), t.ints({0}), t.ints({1}), t.ints({1})};
       }},
      {"gather axis 3", bare(OpType_GatherV2),
       [](TensorSet& t) {
         // The axis arrives as the third input. The sound twin passes 2, the last axis, with the
         // same tensors otherwise.
         return std::vector<Tensor*>{t.shape({2, 3, 4}), t.ints({0, 1}), t.ints({3})};
       }},
      {"gather with float indices", bare(OpType_Gather),
       [](TensorSet& t) {
         // The value 0 would be a valid index, so the refusal has to rest on the element type.
         return std::vector<Tensor*>{t.shape({2, 3}), t.floats({0})};
       }},
      {"gather nd deeper than the params", bare(OpType_GatherND),
       [](TensorSet& t) {
         // The last extent of the indices, 4, is the number of params axes that each index tuple
         // names, and the params have only three.
         return std::vector<Tensor*>{t.shape({4, 5, 6}),
                                     t.shape({7, 4}, DataFormat_NCHW, ElementType::of<int32_t>())};
       }},
      {"argmax axis 3 of rank 3", with<ArgMaxT>(OpType_ArgMax, [](ArgMaxT& p) { p.axis = 3; }),
       cube},
      {"argmin axis 9 of a packed image",
       with<ArgMaxT>(OpType_ArgMin, [](ArgMaxT& p) { p.axis = 9; }),
       [](TensorSet& t) {
         // Repeats the axis check on the packed layout, so a separate path for that layout cannot
         // skip it.
         return std::vector<Tensor*>{t.shape({1, 4, 2, 2}, DataFormat_NC4HW4)};
       }},
      {"reduction axis 3 of rank 3",
       with<ReductionParamT>(OpType_Reduction,
                             [](ReductionParamT& p) {
                               // The first entry is sound, so the check must not stop after it.
                               p.dims = {0, 3};
                             }),
       cube},
      {"reduction axis input without memory", bare(OpType_Reduction),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({2, 3, 4}),
                                     t.shape({1}, DataFormat_NCHW, ElementType::of<int32_t>())};
       }},
      {"moments axis 4 of rank 3",
       with<MomentsParamT>(OpType_Moments, [](MomentsParamT& p) { p.dims = {4}; }), cube, 2},
      {"reduce join axis -4", with<ReduceJoinT>(OpType_ReduceJoin, [](auto&) {}), cubeAnd({-4})},
      {"cosine similarity axis 3", bare(OpType_CosineSimilarity),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({2, 3, 4}), t.shape({2, 3, 4}), t.ints({3})};
       }},
      {"one hot axis 9", with<OneHotParamT>(OpType_OneHot, [](OneHotParamT& p) { p.axis = 9; }),
       [](TensorSet& t) {
         // Indices of rank 1 give a result of rank 2, which has no position 9 for the new axis.
         return std::vector<Tensor*>{t.ints({0, 1}), t.ints({4}), t.floats({1})};
       }},
      {"one hot depth -1", with<OneHotParamT>(OpType_OneHot, [](auto&) {}),
       [](TensorSet& t) {
         // The depth becomes an extent of the result, so a negative one has to be refused before
         // the extents are multiplied.
         return std::vector<Tensor*>{t.ints({0, 1}), t.ints({-1}), t.floats({1})};
       }},
      {"padding of three values", bare(OpType_Padding),
       [](TensorSet& t) {
         // Two axes need a before and an after value each, four in all. A loop over the axes would
         // read a fourth value that is not there.
         return std::vector<Tensor*>{t.shape({2, 3}), t.ints({1, 1, 0})};
       }},
      {"slice tf past the extent", bare(OpType_SliceTf),
       [](TensorSet& t) {
         // Axis 0 is sound, since size -1 takes the rest from 1 on. On axis 1 begin 4 plus size 2
         // reaches 6, past the extent of 5.
         return std::vector<Tensor*>{t.shape({4, 5}), t.ints({1, 4}), t.ints({-1, 2})};
       }},
      {"scatter nd of a shape other than the updates'", bare(OpType_ScatterNd),
       [](TensorSet& t) {
         // Four indices into a shape of {8} call for four single updates, but the updates are rows
         // of 5.
         return std::vector<Tensor*>{t.ints({4, 1}, {0, 1, 2, 3}), t.shape({4, 5}), t.ints({8})};
       }},
      {"segment ids shorter than the rows", bare(OpType_Segment),
       [](TensorSet& t) {
         // Five rows need five ids, and reading one per row would go two past the end.
         return std::vector<Tensor*>{t.shape({5, 4}), t.ints({0, 0, 1})};
       }},
      {"fill of a negative extent", bare(OpType_Fill),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.ints({2, -3}), t.floats({1})};
       }},
      {"random uniform of rank 7", with<RandomUniformT>(OpType_RandomUniform, [](auto&) {}),
       [](TensorSet& t) {
         // Seven extents of 1 describe a single element, so the size is harmless and the rank
         // alone is refused.
         return std::vector<Tensor*>{t.ints({1, 1, 1, 1, 1, 1, 1})};
       }},
      {"set difference without memory", bare(OpType_SetDiff1D),
       [](TensorSet& t) {
         // The length of the result depends on the values and not just on the extents, so the rule
         // has to read an input that has no memory.
         return std::vector<Tensor*>{t.shape({4}, DataFormat_NCHW, ElementType::of<int32_t>()),
                                     t.ints({1})};
       }},
      {"unique of floats", bare(OpType_Unique),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.floats({1, 2})};
       }},
      {"interp size of three entries", with<InterpT>(OpType_Interp, [](auto&) {}),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({1, 10, 10, 3}, DataFormat_NHWC), t.ints({5, 7, 1})};
       }},
      {"interp to nothing", with<InterpT>(OpType_Interp, [](auto&) {}), image},
      {"binary op of float and int", with<BinaryOpT>(OpType_BinaryOp, [](auto&) {}),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.floats({1}), t.ints({1})};
       }},
      {"broadcast of rank 7", bare(OpType_BroadcastTo), cubeAnd({1, 1, 1, 1, 2, 3, 4})},
      {"matrix product of rank 1", bare(OpType_MatMul),
       [](TensorSet& t) {
         // 3 against 3 x 4 would multiply if the vector were taken as a row, so the rank has to be
         // checked apart from the matching extents.
         return std::vector<Tensor*>{t.shape({3}), t.shape({3, 4})};
       }},
      {"top k larger than the axis", bare(OpType_TopKV2),
       [](TensorSet& t) {
         return std::vector<Tensor*>{t.shape({2, 4}), t.ints({5})};
       },
       2},
      {"detection post-processing with one output",
       with<DetectionPostProcessParamT>(OpType_DetectionPostProcess, [](auto&) {}),
       [](TensorSet& t) {
         // The tensors agree on 4 boxes and anchors; what is wrong is the single output that the
         // row's default count provides.
         return std::vector<Tensor*>{t.shape({1, 4, 4}), t.shape({1, 4, 2}), t.shape({4, 4})};
       }},
      {"plugin without a kernel", with<PluginT>(OpType_Plugin, [](auto&) {}), cube},
  };
}

// A row passes only if the rule returns false and prints nothing on stderr. Failures are
// non-fatal, so one bad row does not hide the rows after it.
TEST(MalformedOperators, EveryRuleRefusesThem) {
  for (const Case& c : malformedCases()) {
    // Both checks below report the same lines for every row, so the name is what identifies the
    // failing one.
    SCOPED_TRACE(c.name);
    TensorSet t;
    // Kept in a local because computeOutputSize gets the raw pointer, which must stay valid
    // through the call.
    const OpBuffer op = c.op();
    const std::vector<Tensor*> inputs = c.inputs(t);
    std::vector<Tensor*> outputs;
    for (int i = 0; i < c.outputs; ++i) outputs.push_back(t.out());
    // GoogleTest allows one stderr capture at a time. It has to be closed by GetCapturedStderr in
    // the same pass, so nothing that can leave the loop body may be put between the two.
    testing::internal::CaptureStderr();
    const bool accepted = SizeComputer::computeOutputSize(op.get(), inputs, outputs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(accepted);
  }
}

// The same operators with sound values are accepted, so each case above fails for its fault.
TEST(MalformedOperators, TheirSoundTwinsPass) {
  TensorSet t;
  // Shared by all the calls below, so the extents read after a call are valid only until the next
  // one.
  Tensor* out = t.out();
  // The temporary buffer lives until the end of the full expression, so the pointer from get()
  // outlasts the call.
  EXPECT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, convolution(1, 1)).get(),
                                              {t.shape({1, 3, 8, 8})}, {out}));
  // A window as wide as the (padded) input has one place in it.
  for (const int padMode : {0, 1}) {
    // (8 - 8) / 2 + 1 = 1, the widest window that fits; the table refuses 9 at the same stride. It
    // is built inside the loop because makeOp takes it by move.
    Convolution2DT whole = convolution(2, 1, 8);
    whole.common->padMode = padMode;
    // Fatal on failure, since the extents checked next would otherwise be left over from an
    // earlier call.
    ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, std::move(whole)).get(),
                                                {t.shape({1, 3, 8, 8})}, {out}));
    EXPECT_EQ(out->height(), 1);
    EXPECT_EQ(out->width(), 1);
  }
  Convolution2DT padded = convolution(2, 1, 10);
  // 8 + 1 + 1 = 10 on both axes, exactly the window, so (10 - 10) / 2 + 1 = 1.
  padded.common->pads = {1, 1, 1, 1};
  ASSERT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Convolution, std::move(padded)).get(),
                                              {t.shape({1, 3, 8, 8})}, {out}));
  EXPECT_EQ(out->height(), 1);
  EXPECT_EQ(out->width(), 1);
  // A deconvolution runs the window formula backwards: (8 - 1) * 2 + 2 = 16.
  ASSERT_TRUE(SizeComputer::computeOutputSize(
      makeOp(OpType_Deconvolution, convolution(2, 1, 2)).get(), {t.shape({1, 3, 8, 8})}, {out}));
  EXPECT_EQ(out->height(), 16);
  EXPECT_EQ(out->width(), 16);
  EXPECT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Transpose).get(),
                                              {t.shape({2, 3, 4}), t.ints({0, 2, 1})}, {out}));
  EXPECT_TRUE(SizeComputer::computeOutputSize(makeOp(OpType_Range).get(),
                                              {t.ints({0}), t.ints({5}), t.ints({1})}, {out}));
  StridedSliceParamT slice;
  EXPECT_TRUE(SizeComputer::computeOutputSize(
      makeOp(OpType_StridedSlice, slice).get(),
      {t.shape({10}), t.ints({0}), t.ints({5}), t.ints({1})}, {out}));
  EXPECT_TRUE(SizeComputer::computeOutputSize(
      makeOp(OpType_GatherV2).get(), {t.shape({2, 3, 4}), t.ints({0, 1}), t.ints({2})}, {out}));
  // Rank 6 with 24 elements is accepted, one below the rank 7 that the table refuses.
  EXPECT_TRUE(SizeComputer::computeOutputSize(
      makeOp(OpType_Reshape).get(), {t.shape({2, 3, 4}), t.ints({1, 1, 2, 3, 4, 1})}, {out}));
}

}  // namespace
}  // namespace Tavro::test
