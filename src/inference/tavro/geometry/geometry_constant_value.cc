// Shape, Rank, Size and PriorBox depend only on extents and parameters: their outputs get static
// memory and their values at resize, and no command runs for them.

#include <cmath>
#include <memory>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_ops.h"

namespace Tavro {
namespace {

// Dimension type 0 has height at axis 1 and width at axis 2, other types have them at 2 and 3. A
// tensor with too few dimensions counts as extent 1.
int heightOf(const Tensor* t) {
  const int axis = t->getDimensionType() == 0 ? 1 : 2;
  return axis < t->dimensions() ? t->length(axis) : 1;
}

int widthOf(const Tensor* t) {
  const int axis = t->getDimensionType() == 0 ? 2 : 3;
  return axis < t->dimensions() ? t->length(axis) : 1;
}

// Static memory for an int32 output of at least `count` elements, or null.
int32_t* intOutput(Tensor* output, int count, GeometryComputer::Context& context) {
  // Type and room are checked before memory is acquired, so an output refused for either takes
  // none.
  if (output->getType() != ElementType::of<int32_t>() ||
      TensorUtils::elementCount(output) < count || !context.acquireConstMemory(output)) {
    return nullptr;
  }
  return output->host<int32_t>();
}

}  // namespace

class ShapeGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    const Tensor* input = inputs[0];
    const int n = input->dimensions();
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) values[i] = input->length(i);
    // The packed input has its channels at axis 1 while the NHWC output expects them last, so
    // extents {1, 3, 20, 30} are reported as {1, 20, 30, 3}.
    if (TensorUtils::getDescription(input)->format == DataFormat_NC4HW4 &&
        TensorUtils::getDescription(outputs[0])->format == DataFormat_NHWC && n == 4) {
      values = {input->length(0), input->length(2), input->length(3), input->length(1)};
    }
    int32_t* out = intOutput(outputs[0], static_cast<int>(values.size()), context);
    if (out == nullptr) return false;
    std::copy(values.begin(), values.end(), out);
    return true;
  }
};

// Rank and Size: one int32 that the first input's extents give.
class InputScalarGeometryComputer : public GeometryComputer {
 public:
  using Value = int (*)(const Tensor* input);
  explicit InputScalarGeometryComputer(Value value) : mValue(value) {}

  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)op;
    (void)buffer;
    if (inputs.empty() || outputs.size() != 1) return false;
    int32_t* out = intOutput(outputs[0], 1, context);
    if (out == nullptr) return false;
    out[0] = mValue(inputs[0]);
    return true;
  }

 private:
  Value mValue;
};

