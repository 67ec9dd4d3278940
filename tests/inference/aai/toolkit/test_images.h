// Images for the toolkit's tests, released at the end of their scope.
#pragma once

#include <cstdint>
#include <random>

#include "inference/aai/toolkit/matrix.h"

namespace aai_test {

class TestImage {
 public:
  TestImage(int32_t width, int32_t height, int32_t format)
      : image_(aai_image_create(width, height, format)) {}
  ~TestImage() { aai_matrix_release(&image_); }
  // A copy would hold the same pointer, and both destructors would release it.
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  aai_matrix* get() { return image_; }
  aai_matrix* operator->() { return image_; }
  // Steps by the stride, so padded rows are handled: px(2, 1) lies stride + 6 bytes in. Nothing
  // checks the range.
  uint8_t* px(int32_t x, int32_t y, int32_t channels = 3) {
    return image_->data + y * image_->stride + x * channels;
  }
  // `bytes` must fit the allocation; row padding within it is filled too.
  void FillRandom(std::mt19937& rng, int64_t bytes) {
    for (int64_t i = 0; i < bytes; ++i) image_->data[i] = static_cast<uint8_t>(rng());
  }

 private:
  aai_matrix* image_;
};

}  // namespace aai_test
