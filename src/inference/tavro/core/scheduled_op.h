#pragma once

// One operator of a pipeline as the schedule hands it on: the model's operator and the session's
// tensors it reads and writes. The decomposition driver below the interpreter marks the operators
// that depend only on constants, and the pipeline folds those again at every resize.

#include <cstdint>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

struct ScheduledOp {
  // The kind of a constant operator, folded at every resize; 0 for every other.
  static constexpr int32_t kConstant = 1;

  const Op* op = nullptr;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  int32_t kind = 0;
};

}  // namespace Tavro
