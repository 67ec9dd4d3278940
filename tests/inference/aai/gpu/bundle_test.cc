// The kernel bundle is loaded once per process, so each test here runs its body in a process of
// its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "inference/aai/gpu/context.h"
#include "inference/aai/gpu/gpu_fixture.h"
#include "inference/aai/gpu/metal_layers.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace aai_gpu_test {
namespace {

// Runs a test's body in a process of its own, started afresh from this program, in which no
// bundle has been loaded yet; its failures are reported there and make it exit with 1.
void InAFreshProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (aai_gpu::Context::libraryAttempted()) std::exit(2);
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

std::string CpuBackendLine(void* context) {
  aai_computation_graph_config config{8, 1, 1, context, 0};
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  aai_computation_graph* graph = aai_create_computation_graph(&config);
  const std::string printed = log.Said("aai");
  EXPECT_EQ(aai_get_inference_backend(graph), AAI_BACKEND_CPU);
  aai_destroy_computation_graph(&graph);
  return printed;
}

void AFailedFirstLoadLastsForTheProcessBody() {
  ASSERT_EQ(aai_gpu_install_backend(), 0);
  // An empty path leaves the library untouched.
  void* none = aai_metal_create_context("");
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(aai_gpu::Context::libraryAttempted());
  EXPECT_EQ(CpuBackendLine(none), "AAI_INFO: aai go to cpu backend!\n");
  EXPECT_EQ(aai_metal_create_context(nullptr), nullptr);
  EXPECT_EQ(aai_metal_create_context("/nonexistent/aai.metallib"), nullptr);
  EXPECT_TRUE(aai_gpu::Context::libraryAttempted());
  EXPECT_EQ(aai_metal_create_context(AAI_KERNEL_BUNDLE), nullptr);
}

void AnEmptyPathFirstThenTheBundleBody() {
  ASSERT_EQ(aai_gpu_install_backend(), 0);
  EXPECT_EQ(aai_metal_create_context(""), nullptr);
  void* context = aai_metal_create_context(AAI_KERNEL_BUNDLE);
  ASSERT_NE(context, nullptr);
  aai_computation_graph_config config{8, 1, 1, context, 1};
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  aai_computation_graph* graph = aai_create_computation_graph(&config);
  EXPECT_EQ(log.Said("aai"), "AAI_INFO: aai go to metal backend!\n");
  EXPECT_EQ(aai_get_inference_backend(graph), AAI_BACKEND_METAL);
  EXPECT_EQ(graph->fixed_point, 0);
  aai_destroy_computation_graph(&graph);
  EXPECT_EQ(aai_metal_destroy_context(context), 0);
}

// A bundle without one kernel: the layers of that kernel are made without a pipeline and fail
// their runs; the others work.
void AMissingKernelFailsOnlyItsLayersBody() {
  std::ifstream in(AAI_KERNEL_BUNDLE);
  std::stringstream text;
  text << in.rdbuf();
  std::string bundle = text.str();
  const size_t from = bundle.find("@@ kernel unary_hardswish_x4");
  const size_t to = bundle.find("@@ kernel", from + 1);
  ASSERT_NE(from, std::string::npos);
  bundle.erase(from, to - from);
  // In a folder of its own: other runs of this test may be writing the shared temporary folder's.
  const nexo::test::TempDir dir;
  const std::string path = dir.File("aai.metallib");
  std::ofstream(path) << bundle;

  ASSERT_EQ(aai_gpu_install_backend(), 0);
  void* context = aai_metal_create_context(path.c_str());
  ASSERT_NE(context, nullptr);
  aai_metal_backend* backend = aai_metal_create_backend(context);
  int32_t dims[3] = {3, 2, 5};
  aai_tensor* x = aai_tensor_create(3, dims, kFloat32);
  std::fill_n(static_cast<float*>(x->data), x->count, 0.5f);
  aai_tensor* y = aai_tensor_create_header(3, dims, kFloat32);
  aai_tensor* z = aai_tensor_create_header(3, dims, kFloat32);
  ASSERT_EQ(aai_metal_attach_input_converter(x, backend), 0);
  ASSERT_EQ(aai_metal_upload_input(x, backend), 0);
  void* missing = aai_metal_create_unary_layer(y, x, 21, backend);
  void* present = aai_metal_create_unary_layer(z, x, 15, backend);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(static_cast<aai_gpu::MetalLayer*>(missing)->pipeline(), nullptr);
  EXPECT_EQ(aai_metal_forward_unary_layer(y, x, missing), 4);
  EXPECT_EQ(aai_metal_forward_unary_layer(z, x, present), 0);
  ASSERT_EQ(aai_metal_attach_output_converters(1, &z, backend), 0);
  ASSERT_EQ(aai_metal_download_outputs(1, &z, backend), 0);
  EXPECT_NEAR(static_cast<float*>(z->data)[z->count - 1], 1.0f / (1.0f + std::exp(-0.5f)), 1e-3);
  aai_metal_release_unary_layer(missing);
  aai_metal_release_unary_layer(present);
  aai_tensor_destroy(&x);
  aai_tensor_destroy(&y);
  aai_tensor_destroy(&z);
  aai_metal_destroy_backend(&backend);
  aai_metal_destroy_context(context);
}

TEST(GpuKernelBundle, AFailedFirstLoadLastsForTheProcess) {
  InAFreshProcess(AFailedFirstLoadLastsForTheProcessBody);
}

TEST(GpuKernelBundle, AnEmptyPathFirstThenTheBundle) {
  InAFreshProcess(AnEmptyPathFirstThenTheBundleBody);
}

TEST(GpuKernelBundle, AMissingKernelFailsOnlyItsLayers) {
  InAFreshProcess(AMissingKernelFailsOnlyItsLayersBody);
}

}  // namespace
}  // namespace aai_gpu_test
