#pragma once

// A CPU runtime and backend for one test, operators serialised from their object form, and host
// tensors with logical (n, c, s) access whatever their layout.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/support/op_buffer.h"

namespace Tavro::test {

// Every test of the CPU backend may run alone in its process, so the creators and kernel tables
// are registered before any test starts.
inline const bool kCpuRegistered = (registerCPURuntimeCreator(), true);

struct CpuFixture {
  explicit CpuFixture(int threads = 4, size_t flags = 0) {
    registerCPURuntimeCreator();
    BackendConfig config;
    config.flags = flags;
    RuntimeRequest request;
    request.threadCount = threads;
    request.config = &config;
    runtime = std::make_unique<CPURuntime>(request);
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(&config).release()));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

inline Tensor::DimensionType dimensionTypeOf(DataFormat format) {
  if (format == DataFormat_NHWC) return Tensor::kChannelLast;
  if (format == DataFormat_NC4HW4) return Tensor::kChannelPacked4;
  return Tensor::kChannelFirst;
}

// A host tensor of extents {N, C, spatial...} (channel last for NHWC) owning its memory.
inline std::unique_ptr<Tensor> hostTensor(std::vector<int> shape, DataFormat format,
                                          ElementType type = ElementType::of<float>()) {
  std::unique_ptr<Tensor> tensor(Tensor::create(shape, type, nullptr, dimensionTypeOf(format)));
  TensorUtils::getDescription(tensor.get())->format = format;
  TensorUtils::setLinearLayout(tensor.get());
  if (tensor->buffer.host != nullptr && tensor->size() > 0) {
    std::memset(tensor->buffer.host, 0, static_cast<size_t>(tensor->size()));
  }
  return tensor;
}

// Memory index of logical element (n, c, s) for a tensor of N, C, S in a format.
inline size_t positionIn(DataFormat format, int n, int c, int s, int N, int C, int S) {
  switch (format) {
    case DataFormat_NHWC:
      return (static_cast<size_t>(n) * S + s) * C + c;
    case DataFormat_NC4HW4:
      return ((static_cast<size_t>(c / 4) * N + n) * S + s) * 4 + c % 4;
    default:
      return (static_cast<size_t>(n) * C + c) * S + s;
  }
}

}  // namespace Tavro::test
