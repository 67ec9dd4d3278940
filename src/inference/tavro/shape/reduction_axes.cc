#include "inference/tavro/shape/reduction_axes.h"

#include "inference/tavro/shape/shape_utils.h"

namespace Tavro {

std::optional<ReductionAxes> readReductionAxes(const Op* op, const std::vector<Tensor*>& inputs) {
  if (inputs.empty()) return std::nullopt;
  const ReductionParam* param = op->main_as_ReductionParam();
  const auto* dims = param != nullptr ? param->dims() : nullptr;
  ReductionAxes result;
  std::vector<int> listed;
  if (dims != nullptr) {
    listed.assign(dims->begin(), dims->end());
  } else if (inputs.size() == 1) {
    result.all = true;
    return result;
  } else {
    const auto values = shape::intValues(inputs[1]);
    if (!values) return std::nullopt;
    listed = *values;
  }
  const int rank = inputs[0]->dimensions();
  for (int a : listed) {
    const auto axis = shape::normalizeAxis(a, rank);
    if (!axis) return std::nullopt;
    result.axes.insert(*axis);
  }
  return result;
}

}  // namespace Tavro
