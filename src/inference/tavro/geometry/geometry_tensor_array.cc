// The tensor-array operators as region copies between flow tensors, value tensors and a zero
// constant: no command reaches a backend, and all array bookkeeping is fixed at resize. Index
// values are model input: a region that would leave its tensors fails the operator.

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/geometry_views.h"
#include "inference/tavro/shape/tensor_array.h"

namespace Tavro {
namespace {

using Range = std::pair<int64_t, int64_t>;

// A copy of `count` consecutive elements; counts beyond an int32 never pass the bounds check.
Region linear(Tensor* origin, int64_t srcOffset, int64_t count, int64_t dstOffset,
              bool repeat = false) {
  Region r;
  r.origin = origin;
  r.src.offset = static_cast<int32_t>(srcOffset);
  r.dst.offset = static_cast<int32_t>(dstOffset);
  // Only the first of the three axes is set; the other two keep Region's defaults.
  r.size[0] = static_cast<int32_t>(count);
  // Stride 0 makes every written element read the same source element, which spreads a scalar over
  // the whole range.
  if (repeat) r.src.stride[0] = 0;
  return r;
}

// A scalar zero of the element type, kept until the context's next clear.
Tensor* zeroConstant(const Op* op, ElementType type, GeometryComputer::Context& context) {
  std::shared_ptr<Tensor> zero = context.makeConstTensor(op, {}, type, Tensor::kChannelLast);
  if (zero == nullptr) return nullptr;
  // The fill works on bytes, so one path serves every element type whose zero is all zero bits.
  std::fill(zero->host<uint8_t>(), zero->host<uint8_t>() + zero->size(), 0);
  return zero.get();
}

// Elements not written come from the input flow when its first shape is known, else zeros.
bool fillFromFlow(const Tensor* flow) {
  const TensorArrayAttr* attr = TensorArrayAttr::of(flow);
  // Without an attribute or a recorded shape the answer is zeros. An empty first shape has no
  // negative extent and so counts as known.
  if (attr == nullptr || attr->elementShapes.empty()) return false;
  for (const int32_t e : attr->elementShapes[0]) {
    if (e < 0) return false;
  }
  return true;
}

// Copies [begin, end) of the array into the output: from the input flow where it holds them,
// zeros past its end or when it is not the fill source.
void fill(std::vector<Region>& regions, Tensor* flow, bool fromFlow, Tensor* zero, int64_t begin,
          int64_t end) {
  if (end <= begin) return;
  // With a flow of 10 elements, begin 6 and end 14, held is 10: elements 6 to 9 come from the flow
  // and 10 to 13 are zeros. When the flow is not the source, held equals begin and the whole range
  // is zeros.
  const int64_t held = fromFlow ? std::min<int64_t>(end, TensorUtils::elementCount(flow)) : begin;
  if (held > begin) regions.push_back(linear(flow, begin, held - begin, begin));
  // The flow may end before begin, which leaves held below it; the maximum keeps the zeros from
  // spilling into elements that belong to an earlier range.
  const int64_t from = std::max(begin, held);
  if (end > from) regions.push_back(linear(zero, 0, end - from, from, true));
}

// Installs the regions first because regionsInside reads them from the output's description. This
// is where offsets computed from model indices are checked against both tensors, so methods that
// build regions should return through here.
bool finish(Tensor* output, std::vector<Region> regions) {
  GeometryViews::setRegions(output, std::move(regions));
  return GeometryViews::regionsInside(output);
}

// One stateless handler for the eight tensor-array operators. The flow tensor carries the array's
// size and element shapes in its TensorArrayAttr; helpers that need this layout look it up and
// fail when it is absent. Except for size, which writes its answer into constant memory, the
// helpers describe their outputs by regions.
class TensorArrayGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)buffer;
    switch (op->type()) {
      case OpType_TensorArray:
        return create(op, outputs, context);
      case OpType_TensorArraySize:
        return size(inputs, outputs, context);
      case OpType_TensorArrayRead:
        return read(inputs, outputs);
      case OpType_TensorArrayWrite:
        return write(op, inputs, outputs, context);
      case OpType_TensorArrayGather:
        return gather(inputs, outputs);
      case OpType_TensorArrayScatter:
        return scatter(op, inputs, outputs, context);
      case OpType_TensorArraySplit:
        return split(inputs, outputs);
      case OpType_TensorArrayConcat:
        return concat(inputs, outputs);
      default:
        return false;
    }
  }

 private:
  static bool create(const Op* op, const std::vector<Tensor*>& outputs, Context& context) {
    if (outputs.size() != 2) return false;
    const TensorArrayAttr* attr = TensorArrayAttr::of(outputs[1]);
    if (attr == nullptr) return false;
    // An array of size 0 succeeds before the zero constant is made, as there is nothing to fill.
    if (attr->arraySize == 0) return true;
    Tensor* zero = zeroConstant(op, outputs[1]->getType(), context);
    if (zero == nullptr) return false;
    // Both outputs are filled with the second one's element count, so the bounds check in finish
    // fails the operator if the first output is smaller.
    const int count = TensorUtils::elementCount(outputs[1]);
    for (Tensor* output : outputs) {
      if (!finish(output, {linear(zero, 0, count, 0, true)})) return false;
    }
    return true;
  }

  static bool size(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                   Context& context) {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    const TensorArrayAttr* attr = TensorArrayAttr::of(inputs[1]);
    // The constant memory must be acquired before the next statement writes through the host
    // pointer.
    if (attr == nullptr || !context.acquireConstMemory(outputs[0])) return false;
    outputs[0]->host<int32_t>()[0] = attr->arraySize;
    return true;
  }

  static bool read(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.size() < 3 || outputs.size() != 1) return false;
    const int32_t* index = GeometryViews::intValues(inputs[1], 1);
    if (TensorArrayAttr::of(inputs[2]) == nullptr || index == nullptr) return false;
    const auto [offset, count] = TensorArrayAttr::elementRange(inputs[2], index[0]);
    // The element's range comes from the flow's recorded shapes, and the output must match it
    // exactly; a partial read is refused.
    if (count != TensorUtils::elementCount(outputs[0])) return false;
    return finish(outputs[0], {linear(inputs[2], offset, count, 0)});
  }

  // Builds the output from up to three parts: the new value at its element, and the elements
  // before and after it taken from the input flow or zeros. With three elements of 4 and index 1,
  // the value goes to 4 to 7 and fill covers 0 to 3 and 8 to 11.
  static bool write(const Op* op, const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs, Context& context) {
    if (inputs.size() < 4 || outputs.size() != 1) return false;
    const TensorArrayAttr* in = TensorArrayAttr::of(inputs[3]);
    const int32_t* index = GeometryViews::intValues(inputs[1], 1);
    if (in == nullptr || index == nullptr || TensorArrayAttr::of(outputs[0]) == nullptr) {
      return false;
    }
    const int32_t i = index[0];
    Tensor* flow = inputs[3];
    const bool fromFlow = fillFromFlow(flow);
    // The constant is made even if the flow ends up covering everything, because fill decides per
    // range whether zeros are needed.
    Tensor* zero = zeroConstant(op, flow->getType(), context);
    if (zero == nullptr) return false;
    // The range is taken from the output's attribute, not the input flow's, since the output's
    // layout decides where the value lands.
    const auto [offset, count] = TensorArrayAttr::elementRange(outputs[0], i);
    if (count != TensorUtils::elementCount(inputs[2])) return false;
    std::vector<Region> regions = {linear(inputs[2], 0, count, offset)};
    if (i > 0) fill(regions, flow, fromFlow, zero, 0, offset);
    if (in->arraySize - i - 1 > 0) {
      const int64_t end = offset + count;
      // The last element's range gives the end of the array, which also holds when element sizes
      // differ and a plain multiplication would not do.
      const auto [lastOffset, lastSize] =
          TensorArrayAttr::elementRange(outputs[0], in->arraySize - 1);
      fill(regions, flow, fromFlow, zero, end, lastOffset + lastSize);
    }
    return finish(outputs[0], std::move(regions));
  }

  static bool gather(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.size() < 3 || outputs.size() != 1) return false;
    const int count = TensorUtils::elementCount(inputs[1]);
    const int32_t* indices = GeometryViews::intValues(inputs[1], count);
    if (TensorArrayAttr::of(inputs[2]) == nullptr || indices == nullptr) return false;
    std::vector<Region> regions;
    int64_t written = 0;
    for (int k = 0; k < count; ++k) {
      // Elements may differ in size, so the destination offset is a running sum instead of k times
      // a fixed size. With elements of 4 and indices {2, 0}, source 8 to 11 goes to 0 to 3 and
      // source 0 to 3 goes to 4 to 7. A repeated index just reads its element again.
      const auto [offset, size] = TensorArrayAttr::elementRange(inputs[2], indices[k]);
      regions.push_back(linear(inputs[2], offset, size, written));
      written += size;
    }
    return finish(outputs[0], std::move(regions));
  }

  // Sends slice k of the value to element indices[k] and fills the elements no index names. With s
  // = 4, n = 3 and indices {2, 0}, value elements 0 to 3 go to 8 to 11, 4 to 7 go to 0 to 3, and
  // element 1 is filled over 4 to 7.
  static bool scatter(const Op* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs, Context& context) {
    if (inputs.size() < 4 || outputs.size() != 1) return false;
    const TensorArrayAttr* in = TensorArrayAttr::of(inputs[3]);
    const int count = TensorUtils::elementCount(inputs[1]);
    const int32_t* indices = GeometryViews::intValues(inputs[1], count);
    if (in == nullptr || indices == nullptr || TensorArrayAttr::of(outputs[0]) == nullptr) {
      return false;
    }
    Tensor* flow = inputs[3];
    const bool fromFlow = fillFromFlow(flow);
    Tensor* zero = zeroConstant(op, flow->getType(), context);
    if (zero == nullptr) return false;
    // The first element's size serves for all of them, so both the slices of the value and the
    // elements of the array are taken to be s long.
    const int64_t s = TensorArrayAttr::elementRange(outputs[0], 0).second;
    const int n = in->arraySize;
    std::vector<bool> written(std::max(n, 0), false);
    std::vector<Region> regions;
    for (int k = 0; k < count; ++k) {
      regions.push_back(linear(inputs[2], k * s, s, int64_t{indices[k]} * s));
      // An index outside the array must not touch the bitmap. Its region is still added, so for a
      // non-empty element the bounds check in finish rejects the operator.
      if (indices[k] >= 0 && indices[k] < n) written[indices[k]] = true;
    }
    for (int i = 0; i < n; ++i) {
      // Each unwritten element is filled on its own, since the flow may cover some of them and end
      // before others.
      if (!written[i]) fill(regions, flow, fromFlow, zero, i * s, (i + 1) * s);
    }
    return finish(outputs[0], std::move(regions));
  }

  // The value's elements are the array's, end to end.
  static bool split(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    // No split lengths are needed because the order of elements does not change. A value longer
    // than the output fails the bounds check.
    return finish(outputs[0], {linear(inputs[1], 0, TensorUtils::elementCount(inputs[1]), 0)});
  }

  // The flow's elements, at most as many as the output holds: with several recorded shapes the
  // flow is longer than its elements.
  static bool concat(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    if (TensorArrayAttr::of(inputs[1]) == nullptr) return false;
    // Taking the smaller count keeps the copy inside both tensors, so a flow with surplus elements
    // does not fail the bounds check.
    const int64_t count =
        std::min(TensorUtils::elementCount(inputs[1]), TensorUtils::elementCount(outputs[0]));
    return finish(outputs[0], {linear(inputs[1], 0, count, 0)});
  }
};

}  // namespace

void registerTensorArrayGeometry() {
  for (const int type :
       {OpType_TensorArray, OpType_TensorArraySize, OpType_TensorArrayRead, OpType_TensorArrayWrite,
        OpType_TensorArrayGather, OpType_TensorArrayScatter, OpType_TensorArraySplit,
        OpType_TensorArrayConcat}) {
    GeometryComputer::registerGeometryComputer(std::make_shared<TensorArrayGeometry>(), {type}, 0);
  }
}

}  // namespace Tavro
