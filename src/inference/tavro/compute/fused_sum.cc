#include "inference/tavro/compute/fused_sum.h"

namespace Tavro {

void applyFusedSum(const CoreFunctions* core, const FusedSum& sum, float* c, const float* addend,
                   size_t width, size_t stride, size_t lines) {
  core->matrixAdd(c, c, addend, width, stride, stride, stride, lines);
  switch (sum.activation) {
    case FusedSum::Activation::kNone:
      return;
    case FusedSum::Activation::kRelu: {
      const float slopes[4] = {sum.slope, sum.slope, sum.slope, sum.slope};
      for (size_t y = 0; y < lines; ++y)
        core->preluC4(c + y * stride, c + y * stride, slopes, width, 1);
      return;
    }
    case FusedSum::Activation::kClamp: {
      // As the ReLU6 step: a zero bias scaled by zero, then the bounds.
      static constexpr float kZeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const float parameters[4] = {1.0f, 0.0f, sum.minimum, sum.maximum};
      for (size_t y = 0; y < lines; ++y) {
        core->addBiasClamp(c + y * stride, c + y * stride, kZeros, width, 0, 0, 1, parameters);
      }
      return;
    }
  }
}

}  // namespace Tavro
