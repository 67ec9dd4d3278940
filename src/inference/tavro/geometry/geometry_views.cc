/*
 * Builds the tensors, regions and commands from which geometry computers assemble their results.
 * New tensors are owned by the command buffer's extras and handed out as raw pointers, so they
 * must not outlive it unless shared elsewhere. Regions describe how a virtual tensor reads its
 * origin, with offsets and strides counted in elements; setRegions installs them unchecked, and
 * regionsInside can verify them afterwards. The command helpers fill an op object, serialise it
 * and pair it with its tensors.
 */
#include "inference/tavro/geometry/geometry_views.h"

#include <limits>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"

namespace Tavro {
namespace {

// Serialises the op into a fresh builder, from which createCommand makes the command, so callers
// can build their OpT on the stack.
Command commandOf(OpT& op, const std::vector<Tensor*>& inputs, Tensor* output) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  builder.Finish(CreateOp(builder, &op));
  return GeometryComputerUtils::createCommand(builder, inputs, {output});
}

}  // namespace

// Returns null for too many dimensions, a negative extent or a failed creation, and adds nothing
// to the buffer in those cases. Zero extents are accepted.
Tensor* GeometryViews::extra(CommandBuffer& buffer, const std::vector<int>& shape, ElementType type,
                             DataFormat format) {
  if (shape.size() > static_cast<size_t>(kMaxTensorDimensions)) return nullptr;
  for (const int extent : shape) {
    if (extent < 0) return nullptr;
  }
  const Tensor::DimensionType dimensionType =
      format == DataFormat_NHWC ? Tensor::kChannelLast : Tensor::kChannelFirst;
  std::shared_ptr<Tensor> tensor(Tensor::createWithShape(shape, type, dimensionType));
  if (tensor == nullptr) return nullptr;
  TensorUtils::getDescription(tensor.get())->format = format;
  TensorUtils::setLinearLayout(tensor.get());
  buffer.extras.push_back(tensor);
  return tensor.get();
}

// Copies the shape of t but not its type, which the caller chooses. The type is set before the
// linear layout is computed.
Tensor* GeometryViews::extraLike(CommandBuffer& buffer, const Tensor* t, ElementType type,
                                 bool withFormat) {
  auto tensor = std::make_shared<Tensor>(t->dimensions(), Tensor::kChannelFirst);
  TensorUtils::copyShape(t, tensor.get(), withFormat);
  tensor->buffer.type = type;
  TensorUtils::setLinearLayout(tensor.get());
  buffer.extras.push_back(tensor);
  return tensor.get();
}

// A null from extra is passed on without touching the regions, so callers can build several views
// and check them together.
Tensor* GeometryViews::extraView(CommandBuffer& buffer, const std::vector<int>& shape,
                                 ElementType type, DataFormat format, std::vector<Region> regions) {
  Tensor* tensor = extra(buffer, shape, type, format);
  if (tensor != nullptr) setRegions(tensor, std::move(regions));
  return tensor;
}

Region GeometryViews::region(Tensor* origin, int srcOffset, std::array<int, 3> srcStrides,
                             int dstOffset, std::array<int, 3> dstStrides,
                             std::array<int, 3> sizes) {
  Region r;
  r.origin = origin;
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  for (int i = 0; i < 3; ++i) {
    r.src.stride[i] = srcStrides[i];
    r.dst.stride[i] = dstStrides[i];
    r.size[i] = sizes[i];
  }
  return r;
}

// Splits a strided copy of any rank into regions of three axes. The last three dimensions go
// inside each region and every combination of the outer ones gets a region. Sizes {2, 3, 4, 5}
// give two regions of 3x4x5, the second shifted by srcStrides[0] and dstStrides[0].
std::vector<Region> GeometryViews::blockRegions(Tensor* origin, const std::vector<int>& sizes,
                                                const std::vector<int>& srcStrides, int srcOffset,
                                                const std::vector<int>& dstStrides, int dstOffset) {
  const int rank = static_cast<int>(sizes.size());
  const int outer = rank > 3 ? rank - 3 : 0;
  Region inner;
  inner.origin = origin;
  inner.src.offset = srcOffset;
  inner.dst.offset = dstOffset;
  // Below rank 3 the leading slots are left at Region's defaults.
  for (int slot = 2, axis = rank - 1; slot >= 0 && axis >= outer; --slot, --axis) {
    inner.size[slot] = sizes[axis];
    inner.src.stride[slot] = srcStrides[axis];
    inner.dst.stride[slot] = dstStrides[axis];
  }
  int count = 1;
  for (int axis = 0; axis < outer; ++axis) count *= sizes[axis];
  // An outer extent of 0 makes count 0, so the result is empty and the loop below does not divide
  // by that extent.
  std::vector<Region> regions(static_cast<size_t>(std::max(count, 0)), inner);
  for (int i = 0; i < count; ++i) {
    int rest = i;
    for (int axis = outer - 1; axis >= 0; --axis) {
      const int c = rest % sizes[axis];
      rest /= sizes[axis];
      regions[i].src.offset += c * srcStrides[axis];
      regions[i].dst.offset += c * dstStrides[axis];
    }
  }
  return regions;
}

