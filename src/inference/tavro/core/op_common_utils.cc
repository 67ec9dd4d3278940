/*
 * Turns reduction axes into ordered (outside, axis, inside) steps, and answers small questions
 * about strides, inputs read by content and quantisation. A reduction's axes are read, made
 * non-negative, sorted and joined into runs of neighbours; each run becomes one step over the
 * extents the earlier steps left, so the steps must run in the order returned.
 */
#include "inference/tavro/core/op_common_utils.h"

#include <algorithm>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Which axes to reduce, or false when they cannot be read.
bool reduceAxes(const std::vector<Tensor*>& inputs, const Op* op, std::vector<int>& axes) {
  axes.clear();
  // A second input wins over the operator's parameter even when it is empty, and an empty list
  // makes computeReduceDims reduce everything.
  if (inputs.size() >= 2) {
    const Tensor* list = inputs[1];
    if (list->getType() != ElementType::of<int32_t>()) return false;
    const int count = list->elementSize();
    if (count > 0 && list->host<int32_t>() == nullptr) return false;
    axes.assign(list->host<int32_t>(), list->host<int32_t>() + std::max(count, 0));
    return true;
  }
  const ReductionParam* param = op != nullptr ? op->main_as_ReductionParam() : nullptr;
  if (param != nullptr && param->dims() != nullptr) {
    axes.assign(param->dims()->begin(), param->dims()->end());
  }
  return true;
}

}  // namespace

std::vector<ReduceStep> OpCommonUtils::computeReduceDims(const std::vector<Tensor*>& inputs,
                                                         const Op* op) {
  if (inputs.empty()) return {};
  std::vector<int> axes;
  if (!reduceAxes(inputs, op, axes)) return {};
  const Tensor* input = inputs[0];
  // Tested before elementSize(), whose division turns -1 into 0 for types wider than one byte.
  if (input->size() < 0) return {};  // extents whose product does not fit
  const int total = input->elementSize();
  if (axes.empty()) return {{1, total, 1}};

  const int rank = input->dimensions();
  for (int& axis : axes) {
    if (axis < 0) axis += rank;
  }
  std::erase_if(axes, [](int axis) { return axis < 0; });
  std::sort(axes.begin(), axes.end());
  std::vector<int> work = input->shape();

  // A repeated axis opens a new run, but its extent is already 1 by then, so it is not reduced
  // twice.
  std::vector<std::pair<int, int>> runs;  // (start, length)
  for (int axis : axes) {
    if (!runs.empty() && runs.back().first + runs.back().second == axis) {
      runs.back().second += 1;
    } else {
      runs.emplace_back(axis, 1);
    }
  }
  std::vector<ReduceStep> steps;
  // Shape {2, 3, 4, 5} with axes {0, 2} gives (1, 2, 60), then (3, 4, 5), axis 0 now counting as
  // 1. Adjacent axes {1, 2} give the single step (2, 12, 5).
  for (const auto& [start, length] : runs) {
    if (start >= rank) break;
    const int end = std::min(start + length, rank);
    ReduceStep step;
    for (int i = 0; i < start; ++i) step.outside *= work[i];
    for (int i = start; i < end; ++i) {
      step.axis *= work[i];
      work[i] = 1;
    }
    for (int i = end; i < rank; ++i) step.inside *= work[i];
    if (step.axis != 1) steps.push_back(step);
  }
  // Nothing is left to reduce; one step over an extent of 1 keeps this apart from the empty result
  // of a failure.
  if (steps.empty()) return {{1, 1, total}};
  return steps;
}

// No stride may be 0. Strides {12, 4, 1} split index 17 into {1, 1, 1}.
void OpCommonUtils::unravelIndex(int* coordinates, const int* strides, int count, int index) {
  for (int i = 0; i < count; ++i) {
    coordinates[i] = index / strides[i];
    index %= strides[i];
  }
}

int OpCommonUtils::computeStride(int* strides, const int* shape, int count) {
  int product = 1;
  for (int i = count - 1; i >= 0; --i) {
    strides[i] = product;
    product *= shape[i];
  }
  return product;
}

bool OpCommonUtils::opNeedContent(int opType, int inputIndex) {
  switch (opType) {
    case OpType_Const:
    case OpType_PriorBox:
    case OpType_Shape:
    case OpType_Rank:
    case OpType_Size:
    case OpType_ZerosLike:
    case OpType_ZeroGrad:
      return false;
    case OpType_Reshape:
    case OpType_Crop:
    case OpType_Interp:
    case OpType_Reduction:
    case OpType_Resize:
      return inputIndex != 1;
    default:
      return true;
  }
}

std::pair<bool, int> OpCommonUtils::getQuantInfo(const std::vector<Tensor*>& inputs) {
  for (const Tensor* input : inputs) {
    if (input == nullptr) continue;
    const TensorDescription* description = TensorUtils::getDescription(input);
    if (description->memoryType == MemoryVirtual && !description->regions.empty() &&
        description->regions[0].origin != nullptr) {
      description = TensorUtils::getDescription(description->regions[0].origin);
    }
    if (description->quantAttr != nullptr) return {true, description->quantAttr->type};
  }
  return {false, DataType_FLOAT};
}

}  // namespace Tavro
