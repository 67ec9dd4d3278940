// Shape rules of the operators that only rearrange data: reshaping, slicing and joining.

#include <vector>

#include "base/logging.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"
#include "inference/tavro/shape/strided_slice.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

constexpr int kMaxReshapeEntries = 8;

class ReshapeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    output->buffer.type = input->buffer.type;
    std::vector<int> shape;
    bool keepZeros = true;
    const bool reshapeTable = op->main_type() == OpParameter_ReshapeParam;
    if (inputs.size() == 1) {
      const flatbuffers::Vector<int32_t>* dims = nullptr;
      if (reshapeTable && op->main_as_ReshapeParam() != nullptr) {
        dims = op->main_as_ReshapeParam()->dims();
      } else if (!reshapeTable && op->main_as_QuantizedReshapeParam() != nullptr) {
        dims = op->main_as_QuantizedReshapeParam()->dims();
      }
      if (dims == nullptr) return false;
      shape.assign(dims->begin(), dims->end());
    } else {
      const auto values = intValues(inputs[1]);
      if (!values) return false;
      shape = *values;
      keepZeros = formatOf(inputs[1]) != DataFormat_NHWC;
      bool reorder = formatOf(input) == DataFormat_NC4HW4;
      if (reorder && reshapeTable) {
        const ReshapeParam* param = op->main_as_ReshapeParam();
        reorder = param != nullptr && hasField(param, ReshapeParam::VT_DIMFORMAT) &&
                  param->dimFormat() == DataFormat_NHWC;
      }
      // The NHWC shape of a packed image has exactly four entries.
      if (reorder && shape.size() == 4) shape = {shape[0], shape[3], shape[1], shape[2]};
    }
    if (shape.size() > kMaxReshapeEntries || shape.size() > kMaxTensorDimensions) return false;
    int64_t inputProduct = 1;
    for (int i = 0; i < input->dimensions(); ++i) {
      if (input->length(i) != 0) inputProduct *= input->length(i);
    }
    int freeAxis = -1;
    std::vector<int> extents(shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
      if (shape[j] == -1) {
        freeAxis = static_cast<int>(j);
        extents[j] = 1;
      } else if (shape[j] == 0 && keepZeros) {
        if (static_cast<int>(j) >= input->dimensions()) return false;
        extents[j] = input->length(static_cast<int>(j));
      } else {
        if (shape[j] < 0) return false;
        extents[j] = shape[j];
      }
    }
    int64_t outputProduct = 1;
    for (int e : extents) {
      if (e != 0) outputProduct *= e;
    }
    if (freeAxis >= 0) {
      const int64_t free = inputProduct / outputProduct;
      extents[freeAxis] = static_cast<int>(free);
      outputProduct *= free;
    }
    if (inputProduct != outputProduct) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Reshape error: %d -> %d", static_cast<int>(inputProduct),
                static_cast<int>(outputProduct));
      return false;
    }
    setExtents(output, extents);
    setFormat(output, formatOf(input));
    return true;
  }
};

class FlattenComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const FlattenParam* param = op->main_as_FlattenParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int rank = input->dimensions();
    int axis = param->axis();
    if (axis < 0) axis += rank;
    if (axis > rank) return false;
    int outer = 1, inner = 1;
    for (int i = 0; i < rank; ++i) (i < axis ? outer : inner) *= input->length(i);
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], {outer, inner});
  }
};

// The axes of Squeeze and Unsqueeze: the table's list, else the second input's values.
std::optional<std::vector<int>> squeezeAxes(const Op* op, const Tensors& inputs) {
  const SqueezeParam* param = op->main_as_SqueezeParam();
  if (param != nullptr && param->dims() != nullptr) {
    return std::vector<int>(param->dims()->begin(), param->dims()->end());
  }
  if (inputs.size() >= 2) return intValues(inputs[1]);
  if (param == nullptr) return std::nullopt;
  return std::vector<int>{};
}

class SqueezeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const auto axes = squeezeAxes(op, inputs);
    if (!axes) return false;
    const Tensor* input = inputs[0];
    const int rank = input->dimensions();
    bool marked[kMaxTensorDimensions] = {};
    for (int a : *axes) {
      const auto axis = normalizeAxis(a, rank);
      if (!axis) return false;
      marked[*axis] = true;
    }
    if (axes->empty()) {
      for (int i = 0; i < rank; ++i) marked[i] = input->length(i) == 1;
    }
    std::vector<int> extents;
    for (int i = 0; i < rank; ++i) {
      if (!marked[i]) extents.push_back(input->length(i));
    }
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class UnsqueezeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const auto axes = squeezeAxes(op, inputs);
    if (!axes) return false;
    const Tensor* input = inputs[0];
    const int rank = input->dimensions() + static_cast<int>(axes->size());
    if (rank > kMaxTensorDimensions) return false;
    bool marked[kMaxTensorDimensions] = {};
    for (int a : *axes) {
      const auto axis = normalizeAxis(a, rank);
      if (!axis) return false;
      marked[*axis] = true;
    }
    std::vector<int> extents;
    int next = 0;
    for (int j = 0; j < rank; ++j) {
      if (marked[j]) {
        extents.push_back(1);
      } else if (next < input->dimensions()) {
        extents.push_back(input->length(next++));
      } else {
        extents.push_back(1);
      }
    }
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class ExpandDimsComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int rank = input->dimensions();
    int axis = 0;
    if (inputs.size() == 2) {
      const auto values = intValues(inputs[1]);
      if (!values || values->empty()) return false;
      axis = (*values)[0];
    } else {
      const ExpandDimsParam* param = op->main_as_ExpandDimsParam();
      if (param == nullptr) return false;
      axis = param->axis();
    }
    if (axis == -1) axis = rank;
    if (rank + 1 > kMaxTensorDimensions) return false;
    std::vector<int> extents = extentsOf(input);
    // Other negative axes are not counted from the end: the shape stays as it is.
    if (axis >= 0) {
      if (axis > rank) return false;
      extents.insert(extents.begin() + axis, 1);
    }
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

// Output extent i is input extent order[i]; false for an entry outside the input's rank.
bool permuteInto(const Tensor* input, const std::vector<int>& order, Tensor* output) {
  std::vector<int> extents;
  for (int entry : order) {
    if (entry < 0 || entry >= input->dimensions()) return false;
    extents.push_back(input->length(entry));
  }
  copyAll(input, output);
  return setExtents(output, extents);
}

class PermuteComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const PermuteParam* param = op->main_as_PermuteParam();
    if (param == nullptr || param->order() == nullptr || inputs.empty() || outputs.empty()) {
      return false;
    }
    return permuteInto(inputs[0], {param->order()->begin(), param->order()->end()}, outputs[0]);
  }
};

class TransposeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* perm = inputs[1];
    if (perm->getType() != ElementType::of<int32_t>() || perm->dimensions() < 1 ||
        perm->length(0) != inputs[0]->dimensions()) {
      return false;
    }
    const auto order = intValues(perm);
    if (!order) return false;
    return permuteInto(inputs[0], *order, outputs[0]);
  }
};

class TileComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const auto multiples = intValues(inputs[1]);
    const Tensor* input = inputs[0];
    if (!multiples || static_cast<int>(multiples->size()) < input->dimensions()) return false;
    std::vector<int> extents = extentsOf(input);
    for (size_t i = 0; i < extents.size(); ++i) {
      if ((*multiples)[i] < 0) return false;
      const int64_t extent = int64_t{extents[i]} * (*multiples)[i];
      if (extent > INT32_MAX) return false;
      extents[i] = static_cast<int>(extent);
    }
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class PackComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const PackParam* param = op->main_as_PackParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* first = inputs[0];
    const int rank = first->dimensions() + 1;
    const auto axis = normalizeAxis(param->axis(), rank);
    if (!axis || rank > kMaxTensorDimensions) return false;
    std::vector<int> extents = extentsOf(first);
    extents.insert(extents.begin() + *axis, static_cast<int>(inputs.size()));
    copyAll(first, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

class UnpackComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Axis* param = op != nullptr ? op->main_as_Axis() : nullptr;
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const auto axis = normalizeAxis(param->axis(), input->dimensions());
    if (!axis || input->length(*axis) < static_cast<int>(outputs.size())) return false;
    std::vector<int> extents = extentsOf(input);
    extents.erase(extents.begin() + *axis);
    for (Tensor* output : outputs) {
      copyAll(input, output);
      setExtents(output, extents);
    }
    return true;
  }
};

class SliceComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const SliceParam* param = op->main_as_SliceParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const auto axisOrNone = normalizeAxis(param->axis(), input->dimensions());
    if (!axisOrNone) return false;
    const int axis = *axisOrNone;
    const int extent = input->length(axis);
    const auto* points = param->points();
    const int count = points != nullptr ? static_cast<int>(points->size()) : 0;
    const auto setAxis = [&](size_t i, int value) {
      copyAll(input, outputs[i]);
      outputs[i]->setLength(axis, value);
    };
    if (param->pointRule() != 0) {
      int n = static_cast<int>(outputs.size());
      if (count <= 1) {
        if (count == 1) n = std::min(n, points->Get(0));
        if (n <= 0) return false;
        for (int i = 0; i < n; ++i) setAxis(i, extent / n);
      } else {
        const int used = std::min(static_cast<int>(outputs.size()), count);
        int freeOutput = -1, sum = 0;
        for (int i = 0; i < used; ++i) {
          const int size = points->Get(i);
          if (size == -1) {
            if (freeOutput >= 0) return false;
            freeOutput = i;
            continue;
          }
          if (size < 0) return false;
          sum += size;
          setAxis(i, size);
        }
        if (sum > extent) return false;
        if (freeOutput >= 0) setAxis(freeOutput, extent - sum);
      }
    } else {
      if (points == nullptr) return false;
      if (static_cast<int>(outputs.size()) < count + 1) return false;
      int previous = 0;
      for (int i = 0; i < count; ++i) {
        const int point = points->Get(i);
        if (point < previous || point > extent) return false;
        setAxis(i, point - previous);
        previous = point;
      }
      setAxis(outputs.size() - 1, extent - previous);
    }
    for (Tensor* output : outputs) setFormat(output, formatOf(input));
    return true;
  }
};

class StridedSliceComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const StridedSliceParam* param = op->main_as_StridedSliceParam();
    if (param == nullptr || inputs.size() < 3 || outputs.empty()) return false;
    const auto begins = intValues(inputs[1]);
    const auto ends = intValues(inputs[2]);
    std::optional<std::vector<int>> strides = std::vector<int>{};
    if (inputs.size() >= 4) strides = intValues(inputs[3]);
    if (!begins || !ends || !strides || inputs[1]->dimensions() < 1) return false;
    const size_t m = inputs[1]->length(0);
    if (begins->size() < m || ends->size() < m || (inputs.size() >= 4 && strides->size() < m)) {
      return false;
    }
    auto beginList = *begins;
    beginList.resize(m);
    auto endList = *ends;
    endList.resize(m);
    auto strideList = *strides;
    if (!strideList.empty()) strideList.resize(m);
    const StridedSliceMasks masks{param->beginMask(), param->endMask(), param->ellipsisMask(),
                                  param->newAxisMask(), param->shrinkAxisMask()};
    std::vector<StridedSliceAxis> axes;
    if (!resolveStridedSlice(extentsOf(inputs[0]), beginList, endList, strideList, masks, &axes)) {
      return false;
    }
    copyAll(inputs[0], outputs[0]);
    return setExtents(outputs[0], stridedSliceExtents(axes));
  }
};

bool channelFirstFormat(DataFormat f) { return f == DataFormat_NCHW || f == DataFormat_NC4HW4; }

class ConvertTensorComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const TensorConvertParam* param = op->main_as_TensorConvertParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const DataFormat from = formatOf(input);
    const DataFormat to = param->dest();
    copyAll(input, output);
    setFormat(output, to);
    const int rank = input->dimensions();
    std::vector<int> extents = extentsOf(input);
    if (rank > 2 && channelFirstFormat(from) && to == DataFormat_NHWC) {
      extents.erase(extents.begin() + 1);
      extents.push_back(input->length(1));
    } else if (rank > 2 && from == DataFormat_NHWC && channelFirstFormat(to)) {
      extents.pop_back();
      extents.insert(extents.begin() + 1, input->length(rank - 1));
    }
    return setExtents(output, extents);
  }
};

class ConcatComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    int axis = 0;
    if (op->type() == OpType_QuantizedConcat) {
      if (op->main_as_QuantizedConcatParam() == nullptr) return false;
      axis = op->main_as_QuantizedConcatParam()->axis();
    } else if (op->type() == OpType_Concat) {
      if (op->main_as_Axis() == nullptr) return false;
      axis = op->main_as_Axis()->axis();
    }
    Tensor* output = outputs[0];
    const Tensor* shapeSource = nullptr;
    for (const Tensor* input : inputs) {
      if (input->size() > 0) {
        shapeSource = input;
        break;
      }
    }
    if (shapeSource == nullptr) return false;
    copyAll(shapeSource, output);
    const auto axisOrNone = normalizeAxis(axis, output->dimensions());
    if (!axisOrNone) return false;
    axis = *axisOrNone;
    int64_t sum = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
      const Tensor* input = inputs[k];
      output->buffer.type = input->buffer.type;
      // An empty input adds nothing along the axis and need not match.
      if (input->size() <= 0 && input->dimensions() != output->dimensions()) continue;
      bool matches = input->dimensions() == output->dimensions();
      for (int i = 0; matches && i < input->dimensions(); ++i) {
        matches = i == axis || input->length(i) == output->length(i);
      }
      if (!matches) {
        NEXO_LOGF(LS_ERROR, "Tavro",
                  "Error for concat size of op [ %s ], the %d input not match output",
                  op->name() != nullptr ? op->name()->c_str() : "", static_cast<int>(k));
        return false;
      }
      sum += input->length(axis);
    }
    if (sum > INT32_MAX) return false;
    output->setLength(axis, static_cast<int>(sum));
    setFormat(output, formatOf(inputs[0]));
    return true;
  }
};

class BroadcastToComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op*, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const auto shape = intValues(inputs[1]);
    if (!shape) return false;
    const Tensor* input = inputs[0];
    const int inputRank = input->dimensions();
    const int length = static_cast<int>(shape->size());
    const int rank = std::max(inputRank, length);
    if (rank > kMaxTensorDimensions) return false;
    std::vector<int> extents(rank);
    for (int i = 1; i <= rank; ++i) {
      const int value = i <= length ? (*shape)[length - i] : 1;
      const int own = i <= inputRank ? input->length(inputRank - i) : 1;
      extents[rank - i] = value > 1 ? value : own;
    }
    copyAll(input, outputs[0]);
    return setExtents(outputs[0], extents);
  }
};

}  // namespace

void registerReshapeShapes() {
  registerRule<ConcatComputer>(OpType_Concat);
  registerRule<ConcatComputer>(OpType_QuantizedConcat);
  registerRule<ReshapeComputer>(OpType_Reshape, {1});
  registerRule<ReshapeComputer>(OpType_QuantizedReshape, {1});
  registerRule<ExpandDimsComputer>(OpType_ExpandDims, {1});
  registerRule<FlattenComputer>(OpType_Flatten);
  registerRule<PermuteComputer>(OpType_Permute);
  registerRule<SliceComputer>(OpType_Slice);
  registerRule<SqueezeComputer>(OpType_Squeeze);
  registerRule<UnsqueezeComputer>(OpType_Unsqueeze);
  registerRule<TileComputer>(OpType_Tile, {1});
  registerRule<StridedSliceComputer>(OpType_StridedSlice, {1, 2, 3});
  registerRule<PackComputer>(OpType_Pack);
  registerRule<TransposeComputer>(OpType_Transpose, {1});
  registerRule<UnpackComputer>(OpType_Unpack);
  registerRule<BroadcastToComputer>(OpType_BroadcastTo, {1});
  registerRule<ConvertTensorComputer>(OpType_ConvertTensor);
}

}  // namespace Tavro::shape
