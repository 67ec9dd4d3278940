// Shape rules of the tensor-array operators: each output flow tensor gets a fresh attribute
// derived from its input's, and its flat extent from that attribute; reads take the recorded
// element shapes.

#include <limits>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/tensor_array.h"

namespace Tavro {

// The pointer is borrowed: the tensor's description holds the owning reference. It is null for a
// tensor that carries no tensor-array attribute, and the rules below use that null to refuse an
// input that is not a flow.
TensorArrayAttr* TensorArrayAttr::of(const Tensor* flow) {
  return TensorUtils::getDescription(flow)->tensorArrayAttr.get();
}

// Gives dst its own copy of src's attribute, so that a rule can change the size and shapes of its
// output while the input flow keeps its values. The returned raw pointer stays valid because dst's
// description shares ownership of the copy. The format travels along, but the element type does
// not, so callers also run setType. With no attribute on src, dst is left untouched and the result
// is null.
TensorArrayAttr* TensorArrayAttr::copyTo(const Tensor* src, Tensor* dst) {
  const TensorArrayAttr* from = of(src);
  if (from == nullptr) return nullptr;
  auto copy = std::make_shared<TensorArrayAttr>(*from);
  TensorDescription* describe = TensorUtils::getDescription(dst);
  describe->tensorArrayAttr = copy;
  describe->format = TensorUtils::getDescription(src)->format;
  return copy.get();
}

namespace {

// An empty shape is a scalar and gives 1; one zero extent makes the whole product 0. Multiplying
// in 64 bits lets callers compare the result with the int32 limit.
int64_t productOf(const std::vector<int32_t>& shape) {
  int64_t product = 1;
  for (const int32_t e : shape) product *= e;
  return product;
}

}  // namespace

// Derives the flat extent from the attribute already attached to the flow, so it must run after a
// rule has finished changing arraySize and elementShapes. An array of 3 elements with the single
// recorded shape {2, 4} has 8 values per element and becomes a tensor of 24. With no recorded
// shape the extent is 0. Negative sizes or extents fail before the tensor is touched.
bool TensorArrayAttr::setFlowShape(Tensor* flow) {
  const TensorArrayAttr* attr = of(flow);
  if (attr == nullptr || attr->arraySize < 0) return false;
  int64_t perElement = 0;
  for (const auto& shape : attr->elementShapes) {
    for (const int32_t e : shape) {
      if (e < 0 || e > std::numeric_limits<int32_t>::max()) return false;
    }
    perElement += productOf(shape);
    if (perElement > std::numeric_limits<int32_t>::max()) return false;
  }
  // Multiplied in 64 bits, so the limit is tested before the value is narrowed to the int that
  // setLength takes.
  const int64_t extent = int64_t{attr->arraySize} * perElement;
  if (extent > std::numeric_limits<int32_t>::max()) return false;
  flow->buffer.dimensionCount = 1;
  flow->setLength(0, static_cast<int>(extent));
  for (int i = 1; i < 4; ++i) flow->setLength(i, 1);
  return true;
}

// Returns (offset, size) of one element inside the flat flow tensor, counted in values rather than
// bytes. A flow without an attribute yields an empty range.
std::pair<int64_t, int64_t> TensorArrayAttr::elementRange(const Tensor* flow, int32_t index) {
  const TensorArrayAttr* attr = of(flow);
  if (attr == nullptr) return {0, 0};
  const auto& shapes = attr->elementShapes;
  if (attr->identicalElementShapes || static_cast<uint32_t>(index) >= shapes.size()) {
    // With one shape for all elements the offset is a plain multiple: for {2, 4} and index 3 the
    // range starts at 24 and holds 8 values.
    const int64_t size = shapes.empty() ? 0 : productOf(shapes[0]);
    return {int64_t{index} * size, size};
  }
  int64_t offset = 0;
  // With individual shapes the sizes of all earlier elements add up: for {2}, {3}, {4} and index 2
  // the offset is 5 and the size 4.
  for (int32_t i = 0; i < index; ++i) offset += productOf(shapes[i]);
  return {offset, productOf(shapes[index])};
}

namespace shape {
namespace {

using Tensors = std::vector<Tensor*>;

const TensorArrayParam* paramOf(const Op* op) { return op->main_as_TensorArrayParam(); }

// The element type the operator names; every rule but the size's needs the parameter.
bool setType(const Op* op, Tensor* output) {
  const TensorArrayParam* param = paramOf(op);
  // A type that the runtime does not know is refused here, before it can reach the output. Because
  // a null parameter fails as well, rules may dereference the parameter once this has succeeded.
  if (param == nullptr || !TensorUtils::findElementType(param->dataType()).has_value()) {
    return false;
  }
  output->setType(param->dataType());
  return true;
}

// The int32 values of an index input, which must have host memory.
const int32_t* indexValues(const Tensor* tensor, int count) {
  // The type is tested first, since the host pointer is read as int32. The element count must
  // reach the number of values that the caller is going to read.
  if (tensor->getType() != ElementType::of<int32_t>() || tensor->host<int32_t>() == nullptr ||
      TensorUtils::elementCount(tensor) < count) {
    return nullptr;
  }
  return tensor->host<int32_t>();
}

// A false result can leave the tensor partly changed: the rank and the extents before the negative
// one have already been written. An empty shape sets rank 0.
bool setShape(Tensor* tensor, const std::vector<int32_t>& shape) {
  if (shape.size() > static_cast<size_t>(kMaxTensorDimensions)) return false;
  tensor->buffer.dimensionCount = static_cast<int>(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) return false;
    tensor->setLength(static_cast<int>(i), shape[i]);
  }
  return true;
}

// Starting at a later axis drops the leading ones: from = 1 turns a stacked value of {5, 2, 3}
// into the element shape {2, 3}.
std::vector<int32_t> shapeOf(const Tensor* tensor, int from = 0) {
  std::vector<int32_t> shape;
  for (int i = from; i < tensor->dimensions(); ++i) shape.push_back(tensor->length(i));
  return shape;
}

// Creates the array: the size comes from the value of input 0, everything else from the operator's
// parameter. Both outputs are given the same description. A negative entry in the parameter's
// element shape is copied as it is and then makes setFlowShape fail.
class TensorArrayComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const TensorArrayParam* param = paramOf(op);
    if (inputs.empty() || outputs.size() != 2 || param == nullptr) return false;
    const int32_t* size = indexValues(inputs[0], 1);
    if (size == nullptr || size[0] < 0) return false;
    for (Tensor* output : outputs) {
      // Allocated inside the loop so that the two outputs do not share one attribute.
      auto attr = std::make_shared<TensorArrayAttr>();
      attr->dynamicSize = param->growable();
      attr->identicalElementShapes = param->sameElementShape();
      attr->arraySize = size[0];
      if (param->elementShape() != nullptr && param->elementShape()->size() > 0) {
        attr->elementShapes.emplace_back(param->elementShape()->begin(),
                                         param->elementShape()->end());
      }
      TensorDescription* describe = TensorUtils::getDescription(output);
      // Must be attached before setFlowShape, which looks the attribute up through the tensor.
      describe->tensorArrayAttr = attr;
      if (!setType(op, output)) return false;
      describe->format = DataFormat_NHWC;
      if (!TensorArrayAttr::setFlowShape(output)) return false;
    }
    return true;
  }
};