// Returns the tensor's own memory, not a copy, or null when it has no host data, is not int32 or
// holds fewer than count values. Callers can thus read count entries after one null check.
const int32_t* GeometryViews::intValues(const Tensor* tensor, int count) {
  if (tensor->host<int32_t>() == nullptr || tensor->getType() != ElementType::of<int32_t>() ||
      TensorUtils::elementCount(tensor) < count) {
    return nullptr;
  }
  return tensor->host<int32_t>();
}

// Replaces earlier regions and marks the tensor virtual.
void GeometryViews::setRegions(Tensor* tensor, std::vector<Region> regions) {
  TensorDescription* describe = TensorUtils::getDescription(tensor);
  describe->memoryType = MemoryVirtual;
  describe->regions = std::move(regions);
}

// Finds the outputs o for which kernel tap k reads inside the input, at position dilation * k -
// pad + stride * o. With k = 0, pad 1, stride 2, out 3 and in 5, the positions are -1, 1 and 3, so
// first is 1, count is 2 and input is 1. If none fits, the default range is returned.
GeometryViews::TapRange GeometryViews::tapRange(int k, int dilation, int pad, int stride, int out,
                                                int in) {
  TapRange range;
  if (stride < 1 || out < 1) return range;
  const int64_t start = int64_t{dilation} * k - pad;
  // Rounds -start / stride up to the first output whose position is not negative.
  const int64_t first = start >= 0 ? 0 : (stride - 1 - start) / stride;
  int64_t last = out - 1;
  const int64_t end = int64_t{stride} * (out - 1) + start;
  // Drops the trailing outputs that read past the input, rounded up. With start 1, stride 2, out 3
  // and in 5, end is 5, so (5 + 2 - 5) / 2 = 1 output goes and last becomes 1.
  if (end >= in) last -= (end + stride - in) / stride;
  const int64_t input = start + int64_t{stride} * first;
  if (last < first || input >= in) return range;
  range.first = static_cast<int>(first);
  range.count = static_cast<int>(last - first + 1);
  range.input = static_cast<int>(input);
  return range;
}

Command GeometryViews::selectCommand(Tensor* condition, Tensor* whenTrue, Tensor* whenFalse,
                                     Tensor* output) {
  OpT op;
  op.type = OpType_Select;
  return commandOf(op, {condition, whenTrue, whenFalse}, output);
}

Command GeometryViews::castCommand(Tensor* input, Tensor* output, int dataType) {
  OpT op;
  op.type = OpType_Cast;
  CastParamT param;
  param.dstType = static_cast<DataType>(dataType);
  op.main.Set(std::move(param));
  return commandOf(op, {input}, output);
}

Command GeometryViews::eltwiseSumCommand(const std::vector<Tensor*>& inputs, Tensor* output) {
  constexpr int8_t kEltwiseSum = 1;
  OpT op;
  op.type = OpType_Eltwise;
  EltwiseParamT param;
  param.opKind = kEltwiseSum;
  op.main.Set(std::move(param));
  return commandOf(op, inputs, output);
}

