// The activations of the fused convolutions in double precision, written from their
// definitions: the reference that the operator, whole-network and layer tests compare with.
#pragma once

#include <algorithm>
#include <cmath>

#include "inference/aai/convops/aai_cg_op_fusion.h"

namespace aai_test {

inline double ActivateReference(double y, int code) {
  switch (code) {
    case AAI_ACT_RELU:
      return std::max(0.0, y);
    case AAI_ACT_HSWISH:
      return y * std::min(std::max(y + 3.0, 0.0), 6.0) / 6.0;
    case AAI_ACT_RELU6:
      return std::min(std::max(y, 0.0), 6.0);
    case AAI_ACT_HSIGMOID:
      return std::min(std::max(y + 3.0, 0.0), 6.0) / 6.0;
    case AAI_ACT_LEAKY_RELU:
      return std::max(0.1 * y, y);
    case AAI_ACT_TANH:
      return std::tanh(y);
    default:
      return y;
  }
}

}  // namespace aai_test
