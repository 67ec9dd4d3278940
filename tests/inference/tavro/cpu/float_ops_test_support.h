#pragma once

// Helpers of the float operator tests: one execution created, resized and run; seeded random
// tensors; loops over the layouts and over the logical elements of a tensor.

#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {

// Creates, resizes and runs one execution; a failed creation is kNotSupported.
inline ErrorCode runOp(CpuFixture& cpu, const OpBuffer& op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) {
  auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
  if (execution == nullptr || !execution->valid()) return kNotSupported;
  const ErrorCode resized = execution->onResize(inputs, outputs);
  if (resized != kNoError) return resized;
  return execution->onExecute(inputs, outputs);
}

// A tensor of uniform values in [low, high); the spare lanes of a packed tensor stay zero.
inline std::unique_ptr<Tensor> randomTensor(std::vector<int> shape, DataFormat format, float low,
                                            float high, unsigned seed) {
  auto tensor = hostTensor(shape, format);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> values(low, high);
  const int n = shape[0];
  const int c = shape.size() > 1 ? shape[1] : 1;
  int s = 1;
  for (size_t i = 2; i < shape.size(); ++i) s *= shape[i];
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < c; ++b) {
      for (int d = 0; d < s; ++d) {
        tensor->host<float>()[positionIn(format, a, b, d, n, c, s)] = values(random);
      }
    }
  }
  return tensor;
}

// body(format, batch, channels) for batches 1 and 3 and channels 3, 4 and 9.
inline void forEachLayout(std::initializer_list<DataFormat> formats,
                          const std::function<void(DataFormat, int, int)>& body) {
  for (const DataFormat format : formats) {
    for (const int batch : {1, 3}) {
      for (const int channels : {3, 4, 9}) body(format, batch, channels);
    }
  }
}

// body(n, c, s, memory index) for every logical element of an {N, C, spatial...} tensor.
inline void forEachElement(const std::vector<int>& shape, DataFormat format,
                           const std::function<void(int, int, int, size_t)>& body) {
  const int n = shape[0];
  const int c = shape.size() > 1 ? shape[1] : 1;
  int s = 1;
  for (size_t i = 2; i < shape.size(); ++i) s *= shape[i];
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < c; ++b) {
      for (int d = 0; d < s; ++d) body(a, b, d, positionIn(format, a, b, d, n, c, s));
    }
  }
}

}  // namespace Tavro::test