// The result is one int32 whatever the array holds, so neither the parameter nor the attribute is
// consulted.
class TensorArraySizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* output = outputs[0];
    output->setType(DataType_INT32);
    output->buffer.dimensionCount = 1;
    output->setLength(0, 1);
    TensorUtils::getDescription(output)->format = DataFormat_NHWC;
    return true;
  }
};

// Takes the index from input 1 and the flow from input 2. The output gets the recorded shape of
// the element that is read; with nothing recorded it becomes a tensor of rank 0.
class TensorArrayReadComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.size() != 1) return false;
    const TensorArrayAttr* attr = TensorArrayAttr::of(inputs[2]);
    const int32_t* index = indexValues(inputs[1], 1);
    if (attr == nullptr || index == nullptr || !setType(op, outputs[0])) return false;
    std::vector<int32_t> shape;
    const auto& shapes = attr->elementShapes;
    if (!shapes.empty()) {
      // The unsigned comparison sends a negative index the same way as one past the recorded
      // shapes: both fall back to the first shape.
      const bool own = !attr->identicalElementShapes &&
                       static_cast<uint32_t>(index[0]) < static_cast<uint32_t>(shapes.size());
      shape = own ? shapes[index[0]] : shapes[0];
    }
    TensorUtils::getDescription(outputs[0])->format = DataFormat_NHWC;
    return setShape(outputs[0], shape);
  }
};

