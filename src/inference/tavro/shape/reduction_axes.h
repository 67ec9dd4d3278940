#pragma once

// Reads the axes a Reduction operator reduces, for its shape rule and its decomposition alike:
// from the parameter's list when present, else from the values of input 1. Negative axes count
// from the end. An empty list reduces nothing, so the output equals the input (a plain copy).

#include <optional>
#include <set>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

struct ReductionAxes {
  bool all = false;    // no list and no axis input: every axis, giving a scalar
  std::set<int> axes;  // in 0 .. rank - 1, ascending
};

// Nullopt for an axis outside input 0's rank or an axis input without 32-bit host values.
std::optional<ReductionAxes> readReductionAxes(const Op* op, const std::vector<Tensor*>& inputs);

}  // namespace Tavro
