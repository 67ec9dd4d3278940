#pragma once

// Operators serialised from their object form, and tensors of a given shape, layout and values,
// for driving shape rules directly.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/shape/size_computer.h"
#include "inference/tavro/support/op_buffer.h"

namespace Tavro::test {

inline const bool kShapesRegistered = (SizeComputerRegistry::init(), true);

inline Tensor::DimensionType dimensionTypeOf(DataFormat format) {
  if (format == DataFormat_NHWC) return Tensor::kChannelLast;
  if (format == DataFormat_NC4HW4) return Tensor::kChannelPacked4;
  return Tensor::kChannelFirst;
}

// Tensors of one test: shapes without memory, or values held by the tensor.
class TensorSet {
 public:
  Tensor* shape(std::vector<int> extents, DataFormat format = DataFormat_NCHW,
                ElementType type = ElementType::of<float>()) {
    tensors_.emplace_back(Tensor::createWithShape(extents, type, dimensionTypeOf(format)));
    TensorUtils::getDescription(tensors_.back().get())->format = format;
    return tensors_.back().get();
  }
  Tensor* ints(std::vector<int> values, DataFormat format = DataFormat_NCHW) {
    return ints({static_cast<int>(values.size())}, values, format);
  }
  Tensor* ints(std::vector<int> extents, std::vector<int> values,
               DataFormat format = DataFormat_NCHW) {
    Tensor* t = owned(extents, ElementType::of<int32_t>(), format);
    std::memcpy(t->buffer.host, values.data(), values.size() * sizeof(int));
    return t;
  }
  Tensor* floats(std::vector<float> values) {
    Tensor* t = owned({static_cast<int>(values.size())}, ElementType::of<float>(), DataFormat_NCHW);
    std::memcpy(t->buffer.host, values.data(), values.size() * sizeof(float));
    return t;
  }
  // An output; its previous contents must not matter.
  Tensor* out() { return shape({9, 9, 9, 9}, DataFormat_NCHW); }

 private:
  Tensor* owned(std::vector<int> extents, ElementType type, DataFormat format) {
    tensors_.emplace_back(Tensor::create(extents, type, nullptr, dimensionTypeOf(format)));
    TensorUtils::getDescription(tensors_.back().get())->format = format;
    return tensors_.back().get();
  }
  std::vector<std::unique_ptr<Tensor>> tensors_;
};

inline std::vector<int> extentsOf(const Tensor* t) { return t->shape(); }
inline DataFormat formatOf(const Tensor* t) { return TensorUtils::getDescription(t)->format; }

}  // namespace Tavro::test