// Takes the index from input 1, the value from input 2 and the flow from input 3. The output flow
// is the input's attribute with the written element's shape recorded and, for a growable array,
// the size raised to include the index. Tests read the input's attribute while changes go to the
// copy.
class TensorArrayWriteComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 4 || outputs.size() != 1) return false;
    const TensorArrayAttr* in = TensorArrayAttr::of(inputs[3]);
    const int32_t* index = indexValues(inputs[1], 1);
    if (in == nullptr || index == nullptr || index[0] < 0) return false;
    TensorArrayAttr* out = TensorArrayAttr::copyTo(inputs[3], outputs[0]);
    if (!setType(op, outputs[0])) return false;
    const int32_t i = index[0];
    // Only a growable array takes an element past its end.
    if (!in->dynamicSize && i >= in->arraySize) return false;
    if (in->dynamicSize && static_cast<uint32_t>(i) >= static_cast<uint32_t>(in->arraySize)) {
      // Writing index 4 into a growable array of size 2 makes the size 5.
      out->arraySize = i + 1;
    }
    const std::vector<int32_t> value = shapeOf(inputs[2]);
    if (in->identicalElementShapes) {
      if (out->elementShapes.empty()) {
        out->elementShapes.push_back(value);
      } else {
        // One shape stands for every element here, so the latest write replaces it.
        out->elementShapes[0] = value;
      }
    } else {
      // Elements without a recorded shape up to the written index take the shape of this value as
      // a placeholder. With 2 shapes recorded and index 4, entries 2, 3 and 4 are added; entries 0
      // and 1 keep theirs.
      while (out->elementShapes.size() <= static_cast<size_t>(i)) {
        out->elementShapes.push_back(value);
      }
      out->elementShapes[i] = value;
    }
    return TensorArrayAttr::setFlowShape(outputs[0]);
  }
};

// Stacks the selected elements: the leading extent is the number of indices, followed by the
// element shape. That shape comes from the parameter when it names one, otherwise from the single
// recorded shape. Only the length of the index input matters here, so its values are not read.
class TensorArrayGatherComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 3 || outputs.size() != 1) return false;
    const TensorArrayAttr* attr = TensorArrayAttr::of(inputs[2]);
    const TensorArrayParam* param = paramOf(op);
    if (attr == nullptr || inputs[1]->dimensions() < 1 || !setType(op, outputs[0])) return false;
    Tensor* output = outputs[0];
    TensorUtils::getDescription(output)->format = TensorUtils::getDescription(inputs[2])->format;
    std::vector<int32_t> shape = {inputs[1]->length(0)};
    if (param->elementShape() != nullptr && param->elementShape()->size() > 0) {
      const auto* wanted = param->elementShape();
      for (uint32_t i = 0; i < wanted->size(); ++i) {
        int32_t extent = wanted->Get(i);
        if (extent < 0) {
          // A negative entry takes the recorded shape's; without one the shape is unknown.
          if (attr->elementShapes.empty() || i >= attr->elementShapes[0].size()) return false;
          extent = attr->elementShapes[0][i];
        }
        // A wanted shape of {-1, 3} with {2, 3} recorded and 5 indices gives an output of {5, 2,
        // 3}.
        shape.push_back(extent);
      }
    } else if (attr->elementShapes.size() == 1) {
      for (const int32_t e : attr->elementShapes[0]) shape.push_back(e);
    } else if (attr->elementShapes.size() > 1) {
      // Elements of different shapes cannot be stacked into one tensor.
      return false;
    }
    return setShape(output, shape);
  }
};

// Writes several elements at once: input 1 holds the indices, input 2 the values stacked along
// axis 0, and input 3 the flow. A fixed-size array refuses an index past its end, and a negative
// index is refused for both kinds.
class TensorArrayScatterComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 4 || outputs.size() != 1 || inputs[1]->dimensions() < 1 ||
        inputs[2]->dimensions() < 1) {
      return false;
    }
    const TensorArrayAttr* in = TensorArrayAttr::of(inputs[3]);
    const int count = inputs[1]->length(0);
    const int32_t* indices = indexValues(inputs[1], count);
    if (in == nullptr || indices == nullptr) return false;
    TensorArrayAttr* out = TensorArrayAttr::copyTo(inputs[3], outputs[0]);
    for (int k = 0; k < count; ++k) {
      if (indices[k] < 0 || (!in->dynamicSize && indices[k] >= in->arraySize)) return false;
      if (in->dynamicSize &&
          static_cast<uint32_t>(indices[k]) >= static_cast<uint32_t>(in->arraySize)) {
        // The indices may come in any order, so the largest one decides: {5, 3} on a growable
        // array of size 2 gives size 6.
        out->arraySize = std::max(out->arraySize, indices[k] + 1);
      }
    }
    const std::vector<int32_t> element = shapeOf(inputs[2], 1);
    if (out->elementShapes.empty()) {
      out->elementShapes.push_back(element);
    } else {
      out->elementShapes[0] = element;
    }
    if (!setType(op, outputs[0])) return false;
    return TensorArrayAttr::setFlowShape(outputs[0]);
  }
};