// Writes the boxes of each feature map cell, as corners relative to the image, into the first n
// floats of the output and the variances into the n after them. The values are built in a
// channel-first staging tensor and copied into the output's static memory at the end.
class PriorBoxGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)buffer;
    const PriorBox* param = op->main_as_PriorBox();
    if (param == nullptr || inputs.size() < 2 || outputs.size() != 1) return false;
    Tensor* output = outputs[0];
    if (output->getType() != ElementType::of<float>()) return false;
    if (!context.acquireConstMemory(output)) return false;
    Tensor staging(output, Tensor::kChannelFirst, true);
    if (staging.host<float>() == nullptr) return false;
    const int64_t capacity = TensorUtils::elementCount(&staging);
    float* data = staging.host<float>();
    // Zeroed first, since the boxes may fill less than the output holds.
    std::fill(data, data + capacity, 0.0f);

    const int lw = widthOf(inputs[0]);
    const int lh = heightOf(inputs[0]);
    const float imageW =
        static_cast<float>(param->imageWidth() > 0 ? param->imageWidth() : widthOf(inputs[1]));
    const float imageH =
        static_cast<float>(param->imageHeight() > 0 ? param->imageHeight() : heightOf(inputs[1]));
    // These sizes are divisors for the steps and the corners, so zero or less is refused.
    if (lw <= 0 || lh <= 0 || imageW <= 0.0f || imageH <= 0.0f) return false;
    const float stepW = param->stepWidth() > 0 ? static_cast<float>(param->stepWidth())
                                               : imageW / static_cast<float>(lw);
    const float stepH = param->stepHeight() > 0 ? static_cast<float>(param->stepHeight())
                                                : imageH / static_cast<float>(lh);
    const auto* minSizes = param->minSizes();
    const auto* maxSizes = param->maxSizes();
    const int nMin = minSizes != nullptr ? static_cast<int>(minSizes->size()) : 0;
    const int nMax =
        minSizes != nullptr && maxSizes != nullptr ? static_cast<int>(maxSizes->size()) : 0;
    // The box loop reads maxSizes at each index of minSizes, so a shorter list is refused, while
    // an empty one just drops the extra square.
    if (nMax != 0 && nMax < nMin) return false;
    // Ratio 1 is always present and near duplicates are dropped: {2, 0.5} with flip yields 1, 2,
    // 0.5, because flipping 2 has already added 0.5.
    std::vector<float> ratios = {1.0f};
    if (const auto* aspect = param->aspectRatios()) {
      for (float r : *aspect) {
        bool seen = false;
        for (float existing : ratios) {
          seen = seen || std::fabs(double{r} - double{existing}) < 1e-6;
        }
        if (seen) continue;
        ratios.push_back(r);
        if (param->flip()) ratios.push_back(1.0f / r);
      }
    }
    // An upper bound, tested once because writeBox advances its pointer without a check. The
    // variable boxes counts floats, four per box: one min size, one max size and three ratios make
    // 4 boxes, or 16 floats, per cell.
    const int64_t perCell = int64_t{nMin} * static_cast<int64_t>(ratios.size()) + nMax;
    const int64_t boxes = perCell * lw * lh * 4;
    if (boxes > capacity) return false;
    const float offset = param->offset();
    float* out = data;
    auto writeBox = [&](float cx, float cy, float hw, float hh) {
      *out++ = (cx - hw) / imageW;
      *out++ = (cy - hh) / imageH;
      *out++ = (cx + hw) / imageW;
      *out++ = (cy + hh) / imageH;
    };
    for (int y = 0; y < lh; ++y) {
      for (int x = 0; x < lw; ++x) {
        // With offset 0.5 and step 30, cell 2 has its centre at 75.
        const float cx = (static_cast<float>(x) + offset) * stepW;
        const float cy = (static_cast<float>(y) + offset) * stepH;
        for (int s = 0; s < nMin; ++s) {
          const float m = minSizes->Get(s);
          writeBox(cx, cy, m / 2, m / 2);
          if (nMax != 0) {
            // The extra square's side is the geometric mean of the two sizes, about 42.4 for 30
            // and 60.
            const float half = std::sqrt(m * maxSizes->Get(s)) / 2;
            writeBox(cx, cy, half, half);
          }
          for (float r : ratios) {
            // Ratio 1 is the square already written above. The others keep its area: m 30 with
            // ratio 4 gives a box of 60 x 15.
            if (std::fabs(std::sqrt(r) - 1.0f) < 1e-6f) continue;
            writeBox(cx, cy, m * std::sqrt(r) / 2, m / std::sqrt(r) / 2);
          }
        }
      }
    }
    // Taken as the length of the coordinate row; clipping touches that row only, so variances are
    // stored unclipped.
    const int n = heightOf(output);
    if (param->clip() && n > 0) {
      for (int i = 0; i < n && i < capacity; ++i) data[i] = std::min(std::max(data[i], 0.0f), 1.0f);
    }
    if (n >= 4) {
      const auto* variances = param->variances();
      // The first four variances are repeated for each group of four coordinates. With n 16 they
      // fill floats 16 to 31, so the capacity must be at least 32.
      if (variances == nullptr || variances->size() < 4 || int64_t{n} + n / 4 * 4 > capacity) {
        return false;
      }
      for (int i = 0; i < n / 4; ++i) {
        for (int j = 0; j < 4; ++j) data[n + i * 4 + j] = variances->Get(j);
      }
    }
    if (!output->copyFromHostTensor(&staging)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUBackend::onCopyBuffer");
    }
    return true;
  }
};

void registerConstantValueGeometry() {
  GeometryComputer::registerGeometryComputer(std::make_shared<ShapeGeometryComputer>(),
                                             {OpType_Shape}, 0);
  // A lambda converts to Value only if it captures nothing and returns exactly int, which a
  // further scalar operator registered this way must also respect.
  GeometryComputer::registerGeometryComputer(
      std::make_shared<InputScalarGeometryComputer>(
          [](const Tensor* input) { return input->dimensions(); }),
      {OpType_Rank}, 0);
  GeometryComputer::registerGeometryComputer(std::make_shared<PriorBoxGeometryComputer>(),
                                             {OpType_PriorBox}, 0);
  GeometryComputer::registerGeometryComputer(
      std::make_shared<InputScalarGeometryComputer>(
          [](const Tensor* input) { return TensorUtils::elementCount(input); }),
      {OpType_Size}, 0);
}

}  // namespace Tavro
