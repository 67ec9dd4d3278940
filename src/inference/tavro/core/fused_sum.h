#pragma once

// A residual sum, and the activation after it, that the step producing one of the sum's operands
// takes over: output = activation(the step's own result + addend). The pipeline fuses them where
// the graph allows, so that the sum and the activation are computed while the step's result is
// still in the cache, in place of two passes over memory; the values are those of the separate
// steps. Without an addend it is a hard-swish step alone that the convolution before it takes
// over (output = hard-swish(the step's own result)): the step then has no input for the addend.

namespace Tavro {

struct FusedSum {
  enum class Activation { kNone, kRelu, kClamp, kHardSwish };
  Activation activation = Activation::kNone;
  bool withAddend = true;  // false: no sum, only the activation (kHardSwish)
  float slope = 0.0f;      // kRelu: a negative sum is multiplied by it, as the ReLU step does
  float minimum = 0.0f;    // kClamp: the bounds of a ReLU6 step
  float maximum = 0.0f;
};

}  // namespace Tavro