// Cuts the value of input 1 along its first axis. With identical shapes each row becomes an
// element; otherwise input 2 supplies either a list of lengths, one per element, or a single
// length for equal pieces. A single length without host memory leaves the copied size and shapes
// as they are.
class TensorArraySplitComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 4 || outputs.size() != 1 || inputs[1]->dimensions() < 1) return false;
    if (TensorArrayAttr::of(inputs[3]) == nullptr) return false;
    TensorArrayAttr* out = TensorArrayAttr::copyTo(inputs[3], outputs[0]);
    if (!setType(op, outputs[0])) return false;
    const Tensor* value = inputs[1];
    const Tensor* lengths = inputs[2];
    if (out->identicalElementShapes) {
      out->arraySize = value->length(0);
      out->elementShapes.push_back(shapeOf(value, 1));
    } else if (lengths->dimensions() >= 1) {
      const int count = lengths->length(0);
      const int32_t* l = indexValues(lengths, count);
      if (l == nullptr) return false;
      out->arraySize = count;
      for (int i = 0; i < count; ++i) {
        if (l[i] < 0) return false;
        std::vector<int32_t> shape = shapeOf(value);
        // Replaces the first extent and keeps the others: a value of {5, 3} with lengths 2 and 3
        // records {2, 3} and {3, 3}. The rank test at the top guarantees that this axis exists.
        shape[0] = l[i];
        out->elementShapes.push_back(shape);
      }
    } else if (lengths->host<int32_t>() != nullptr) {
      const int32_t* l = indexValues(lengths, 1);
      if (l == nullptr || l[0] < 1) return false;  // a length of 0 splits into nothing
      const int64_t m = TensorUtils::elementCount(value);
      // Rounds up so that a remainder gets a piece of its own. Ten values with a length of 4 give
      // (10 + 3) / 4 = 3 pieces: {4}, {4} and a last one of 10 - 2 * 4 = 2. An empty value gives
      // no pieces.
      const int64_t o = (m + l[0] - 1) / l[0];
      out->arraySize = static_cast<int32_t>(o);
      for (int64_t i = 0; i + 1 < o; ++i) out->elementShapes.push_back({l[0]});
      if (o > 0) out->elementShapes.push_back({static_cast<int32_t>(m - (o - 1) * l[0])});
    }
    return TensorArrayAttr::setFlowShape(outputs[0]);
  }
};

class TensorArrayConcatComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.size() != 1) return false;
    const TensorArrayAttr* attr = TensorArrayAttr::of(inputs[1]);
    if (attr == nullptr || !setType(op, outputs[0])) return false;
    if (attr->elementShapes.empty()) return true;
    std::vector<int32_t> shape = {attr->arraySize};
    for (const int32_t e : attr->elementShapes[0]) shape.push_back(e);
    return setShape(outputs[0], shape);
  }
};

}  // namespace

// The numbers in braces are input positions. In the rules that call indexValues they match the
// input passed to it, so a rule that starts reading the values of another input needs its entry
// here changed too.
void registerTensorArrayShapes() {
  registerRule<TensorArrayComputer>(OpType_TensorArray, {0});
  registerRule<TensorArraySizeComputer>(OpType_TensorArraySize);
  registerRule<TensorArrayReadComputer>(OpType_TensorArrayRead, {1});
  registerRule<TensorArrayWriteComputer>(OpType_TensorArrayWrite, {1});
  registerRule<TensorArrayGatherComputer>(OpType_TensorArrayGather, {1});
  registerRule<TensorArrayScatterComputer>(OpType_TensorArrayScatter, {1});
  registerRule<TensorArraySplitComputer>(OpType_TensorArraySplit, {2});
  registerRule<TensorArrayConcatComputer>(OpType_TensorArrayConcat);
}

}  // namespace shape
}  // namespace Tavro
