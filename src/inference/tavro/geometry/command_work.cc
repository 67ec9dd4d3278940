#include "inference/tavro/geometry/command_work.h"

#include <algorithm>
#include <limits>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

uint64_t times(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMost : product;
}

uint64_t plus(uint64_t a, uint64_t b) { return a > kMost - b ? kMost : a + b; }

// A model's value as a count: below 1 counts as 1, so a damaged field cannot hide work.
uint64_t count(int64_t value) { return static_cast<uint64_t>(std::max<int64_t>(value, 1)); }

uint64_t elements(const Tensor* tensor) {
  if (tensor == nullptr) return 0;
  uint64_t product = 1;
  for (int i = 0; i < tensor->dimensions(); ++i) product = times(product, count(tensor->length(i)));
  return product;
}

// The extent of the channel axis, 1 when the tensor has none.
uint64_t channels(const Tensor* tensor) {
  const int axis = TensorUtils::getDescription(tensor)->format == DataFormat_NHWC ? 3 : 1;
  return axis < tensor->dimensions() ? count(tensor->length(axis)) : 1;
}

uint64_t regionWork(const int32_t (&size)[3]) {
  return times(times(count(size[0]), count(size[1])), count(size[2]));
}

// What an operator of no rule of its own does: a few operations for each value it reads or
// writes.
uint64_t elementWork(const Command& command) {
  uint64_t work = 0;
  for (const Tensor* t : command.inputs) work = plus(work, elements(t));
  for (const Tensor* t : command.outputs) work = plus(work, elements(t));
  return work;
}

const Convolution2DCommon* convolutionCommon(const Op* op) {
  if (const Convolution2D* conv = op->main_as_Convolution2D()) return conv->common();
  if (const TfQuantizedConv2D* conv = op->main_as_TfQuantizedConv2D()) return conv->common();
  return nullptr;
}

uint64_t convolutionWork(const Command& command, bool depthwise, bool transposed) {
  const Convolution2DCommon* common = convolutionCommon(command.op);
  if (common == nullptr || command.inputs.empty() || command.outputs.empty()) {
    return elementWork(command);
  }
  const uint64_t window = times(count(common->kernelX()), count(common->kernelY()));
  const Tensor* input = command.inputs[0];
  const Tensor* output = command.outputs[0];
  const uint64_t group = count(common->group());
  // Each output of a convolution sums its window over the input channels of its group; each
  // input of a transposed one spreads its window over the output channels of its group.
  if (transposed) {
    const uint64_t reach =
        depthwise ? window : times(window, std::max<uint64_t>(channels(output) / group, 1));
    return plus(times(elements(input), reach), elements(output));
  }
  const uint64_t reach =
      depthwise ? window : times(window, std::max<uint64_t>(channels(input) / group, 1));
  return plus(times(elements(output), reach), elements(input));
}

// Each output compares or sums its window; the kernels step over every tap of it, clamped to
// the input, so a window far larger than the input still costs all its taps.
uint64_t poolWork(const Command& command) {
  const Pool* pool = command.op->main_as_Pool();
  if (pool == nullptr || pool->global() || command.outputs.empty()) return elementWork(command);
  const uint64_t window = times(count(pool->kernelX()), count(pool->kernelY()));
  return plus(times(elements(command.outputs[0]), window), elementWork(command));
}

// Each output of a product sums over the shared axis of its operands.
uint64_t matMulWork(const Command& command) {
  if (command.inputs.empty() || command.outputs.empty()) return elementWork(command);
  const Tensor* a = command.inputs[0];
  const MatMulParam* param = command.op->main_as_MatMulParam();
  const bool transposed = param != nullptr && param->transposeA();
  const int axis = a->dimensions() - (transposed ? 2 : 1);
  const uint64_t depth = axis >= 0 ? count(a->length(axis)) : 1;
  return plus(times(elements(command.outputs[0]), depth), elementWork(command));
}

// Every iteration runs each of the body's commands over its extent.
uint64_t loopWork(const Command& command) {
  const LoopParam* loop = command.op->main_as_LoopParam();
  if (loop == nullptr || loop->commands() == nullptr) return elementWork(command);
  uint64_t body = 1;
  for (const RegionCommand* step : *loop->commands()) {
    uint64_t extent = 1;
    if (step->size() != nullptr) {
      for (const int32_t size : *step->size()) extent = times(extent, count(size));
    }
    body = plus(body, extent);
  }
  return plus(times(count(loop->loopCount()), body), elementWork(command));
}

uint64_t rasterWork(const Command& command) {
  uint64_t work = 0;
  for (const Tensor* input : command.inputs) {
    const TensorDescription* describe = TensorUtils::getDescription(input);
    if (describe->memoryType != MemoryVirtual) {
      work = plus(work, elements(input));
      continue;
    }
    for (const Region& region : describe->regions) work = plus(work, regionWork(region.size));
  }
  for (const Tensor* t : command.outputs) work = plus(work, elements(t));
  return work;
}

}  // namespace

uint64_t commandWork(const Command& command) {
  if (command.op == nullptr) return elementWork(command);
  switch (command.op->type()) {
    case OpType_Convolution:
    case OpType_ConvInt8:
    case OpType_TfQuantizedConv2D:
      return convolutionWork(command, false, false);
    case OpType_ConvolutionDepthwise:
    case OpType_DepthwiseConvInt8:
    case OpType_QuantizedDepthwiseConv2D:
      return convolutionWork(command, true, false);
    case OpType_Deconvolution:
      return convolutionWork(command, false, true);
    case OpType_DeconvolutionDepthwise:
      return convolutionWork(command, true, true);
    case OpType_Pooling:
      return poolWork(command);
    case OpType_MatMul:
      return matMulWork(command);
    case OpType_While:
      return loopWork(command);
    case OpType_Raster:
      return rasterWork(command);
    default:
      return elementWork(command);
  }
}

}  // namespace Tavro
