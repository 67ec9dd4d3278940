#pragma once

// Geometry computers driven on tensors: decomposition through the registry, the commands run on
// a CPU backend, and logical element access for checking results against index formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"

namespace Tavro::test {

// A tensor of the given extents and format without memory, as shape inference leaves outputs.
inline std::unique_ptr<Tensor> shapedTensor(std::vector<int> shape, DataFormat format,
                                            ElementType type = ElementType::of<float>()) {
  std::unique_ptr<Tensor> tensor(Tensor::createWithShape(shape, type, dimensionTypeOf(format)));
  TensorUtils::getDescription(tensor.get())->format = format;
  TensorUtils::setLinearLayout(tensor.get());
  return tensor;
}

// Row-major logical strides of a shape.
inline std::vector<int> logicalStrides(const std::vector<int>& shape) {
  std::vector<int> strides(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) {
    strides[i] = strides[i + 1] * shape[i + 1];
  }
  return strides;
}

// The logical index in a tensor of extents `in` that element `flat` of a window of extents `out`
// starting at `offsets` reads.
inline int windowSource(const std::vector<int>& in, const std::vector<int>& out,
                        const std::vector<int>& offsets, int flat) {
  const std::vector<int> inStrides = logicalStrides(in);
  const std::vector<int> outStrides = logicalStrides(out);
  int source = 0;
  for (size_t d = 0; d < in.size(); ++d) {
    source += (flat / outStrides[d] % out[d] + offsets[d]) * inStrides[d];
  }
  return source;
}

// Memory index of the logical row-major index `flat` (over the tensor's extents as stored: NHWC
// tensors keep channel last) for a tensor of rank 4 or less in its format.
inline size_t memoryIndex(const Tensor* tensor, int flat) {
  const DataFormat format = TensorUtils::getDescription(tensor)->format;
  const int d = tensor->dimensions();
  if (format != DataFormat_NC4HW4 || d < 2) return static_cast<size_t>(flat);
  int spatial = 1;
  for (int i = 2; i < d; ++i) spatial *= tensor->length(i);
  const int channels = tensor->length(1);
  const int s = flat % spatial;
  const int c = (flat / spatial) % channels;
  const int n = flat / spatial / channels;
  return positionIn(format, n, c, s, tensor->length(0), channels, spatial);
}

template <typename T>
T logicalAt(const Tensor* tensor, int flat) {
  return tensor->host<T>()[memoryIndex(tensor, flat)];
}

// Host tensor whose element at logical index i is base + i; spare lanes of NC4HW4 hold -1000.
inline std::unique_ptr<Tensor> countingTensor(std::vector<int> shape, DataFormat format,
                                              float base = 0.0f) {
  std::unique_ptr<Tensor> tensor = hostTensor(shape, format);
  const int total = tensor->elementSize();
  for (int i = 0; i < total; ++i) tensor->host<float>()[i] = -1000.0f;
  const int count = TensorUtils::elementCount(tensor.get());
  for (int i = 0; i < count; ++i) {
    tensor->host<float>()[memoryIndex(tensor.get(), i)] = base + static_cast<float>(i);
  }
  return tensor;
}

// A planar int32 vector holding `values`.
inline std::unique_ptr<Tensor> intTensor(const std::vector<int>& values) {
  auto tensor =
      hostTensor({static_cast<int>(values.size())}, DataFormat_NCHW, ElementType::of<int32_t>());
  std::copy(values.begin(), values.end(), tensor->host<int32_t>());
  return tensor;
}

// Decomposes one operator and materialises what it leaves virtual, as a pipeline does.
struct Decomposition {
  explicit Decomposition(CpuFixture& cpu, int forwardType = ForwardType_CPU, bool lazy = false)
      : backend(cpu.backend.get()),
        context(std::shared_ptr<Backend>(cpu.backend.get(), [](Backend*) {}), lazy, forwardType) {}

  bool decompose(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs) {
    CommandBuffer decomposed;
    const GeometryComputer* computer = GeometryComputer::search(op->type(), 2);
    if (!computer->compute(op, inputs, outputs, context, decomposed)) return false;
    GeometryComputerUtils::appendExecutableCommands(decomposed, commands, context);
    return true;
  }

  // Gives every output without memory host memory of this run's own (so that tensors may end
  // before or after it) and runs the commands in order.
  ErrorCode run() {
    for (const Command& command : commands.command) {
      for (Tensor* output : command.outputs) {
        if (output->host<uint8_t>() != nullptr) continue;
        TensorUtils::setLinearLayout(output);
        const int bytes = output->size();
        if (bytes < 0) return kOutOfMemory;
        const size_t rounded = (static_cast<size_t>(bytes) + 63) / 64 * 64 + 64;
        memory.emplace_back(std::aligned_alloc(64, rounded), &std::free);
        if (memory.back() == nullptr) return kOutOfMemory;
        output->buffer.host = static_cast<uint8_t*>(memory.back().get());
        TensorUtils::getDescription(output)->backend = backend;
      }
      std::unique_ptr<Execution> execution =
          backend->onCreate(command.inputs, command.outputs, command.op);
      if (execution == nullptr) return kNotSupported;
      ErrorCode code = execution->onResize(command.inputs, command.outputs);
      if (code != kNoError) return code;
      code = execution->onExecute(command.inputs, command.outputs);
      if (code != kNoError) return code;
    }
    return kNoError;
  }

  int countOf(int opType) const {
    int count = 0;
    for (const Command& command : commands.command) count += command.op->type() == opType;
    return count;
  }

  Backend* backend;
  GeometryComputer::Context context;
  CommandBuffer commands;
  std::vector<std::unique_ptr<void, void (*)(void*)>> memory;
};

}  // namespace Tavro::test
