// A harness for GPU layer tests: one context on the kernel bundle, tensors uploaded through input
// converters of their own backends, layers made and encoded through the graph's GPU table, and
// results downloaded through output converters. Reference values are computed from the same
// half-precision inputs, so a difference is the kernel's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "inference/aai/gpu/aai_gpu_backend.h"
#include "inference/aai/gpu/half.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_gpu_test {

inline constexpr uint32_t kFloat32 = 6;

// Uniform values in lo..hi, each exactly representable as a half.
inline std::vector<float> RandomHalves(size_t count, std::mt19937& rng, float lo = -2.0f,
                                       float hi = 2.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = aai_gpu::HalfToFloat(aai_gpu::FloatToHalf(dist(rng)));
  return values;
}

// Largest |a - b| over the largest |b|, or over 1 when b is all below 1.
inline double RelativeError(const std::vector<float>& a, const std::vector<float>& b) {
  double range = 1.0;
  double worst = 0.0;
  for (float v : b) range = std::max(range, std::fabs(static_cast<double>(v)));
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  }
  return a.size() == b.size() ? worst / range : INFINITY;
}

class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aai_gpu_install_backend(), 0);
    context_ = aai_metal_create_context(AAI_KERNEL_BUNDLE);
    ASSERT_NE(context_, nullptr);
    backend_ = Backend();
  }

  void TearDown() override {
    for (auto& release : releases_) release();
    for (aai_tensor*& t : tensors_) aai_tensor_destroy(&t);
    for (aai_metal_backend*& b : backends_) aai_metal_destroy_backend(&b);
    if (context_ != nullptr) aai_metal_destroy_context(context_);
  }

  aai_metal_backend* Backend() {
    backends_.push_back(aai_metal_create_backend(context_));
    return backends_.back();
  }

  aai_tensor* Header(std::vector<int32_t> dims) {
    tensors_.push_back(
        aai_tensor_create_header(static_cast<int32_t>(dims.size()), dims.data(), kFloat32));
    return tensors_.back();
  }

  aai_tensor* Host(std::vector<int32_t> dims, const std::vector<float>& values) {
    aai_tensor* t = aai_tensor_create(static_cast<int32_t>(dims.size()), dims.data(), kFloat32);
    std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    tensors_.push_back(t);
    return t;
  }

  // A tensor whose values reach the GPU through an input converter, encoded in the context's
  // current command buffer ahead of the layers that read it.
  aai_tensor* Upload(std::vector<int32_t> dims, const std::vector<float>& values) {
    aai_tensor* t = Host(std::move(dims), values);
    aai_metal_backend* b = Backend();
    EXPECT_EQ(aai_metal_attach_input_converter(t, b), 0);
    EXPECT_EQ(aai_metal_upload_input(t, b), 0);
    return t;
  }

  // Commits everything encoded so far, waits, and reads the tensor back in planar order.
  std::vector<float> Download(aai_tensor* t) {
    aai_metal_backend* b = Backend();
    EXPECT_EQ(aai_metal_attach_output_converters(1, &t, b), 0);
    EXPECT_EQ(aai_metal_download_outputs(1, &t, b), 0);
    const auto* data = static_cast<const float*>(t->data);
    return std::vector<float>(data, data + t->count);
  }

  // Keeps a layer until the end of the test.
  void* Keep(void* layer, int32_t (*release)(void*)) {
    releases_.push_back([layer, release] { release(layer); });
    return layer;
  }

  void* context_ = nullptr;
  aai_metal_backend* backend_ = nullptr;

 private:
  std::vector<std::function<void()>> releases_;
  std::vector<aai_tensor*> tensors_;
  std::vector<aai_metal_backend*> backends_;
};

}  // namespace aai_gpu_test
