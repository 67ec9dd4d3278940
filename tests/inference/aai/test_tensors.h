// Tensors that the aai tests own: the element type codes they create, the owning pointer and
// its maker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/aai/toolkit/tensor.h"

namespace aai_test {

inline constexpr uint32_t kInt16 = 3;
inline constexpr uint32_t kFloat32 = 6;

struct TensorDeleter {
  void operator()(aai_tensor* t) const { aai_tensor_destroy(&t); }
};
using TensorPtr = std::unique_ptr<aai_tensor, TensorDeleter>;

inline TensorPtr MakeTensor(std::vector<int32_t> dims, uint32_t type = kFloat32) {
  return TensorPtr(aai_tensor_create(static_cast<int32_t>(dims.size()), dims.data(), type));
}

}  // namespace aai_test
