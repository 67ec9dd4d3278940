#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "inference/aai/hand/aai_hand_detection_net.h"
#include "scripted_hands.h"
#include "weight_files.h"

namespace {

// Positive values keep every variance positive; the file proves the arithmetic only.
std::string DetectionWeights() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(0.02f, 0.2f);
  std::vector<float> weights(AAI_HAND_DETECTION_WEIGHTS);
  for (float& w : weights) w = value(rng);
  return aai_hand_test::WriteWeights(weights, "hand_detection");
}

TEST(HandDetectionNetwork, RunsOnLandscapeAndPortraitFrames) {
  const std::string path = DetectionWeights();
  ASSERT_FALSE(path.empty());
  const struct {
    int32_t portrait;
    int32_t width;
    int32_t height;
    int32_t preset;
  } cases[] = {{0, 640, 480, 1}, {1, 720, 1280, 1}, {0, 333, 200, 0}, {0, 320, 240, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const aai_hand_detection_config config{1,          0.5f,         10,     c.preset,
                                           c.portrait, path.c_str(), nullptr};
    aai_hand_detection_model* model = aai_hand_create_detection_model(&config);
    ASSERT_NE(model, nullptr);
    aai_hand_test::Image frame = aai_hand_test::PositionFrame(c.width, c.height, AAI_FORMAT_BGR);
    aai_hand_box boxes[32];
    int32_t count = -1;
    ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), model), 0);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 8);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(std::isfinite(boxes[i].x1) && std::isfinite(boxes[i].y2));
      EXPECT_GT((boxes[i].x2 - boxes[i].x1 + 1) * (boxes[i].y2 - boxes[i].y1 + 1), 100.0f);
      EXPECT_GT(boxes[i].score, 0.5f);
    }
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 0, frame.get(), model), 1);
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 33, frame.get(), model), 1);
    aai_hand_test::Image four = aai_hand_test::PositionFrame(c.width, c.height, AAI_FORMAT_4CH_B);
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 8, four.get(), model), 1);
    EXPECT_EQ(aai_hand_destroy_detection_model(&model), 0);
    EXPECT_EQ(model, nullptr);
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 * 1000);
    f.put('\x7f');
  }
  const aai_hand_detection_config config{1, 0.5f, 10, 1, 0, path.c_str(), nullptr};
  EXPECT_EQ(aai_hand_create_detection_model(&config), nullptr);
  EXPECT_EQ(aai_hand_destroy_detection_model(nullptr), 1);
  std::remove(path.c_str());
}

}  // namespace
