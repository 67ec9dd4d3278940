/*
 * Compares the hand networks on the GPU with the same networks on the CPU. Each comparison builds
 * two models from one generated weight file, one with a null context and one with the fixture's,
 * runs both on the same frame and measures the difference against the spread of the CPU values.
 * The reported backend is checked as well, because a model that quietly ran on the CPU would pass
 * the comparison. One test checks the opposite, that a large keypoint variant reports the CPU
 * although it was given a context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/gpu/aai_gpu_backend.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/hand/aai_hand_detection_net.h"
#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "scripted_hands.h"
#include "weight_files.h"

namespace {

// Holds one GPU context for each test. A test that runs to its end destroys its models in its
// body, so the context outlives them.
class HandGpu : public ::testing::Test {
 protected:
  // The backend is installed before a context is asked for. A failed assertion here makes
  // GoogleTest skip the test body but still call TearDown, which is why that one checks for null.
  void SetUp() override {
    ASSERT_EQ(aai_gpu_install_backend(), 0);
    context_ = aai_metal_create_context(AAI_KERNEL_BUNDLE);
    ASSERT_NE(context_, nullptr) << "no GPU context";
  }
  void TearDown() override {
    if (context_ != nullptr) aai_metal_destroy_context(context_);
  }
  void* context_ = nullptr;
};

// Variant 0 on the GPU follows the CPU within 2e-2 of each output's range, and really ran there.
TEST_F(HandGpu, FastKeypointsFollowTheCpu) {
  const aai_hand::Network net = aai_hand::KeypointNetwork(0);
  const std::string path =
      aai_hand_test::WriteWeights(aai_hand_test::NetworkWeights(net, 3), "gpu_keypoints");
  const aai_hand_keypoint_config cpu_config{1, path.c_str(), nullptr};
  const aai_hand_keypoint_config gpu_config{1, path.c_str(), context_};
  aai_hand_keypoint_model* cpu = aai_hand_create_keypoint_model(&cpu_config, 0);
  aai_hand_keypoint_model* gpu = aai_hand_create_keypoint_model(&gpu_config, 0);
  std::remove(path.c_str());
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(gpu, nullptr);
  // 3 is what a model on the GPU reports; the CPU models in these tests report 0.
  EXPECT_EQ(aai_hand_keypoint_model_backend(gpu), 3);
  aai_hand_test::Image crop = aai_hand_test::PositionFrame(80, 80, AAI_FORMAT_BGR);
  aai_hand_keypoint_result a{}, b{};
  ASSERT_EQ(aai_hand_run_keypoint_model(&a, crop.get(), cpu, 0), 0);
  ASSERT_EQ(aai_hand_run_keypoint_model(&b, crop.get(), gpu, 0), 0);
  // The CPU values in x set the range, and y is held to 2 percent of it: a spread of 0.5 allows
  // 0.01. The floor of 1e-2 keeps the tolerance at 2e-4 or more for nearly constant outputs.
  auto close = [](const float* x, const float* y, int n, const char* what) {
    SCOPED_TRACE(what);
    const auto [lo, hi] = std::minmax_element(x, x + n);
    const float tolerance = 2e-2f * std::max(*hi - *lo, 1e-2f);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], tolerance) << i;
  };
  // 21 keypoints of x, y and z are read as 63 floats in a row, so this depends on the point type
  // being exactly three floats. All of them share one range, which means z is judged by the spread
  // of the whole set.
  close(&a.keypoints[0].x, &b.keypoints[0].x, 63, "keypoints");
  close(a.handedness, b.handedness, 3, "handedness");
  close(a.gesture_scores, b.gesture_scores, 30, "gestures");
  aai_hand_destroy_keypoint_model(&cpu, 0);
  aai_hand_destroy_keypoint_model(&gpu, 0);
}

// Variants 1 and 2 stay on the CPU even when given a GPU context.
TEST_F(HandGpu, LargeKeypointsStayOnTheCpu) {
  const aai_hand::Network net = aai_hand::KeypointNetwork(2);
  const std::string path =
      aai_hand_test::WriteWeights(aai_hand_test::NetworkWeights(net, 4), "gpu_writing");
  const aai_hand_keypoint_config config{1, path.c_str(), context_};
  aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&config, 2);
  std::remove(path.c_str());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(aai_hand_keypoint_model_backend(model), 0);
  aai_hand_test::Image crop = aai_hand_test::PositionFrame(224, 224, AAI_FORMAT_BGR);
  aai_hand_keypoint_result r{};
  EXPECT_EQ(aai_hand_run_keypoint_model(&r, crop.get(), model, 2), 0);
  aai_hand_destroy_keypoint_model(&model, 2);
}

// Seeded weights for every slice of the detection table, each layer's in its slice.
std::vector<float> DetectionWeights(const aai_detection_net_desc& desc, uint32_t seed) {
  // Running sum of the slice lengths: lengths 10, 4 and 6 give starts 0, 10, 14 and 20, and the
  // last entry is the size of the whole file.
  std::vector<int64_t> start(static_cast<size_t>(desc.weight_count) + 1, 0);
  for (int32_t i = 0; i < desc.weight_count; ++i) start[i + 1] = start[i] + desc.weight_lengths[i];
  std::vector<float> all(static_cast<size_t>(start.back()), 0.0f);
  // One generator serves all layers in table order, so changing a row changes the weights of the
  // rows after it too.
  std::mt19937 rng(seed);
  for (int32_t i = 0; i < desc.layer_count; ++i) {
    const aai_detection_layer& row = desc.layers[i];
    aai_hand::Layer l;
    l.op = row.type;
    l.conv.in_channels = row.in_channels;
    l.conv.out_channels = row.out_channels;
    l.conv.kernel_w = l.conv.kernel_h = row.kernel;
    l.conv.groups = row.groups;
    l.conv.has_bias = row.has_bias;
    const std::vector<float> w = aai_hand_test::LayerWeights(l, &rng);
    // Slice numbers in the table count from 1, hence the - 1 here and in the copy. With the
    // lengths 10, 4 and 6, a row naming slice 2 must have 4 weights and starts at 10.
    EXPECT_EQ(static_cast<int64_t>(w.size()), desc.weight_lengths[row.weights - 1]);
    std::copy(w.begin(), w.end(), all.begin() + start[static_cast<size_t>(row.weights) - 1]);
  }
  return all;
}

// The detection network on the GPU follows the CPU within 2e-2 of each output's range, scores
// and decoded boxes of every prior, and really ran there.
TEST_F(HandGpu, DetectionFollowsTheCpu) {
  const std::string path = aai_hand_test::WriteWeights(
      DetectionWeights(*aai_hand_detection_network(), 9), "gpu_detection");
  const aai_hand_detection_config cpu_config{1, 0.5f, 10, 1, 0, path.c_str(), nullptr};
  const aai_hand_detection_config gpu_config{1, 0.5f, 10, 1, 0, path.c_str(), context_};
  aai_hand_detection_model* cpu = aai_hand_create_detection_model(&cpu_config);
  aai_hand_detection_model* gpu = aai_hand_create_detection_model(&gpu_config);
  std::remove(path.c_str());
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(aai_hand_detection_model_backend(gpu), 3);
  EXPECT_EQ(aai_hand_detection_model_backend(cpu), 0);
  aai_hand_test::Image frame = aai_hand_test::PositionFrame(640, 480, AAI_FORMAT_BGR);
  // Both runs write into the same boxes and count, which are not compared. The check uses the raw
  // arrays inside the two nets, where a score close to the threshold cannot change how many values
  // there are.
  aai_hand_box boxes[8];
  int32_t count = 0;
  ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), cpu), 0);
  ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), gpu), 0);
  const aai_detection_net* a = aai_hand_detection_model_net(cpu);
  const aai_detection_net* b = aai_hand_detection_model_net(gpu);
  // Equal prior counts come first, because the lengths below are taken from the CPU net and used
  // to read both.
  ASSERT_EQ(a->prior_count, b->prior_count);
  auto close = [](const float* x, const float* y, int64_t n, const char* what) {
    SCOPED_TRACE(what);
    const auto [lo, hi] = std::minmax_element(x, x + n);
    const float tolerance = 2e-2f * std::max(*hi - *lo, 1e-2f);
    for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i], tolerance) << i;
  };
  // The count is widened to 64 bits before it is multiplied.
  close(a->scores, b->scores, int64_t{a->prior_count} * a->classes, "scores");
  close(a->boxes, b->boxes, int64_t{a->prior_count} * 4, "boxes");
  aai_hand_destroy_detection_model(&cpu);
  aai_hand_destroy_detection_model(&gpu);
}

}  // namespace
