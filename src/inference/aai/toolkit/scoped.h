// Owning handles over aai_malloc blocks for the toolkit's own working storage. Allocation
// failure gives an empty handle; nothing throws.
#pragma once

#include <cstdint>
#include <utility>

#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"

namespace aai {

template <typename T>
class ScopedArray {
 public:
  ScopedArray() = default;
  explicit ScopedArray(int64_t count)
      : data_(count > 0 && count <= INT64_MAX / static_cast<int64_t>(sizeof(T))
                  ? static_cast<T*>(aai_malloc(count * static_cast<int64_t>(sizeof(T))))
                  : nullptr) {}
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;
  ~ScopedArray() { aai_free(data_); }

  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](int64_t i) const { return data_[i]; }
  // Hands the block to the caller, who frees it with aai_free.
  T* release() { return std::exchange(data_, nullptr); }

 private:
  T* data_ = nullptr;
};

// A matrix released with aai_matrix_release at the end of its scope.
class ScopedMatrix {
 public:
  explicit ScopedMatrix(aai_matrix* matrix) : matrix_(matrix) {}
  ScopedMatrix(const ScopedMatrix&) = delete;
  ScopedMatrix& operator=(const ScopedMatrix&) = delete;
  ~ScopedMatrix() { aai_matrix_release(&matrix_); }

  aai_matrix* get() const { return matrix_; }
  explicit operator bool() const { return matrix_ != nullptr; }

 private:
  aai_matrix* matrix_;
};

}  // namespace aai