// Numbers the tensors with inputs first and outputs after them: two inputs and one output get
// indexes 0, 1 and 2. The view indexes inside body must follow this numbering.
Command GeometryViews::loopCommand(const Op* source, std::unique_ptr<RegionCommandT> body,
                                   int loopCount, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  auto loop = std::make_unique<LoopParamT>();
  const int count = static_cast<int>(inputs.size());
  for (int i = 0; i < count; ++i) loop->inputIndexes.push_back(i);
  for (int i = 0; i < static_cast<int>(outputs.size()); ++i) {
    loop->outputIndexes.push_back(count + i);
  }
  loop->tensorCount = count + static_cast<int>(outputs.size());
  loop->loopCount = loopCount;
  loop->parallel = true;
  loop->commands.push_back(std::move(body));
  OpT op;
  op.type = OpType_While;
  if (source != nullptr && source->name() != nullptr) op.name = source->name()->str();
  op.main.type = OpParameter_LoopParam;
  // The union takes over the released pointer and frees it according to its type, so type and
  // value have to be set as a matching pair.
  op.main.value = loop.release();
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  builder.Finish(CreateOp(builder, &op));
  return GeometryComputerUtils::createCommand(builder, inputs, outputs);
}

std::unique_ptr<StrideViewT> GeometryViews::strideView(int offset, std::vector<int> stride) {
  auto view = std::make_unique<StrideViewT>();
  view->offset = offset;
  view->stride = std::move(stride);
  return view;
}

Command GeometryViews::reduceAxisCommand(int operation, int axis, Tensor* input, Tensor* output) {
  OpT op;
  op.type = OpType_Reduction;
  ReductionParamT param;
  param.operation = static_cast<int8_t>(operation);
  param.dims = {axis};
  // The reduced axis disappears, so the output is expected with one dimension fewer than the
  // input.
  param.keepDims = false;
  op.main.Set(std::move(param));
  return commandOf(op, {input}, output);
}

// Gives the extents in N, C, H, W order whatever the dimension type: channel-last {2, 5, 6, 3}
// becomes {2, 3, 5, 6}. Missing dimensions count as 1 and those after the fourth are ignored, so
// callers that need the full size must compare element counts.
std::array<int, 4> GeometryViews::nchw(const Tensor* tensor) {
  std::array<int, 4> e = {1, 1, 1, 1};
  const int d = tensor->dimensions();
  for (int i = 0; i < 4 && i < d; ++i) e[i] = tensor->length(i);
  if (tensor->getDimensionType() == Tensor::kChannelLast) return {e[0], e[3], e[1], e[2]};
  return e;
}

namespace {

// The lowest and highest element a view reaches over the sizes.
std::pair<int64_t, int64_t> spanOf(const RegionView& view, const int32_t size[3]) {
  int64_t low = view.offset;
  int64_t high = view.offset;
  for (int i = 0; i < 3; ++i) {
    // A stride reaches size - 1 steps, and negative strides extend the low end. Offset 3, stride
    // -1 and size 4 span 0 to 3. The 64-bit product keeps large strides from wrapping.
    const int64_t reach = int64_t{view.stride[i]} * (size[i] - 1);
    if (reach < 0) low += reach;
    if (reach > 0) high += reach;
  }
  return {low, high};
}

}  // namespace

bool GeometryViews::regionsInside(const Tensor* tensor) {
  const int64_t count = TensorUtils::elementCount(tensor);
  for (const Region& r : TensorUtils::getDescription(tensor)->regions) {
    if (r.size[0] < 0 || r.size[1] < 0 || r.size[2] < 0) return false;
    // An empty region touches nothing and may lack an origin. It is skipped before spanOf, where
    // size - 1 would be -1 and turn the reach around.
    if (r.size[0] == 0 || r.size[1] == 0 || r.size[2] == 0) continue;
    if (r.origin == nullptr) return false;
    const auto [srcLow, srcHigh] = spanOf(r.src, r.size);
    const auto [dstLow, dstHigh] = spanOf(r.dst, r.size);
    if (srcLow < 0 || srcHigh >= TensorUtils::elementCount(r.origin) || dstLow < 0 ||
        dstHigh >= count) {
      return false;
    }
  }
  return true;
}

// Tells whether the product of the extents fits an int32. Extents {65536, 32768} fail, because
// 65536 exceeds 2147483647 / 32768 = 65535.
bool GeometryViews::countFits(const std::vector<int64_t>& extents) {
  int64_t product = 1;
  for (const int64_t e : extents) {
    if (e < 0) return false;
    // Dividing the limit tests the product before it is formed. A zero extent skips the division
    // and makes the product 0, yet later extents are still checked for being negative.
    if (e != 0 && product > std::numeric_limits<int32_t>::max() / e) return false;
    product *= e;
  }
  return true;
}

}  // namespace Tavro
