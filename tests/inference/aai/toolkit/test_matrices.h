// Matrices for the toolkit's tests: f32 or f64, optionally with padded rows, filled from a
// seeded generator and read back as doubles.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"

namespace aai_test {

class TestMatrix {
 public:
  // `pad` extra elements at the end of every row.
  TestMatrix(int32_t rows, int32_t cols, uint32_t type, int32_t pad = 0) {
    aai_matrix_init(&m_, rows, cols, 1, type);
    m_.stride += static_cast<uint64_t>(pad) * m_.elem_size;
    bytes_ = static_cast<int64_t>(m_.stride) * rows;
    buffer_ = static_cast<uint8_t*>(aai_malloc(bytes_));
    aai_matrix_attach_data(&m_, buffer_, bytes_);
  }
  ~TestMatrix() { aai_free(buffer_); }
  TestMatrix(const TestMatrix&) = delete;
  TestMatrix& operator=(const TestMatrix&) = delete;

  aai_matrix* get() { return &m_; }
  int32_t rows() const { return m_.rows; }
  int32_t cols() const { return m_.cols; }

  double at(int32_t r, int32_t c) const {
    const uint8_t* p = m_.data + r * m_.stride + c * m_.elem_size;
    return m_.type == 7 ? *reinterpret_cast<const double*>(p) : *reinterpret_cast<const float*>(p);
  }
  void set(int32_t r, int32_t c, double v) {
    uint8_t* p = m_.data + r * m_.stride + c * m_.elem_size;
    if (m_.type == 7) {
      *reinterpret_cast<double*>(p) = v;
    } else {
      *reinterpret_cast<float*>(p) = static_cast<float>(v);
    }
  }
  // Every byte, padding included.
  void FillAll(double v) {
    for (int64_t i = 0; i < bytes_ / m_.elem_size; ++i) {
      if (m_.type == 7) {
        reinterpret_cast<double*>(buffer_)[i] = v;
      } else {
        reinterpret_cast<float*>(buffer_)[i] = static_cast<float>(v);
      }
    }
  }
  void FillRandom(std::mt19937& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int32_t r = 0; r < rows(); ++r) {
      for (int32_t c = 0; c < cols(); ++c) set(r, c, dist(rng));
    }
  }

 private:
  aai_matrix m_{};
  uint8_t* buffer_ = nullptr;
  int64_t bytes_ = 0;
};

}  // namespace aai_test
