// How the CPU kernels see an aai_tensor: a typed pointer and the width, height and channel count
// of a planar (or channel-blocked) image. A view is valid only when the tensor exists, has data,
// and its buffer holds width x height x channels elements of the kernel's type, so a kernel never
// reads or writes past a buffer whatever the tensor's element type says. Dimensions beyond the
// tensor's count are 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inference/aai/toolkit/tensor.h"

namespace aai_cpu {

inline constexpr uint32_t kTypeInt16 = 3;
inline constexpr uint32_t kTypeFloat32 = 6;

template <typename T>
struct ImageView {
  T* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;

  explicit operator bool() const { return data != nullptr; }
  int64_t plane() const { return int64_t{width} * height; }
  int64_t size() const { return plane() * channels; }
  T* channel(int c) const { return data + plane() * c; }
};

inline int TensorDim(const aai_tensor* t, int index) {
  return index < t->ndims ? t->dims[index] : 1;
}

// The view of `t`, or an empty one when it has no buffer large enough.
template <typename T>
ImageView<T> ViewOf(const aai_tensor* t) {
  if (t == nullptr || t->data == nullptr || t->ndims < 1) return {};
  ImageView<T> v{static_cast<T*>(t->data), TensorDim(t, 0), TensorDim(t, 1), TensorDim(t, 2)};
  if (v.width < 0 || v.height < 0 || v.channels < 0) return {};
  if (static_cast<uint64_t>(v.size()) * sizeof(T) > t->byte_len) return {};
  return v;
}

// The first `count` elements of a tensor's buffer, or null when it holds fewer.
template <typename T>
const T* ElementsOf(const aai_tensor* t, int64_t count) {
  if (t == nullptr || t->data == nullptr || count < 0) return nullptr;
  if (static_cast<uint64_t>(count) * sizeof(T) > t->byte_len) return nullptr;
  return static_cast<const T*>(t->data);
}

}  // namespace aai_cpu
