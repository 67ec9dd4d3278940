#pragma once

// Small builders shared by the geometry computers that turn window operators, block moves and
// array operators into region views: intermediate tensors kept alive by the command buffer,
// strided regions, the valid output range of one kernel tap, and operators built at run time
// (casts, element-wise sums, reductions along axis 0). Decomposition's thread; no state.

#include <array>
#include <memory>
#include <vector>

#include "inference/tavro/core/command.h"
#include "inference/tavro/core/region.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

class GeometryViews {
 public:
  // Operation codes of the primitive operators that decompositions emit.
  static constexpr int kBinaryAdd = 0;
  static constexpr int kBinarySubtract = 1;
  static constexpr int kBinaryMultiply = 2;
  static constexpr int kBinaryPower = 6;
  static constexpr int kBinaryDivide = 7;
  static constexpr int kBinaryGreater = 10;
  static constexpr int kBinaryGreaterEqual = 11;
  static constexpr int kBinaryMinimum = 8;
  static constexpr int kBinaryMaximum = 9;
  static constexpr int kUnaryAbs = 0;
  static constexpr int kUnaryNegative = 1;
  static constexpr int kUnarySquare = 4;
  static constexpr int kUnarySqrt = 5;
  static constexpr int kUnaryRsqrt = 6;
  static constexpr int kUnaryExp = 7;
  static constexpr int kUnaryTanh = 29;
  static constexpr int kUnarySigmoid = 30;
  static constexpr int kUnaryHardSwish = 31;
  static constexpr int kUnaryGeluTanh = 32;
  static constexpr int kUnaryGeluErf = 33;
  static constexpr int kReduceSum = 0;
  static constexpr int kReduceMean = 3;
  static constexpr int kReduceMax = 4;
  static constexpr int kReduceProd = 6;
  static constexpr int kPoolMax = 0;
  static constexpr int kPoolAverage = 1;
  static constexpr int kPadExplicit = 0;
  static constexpr int kPadValid = 1;
  static constexpr int kPadSame = 2;
  static constexpr int kCountExcludePadding = 2;

  // A new tensor of these extents, type and format, without memory, kept by the buffer's extras.
  // Null for a rank above the tensor limit or a negative extent.
  static Tensor* extra(CommandBuffer& buffer, const std::vector<int>& shape, ElementType type,
                       DataFormat format = DataFormat_NCHW);
  // A new tensor with t's rank and extents (and its format when asked), of the given type.
  static Tensor* extraLike(CommandBuffer& buffer, const Tensor* t, ElementType type,
                           bool withFormat = true);
  // The same, made virtual with these regions.
  static Tensor* extraView(CommandBuffer& buffer, const std::vector<int>& shape, ElementType type,
                           DataFormat format, std::vector<Region> regions);

  // A region of origin from (srcOffset, srcStrides) to (dstOffset, dstStrides) over sizes.
  static Region region(Tensor* origin, int srcOffset, std::array<int, 3> srcStrides, int dstOffset,
                       std::array<int, 3> dstStrides, std::array<int, 3> sizes);
  // The regions that copy a block of `sizes` (any rank up to the tensor limit) from origin: the
  // last three axes form each region, the axes before them one region per combination in
  // row-major order. Strides and base offsets count elements on each side.
  static std::vector<Region> blockRegions(Tensor* origin, const std::vector<int>& sizes,
                                          const std::vector<int>& srcStrides, int srcOffset,
                                          const std::vector<int>& dstStrides, int dstOffset);
  // The first `count` int32 values of a tensor with host memory, or null.
  static const int32_t* intValues(const Tensor* tensor, int count);
  // Makes tensor virtual with exactly these regions.
  static void setRegions(Tensor* tensor, std::vector<Region> regions);

  // The output positions along one axis whose input position stride·o + dilation·k − pad lies
  // inside [0, in): the first one, how many, and the input position of the first. count is 0
  // when none does.
  struct TapRange {
    int first = 0;
    int count = 0;
    int input = 0;
  };
  static TapRange tapRange(int k, int dilation, int pad, int stride, int out, int in);

  // An element-wise Select of whenTrue where condition holds, else whenFalse.
  static Command selectCommand(Tensor* condition, Tensor* whenTrue, Tensor* whenFalse,
                               Tensor* output);
  // A Cast to the model data type (1 float32, 3 int32).
  static Command castCommand(Tensor* input, Tensor* output, int dataType);
  // An element-wise sum of every input.
  static Command eltwiseSumCommand(const std::vector<Tensor*>& inputs, Tensor* output);
  // A While operator (named after `source`) running `body` loopCount times over a tensor table
  // of the inputs, then the outputs, in order; parallel iterations.
  static Command loopCommand(const Op* source, std::unique_ptr<RegionCommandT> body, int loopCount,
                             const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs);
  // A region-command view of this offset and three strides.
  static std::unique_ptr<StrideViewT> strideView(int offset, std::vector<int> stride);
  // A reduction over axis `axis` only, without keeping it.
  static Command reduceAxisCommand(int operation, int axis, Tensor* input, Tensor* output);

  // The extents of a four-dimensional tensor by its dimension type: batch, channel, height,
  // width (NHWC-style tensors keep channel last).
  static std::array<int, 4> nchw(const Tensor* tensor);
  // Whether every region of a virtual tensor reads inside its origin and writes inside the
  // tensor.
  static bool regionsInside(const Tensor* tensor);
  // Whether the product of the extents fits in an int32 element count.
  static bool countFits(const std::vector<int64_t>& extents);
};

}  // namespace Tavro
