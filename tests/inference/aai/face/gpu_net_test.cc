// The face networks on the GPU backend against the CPU from the same weight files: the GPU path
// must really run (backend 3) and follow the CPU within the half-precision error.
#include <gtest/gtest.h>

#include <vector>

#include "inference/aai/face/aai_face_detection.h"
#include "inference/aai/face/aai_face_landmark.h"
#include "inference/aai/face/face_fixture.h"
#include "inference/aai/gpu/aai_gpu_backend.h"
#include "inference/aai/graph/aai_metal_functions.h"

namespace aai_face_test {
namespace {

// Widens CPU results to double because RangeError takes its reference values as doubles and the
// values under test as floats.
std::vector<double> Doubles(const float* v, size_t n) { return std::vector<double>(v, v + n); }

// Copies the tensor's values out, reading its data as count packed floats that the CPU can
// address.
std::vector<float> Floats(const aai_tensor* t) {
  const auto* d = static_cast<const float*>(t->data);
  return std::vector<float>(d, d + t->count);
}

class FaceGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, but TearDown still runs, so context_ may be
    // null there.
    ASSERT_EQ(aai_gpu_install_backend(), 0);
    context_ = aai_metal_create_context(AAI_KERNEL_BUNDLE);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    if (context_ != nullptr) aai_metal_destroy_context(context_);
  }
  TempDir dir_;
  void* context_ = nullptr;
};

// Both networks load one weight file, so a difference between them comes from the backend alone.
TEST_F(FaceGpu, DetectionNetworkFollowsTheCpu) {
  const aai_detection_net_desc* desc = aai_face_detection_net_desc();
  const std::vector<float> w = DetectionWeights(*desc, 31);
  const std::string path = dir_.File("face.model");
  ASSERT_EQ(aai_write_model_file(w.data(), int32_t(w.size()), path.c_str()), 0);
  const aai_detection_net_config cpu{path.c_str(), 320, 240, 0, 1, 0, nullptr, 0};
  // Differs from the CPU configuration only in the flag before the context and in the context
  // itself.
  const aai_detection_net_config gpu{path.c_str(), 320, 240, 0, 1, 1, context_, 0};
  aai_detection_net* a = aai_detection_net_create(desc, &cpu);
  aai_detection_net* b = aai_detection_net_create(desc, &gpu);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Without this check, a network that had quietly stayed on the CPU would be compared with its
  // own kind and pass.
  EXPECT_EQ(aai_get_inference_backend(b->graph), AAI_BACKEND_METAL);
  aai_matrix* image = RandomImage(320, 240, AAI_FORMAT_BGR, 8);
  ASSERT_EQ(aai_detection_net_run(a, image), 0);
  ASSERT_EQ(aai_detection_net_run(b, image), 0);
  const size_t n = size_t(a->prior_count);
  // Each prior has two scores and four box values. The limit is relative to the largest CPU
  // magnitude: if that is 5, a value may be off by less than 0.1.
  EXPECT_LT(RangeError(std::vector<float>(b->scores, b->scores + 2 * n), Doubles(a->scores, 2 * n)),
            2e-2);
  EXPECT_LT(RangeError(std::vector<float>(b->boxes, b->boxes + 4 * n), Doubles(a->boxes, 4 * n)),
            2e-2);
  aai_matrix_release(&image);
  // Both networks go before TearDown destroys the context that the GPU one was created with.
  aai_detection_net_destroy(&a);
  aai_detection_net_destroy(&b);
}

TEST_F(FaceGpu, LandmarkNetworksFollowTheCpu) {
  std::mt19937 rng(41);
  std::vector<float> w;
  for (const Slice& s : LandmarkSlices()) {
    const int per_in = s.in / s.groups;
    if (s.kind == 1) {
      // A linear slice has k = 0, so the convolution formula would give it no weights. Here 176
      // inputs and 106 outputs give 18656 weights, followed by 106 biases.
      AppendLayer(w, int64_t{s.in} * s.out, s.in, s.out, true, false, rng);
    } else {
      AppendLayer(w, int64_t{s.out} * per_in * s.k * s.k, per_in * s.k * s.k, s.out, s.bias != 0,
                  true, rng);
    }
  }
  const std::string path = dir_.File("landmark.model");
  ASSERT_EQ(aai_write_model_file(w.data(), int32_t(w.size()), path.c_str()), 0);
  const aai_face_landmark_config cpu{1, 1, 1, path.c_str(), nullptr, nullptr, 0, 0};
  const aai_face_landmark_config gpu{1, 1, 1, path.c_str(), nullptr, context_, 1, 0};
  aai_face_landmark_model* a = aai_face_create_landmark_model(&cpu);
  aai_face_landmark_model* b = aai_face_create_landmark_model(&gpu);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The model holds three separate graphs, so each has to be checked for its backend.
  EXPECT_EQ(aai_get_inference_backend(b->main_graph), AAI_BACKEND_METAL);
  EXPECT_EQ(aai_get_inference_backend(b->graph_40), AAI_BACKEND_METAL);
  EXPECT_EQ(aai_get_inference_backend(b->graph_134), AAI_BACKEND_METAL);
  aai_matrix* crop = RandomImage(96, 96, AAI_FORMAT_RGB, 6);
  std::vector<float> points(2 * AAI_FACE_POINTS_ALL), scores(AAI_FACE_POINTS_ALL);
  aai_face_landmark_slot slot{points.data(), scores.data(), 0, 0, 0, 0, 0};
  ASSERT_EQ(aai_face_run_landmark_model(&slot, crop, a), 0);
  // Reusing the slot is fine, since the comparison below reads the output tensors of the two
  // models and not the slot.
  ASSERT_EQ(aai_face_run_landmark_model(&slot, crop, b), 0);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Each output is measured against its own range, so small values are not hidden behind the
    // large ones of another output.
    const std::vector<float> want = Floats(a->outputs[i]);
    EXPECT_LT(RangeError(Floats(b->outputs[i]), std::vector<double>(want.begin(), want.end())),
              2e-2);
  }
  aai_matrix_release(&crop);
  aai_face_destroy_landmark_model(&a);
  aai_face_destroy_landmark_model(&b);
}

}  // namespace
}  // namespace aai_face_test
