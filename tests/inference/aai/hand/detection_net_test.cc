/*
 * Exercises the hand detection network from generated weight files at three levels: the model's
 * own call with its limits and refusals, the raw scores and boxes against a double-precision
 * reference, and the whole detector with both of its networks. Each test writes its weights,
 * builds from the file, runs synthetic frames and deletes the file at the end. The reference test
 * looks past the returned box list into the net the model holds, so what it reads there follows
 * the latest run and must be read before the model is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "inference/aai/detection/aai_detection_net.h"
#include "inference/aai/hand/aai_hand_detection_net.h"
#include "keypoint_reference.h"
#include "scripted_hands.h"
#include "weight_files.h"

namespace {

// Positive values keep every variance positive; the file proves the arithmetic only.
std::string DetectionWeights() {
  // The fixed seed gives the same weights on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(0.02f, 0.2f);
  std::vector<float> weights(AAI_HAND_DETECTION_WEIGHTS);
  for (float& w : weights) w = value(rng);
  return aai_hand_test::WriteWeights(weights, "hand_detection");
}

TEST(HandDetectionNetwork, RunsOnLandscapeAndPortraitFrames) {
  const std::string path = DetectionWeights();
  ASSERT_FALSE(path.empty());
  // The rows vary orientation, frame size and preset. One frame has an odd width, 333, and preset
  // 7 must still give a working model.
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
    // Starting at -1 makes a run that never sets the count fail the check for at least 0.
    int32_t count = -1;
    ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), model), 0);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 8);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(std::isfinite(boxes[i].x1) && std::isfinite(boxes[i].y2));
      // Box corners are inclusive, hence the + 1, and the limit of 100 is the square of the 10 in
      // the config. A box from 5 to 14 on both axes covers 10 x 10 = 100 pixels and would fail,
      // since the area must be larger.
      EXPECT_GT((boxes[i].x2 - boxes[i].x1 + 1) * (boxes[i].y2 - boxes[i].y1 + 1), 100.0f);
      EXPECT_GT(boxes[i].score, 0.5f);
    }
    // The array holds 32 boxes. A maximum of 0 or 33 is refused with 1, where 8 was accepted.
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 0, frame.get(), model), 1);
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 33, frame.get(), model), 1);
    aai_hand_test::Image four = aai_hand_test::PositionFrame(c.width, c.height, AAI_FORMAT_4CH_B);
    EXPECT_EQ(aai_hand_run_detection_model(boxes, &count, 8, four.get(), model), 1);
    EXPECT_EQ(aai_hand_destroy_detection_model(&model), 0);
    EXPECT_EQ(model, nullptr);
  }
  {
    // Opening with both in and out keeps the existing content, so one byte changes and the length
    // stays. The end of the block closes the stream, which flushes the byte before creation reads
    // the file again.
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

namespace {

// Head outputs, channel-last per level, levels in order.
std::vector<double> Interleaved(const std::map<int32_t, aai_hand_test::Map>& nodes,
                                const int32_t* heads) {
  // The maps are addressed by channel, row and column, while the network's arrays keep the values
  // of one prior side by side. Channels therefore vary fastest, then columns, rows and levels.
  // With 3 classes, prior p has its scores at 3p to 3p + 2, and a cell with several priors lists
  // them one after another.
  std::vector<double> out;
  for (int level = 0; level < AAI_DETECTION_LEVELS; ++level) {
    const aai_hand_test::Map& m = nodes.at(heads[level]);
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        for (int c = 0; c < m.c; ++c) out.push_back(m.at(c, y, x));
  }
  return out;
}

// The tolerance scales with the spread of the expected values: boxes spanning 2.0 may differ by
// 2e-4. The floor of 1e-3 keeps it at 1e-7 or more when the values are almost equal. expected must
// not be empty, and actual must hold at least as many values, since a bare pointer carries no
// length to check.
void ExpectClose(const std::vector<double>& expected, const float* actual, const char* what) {
  SCOPED_TRACE(what);
  const auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
  const double tolerance = 1e-4 * std::max(*hi - *lo, 1e-3);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance) << i;
  }
}

// Scores and decoded boxes of every prior against a double-precision evaluation of the table,
// batch normalisation unfolded.
TEST(HandDetectionNetwork, MatchesAnIndependentDoubleEvaluation) {
  const aai_detection_net_desc& desc = *aai_hand_detection_network();
  std::vector<int64_t> offsets;
  const aai_hand::Network net = aai_hand_test::AsLayers(desc, &offsets);
  ASSERT_EQ(net.weight_count, AAI_HAND_DETECTION_WEIGHTS);
  const std::vector<float> weights = aai_hand_test::DetectionLayerWeights(desc, 17);
  const std::string path = aai_hand_test::WriteWeights(weights, "detection_reference");
  const aai_hand_detection_config config{1, 0.5f, 10, 1, 0, path.c_str(), nullptr};
  aai_hand_detection_model* model = aai_hand_create_detection_model(&config);
  ASSERT_NE(model, nullptr);
  aai_hand_test::Image frame = aai_hand_test::PositionFrame(160, 120, AAI_FORMAT_BGR);
  aai_hand_box boxes[8];
  int32_t count = 0;
  ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), model), 0);
  const aai_detection_net* run = aai_hand_detection_model_net(model);
  // The frame has the 160 x 120 size of the reference input. The sizes and loops below rest on
  // this prior count: 3 x 1118 = 3354 scores and 4 x 1118 = 4472 regressions.
  ASSERT_EQ(run->prior_count, 1118);

  aai_hand_test::Map input;
  input.w = 160;
  input.h = 120;
  input.c = 3;
  input.v.resize(3 * 160 * 120);
  // The frame stores BGR, so 2 - c puts red in plane 0. Bytes 0 and 255 become -0.99609375 and
  // 0.99609375. Rows are stepped by stride, which need not equal 3 x 160.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x)
        input.at(c, y, x) = (frame->data[y * frame->stride + x * 3 + (2 - c)] - 127.5) / 128.0;
  const auto nodes = aai_hand_test::Evaluate(net, weights, input, &offsets);
  std::vector<double> scores = Interleaved(nodes, desc.score_nodes);
  std::vector<double> regressions = Interleaved(nodes, desc.box_nodes);
  ASSERT_EQ(scores.size(), 3u * 1118);
  ASSERT_EQ(regressions.size(), 4u * 1118);
  for (size_t p = 0; p < 1118; ++p) {
    double* s = &scores[3 * p];
    // Softmax over the three classes of one prior. Subtracting the largest score leaves the ratios
    // alone and keeps each exponent at 0 or below, so exp cannot overflow.
    const double top = std::max({s[0], s[1], s[2]});
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += (s[k] = std::exp(s[k] - top));
    for (int k = 0; k < 3; ++k) s[k] /= sum;
    // Priors are read from the net under test, four floats each: centre x, centre y, width,
    // height. The reference therefore checks how boxes are decoded from priors, not how the priors
    // are made.
    const float* prior = static_cast<const float*>(run->priors->data) + 4 * p;
    double* d = &regressions[4 * p];
    // Centre offsets are scaled by 0.1 and the prior's size, and sizes by the exponential of 0.2
    // times the regression. With d[0] = 1 and a prior at 0.5 of width 0.2, the centre moves to
    // 0.52; d[2] = 0 keeps the width at 0.2. All four values go into locals first, because the
    // corners then overwrite d.
    const double cx = d[0] * 0.1 * prior[2] + prior[0], cy = d[1] * 0.1 * prior[3] + prior[1];
    const double w = std::exp(d[2] * 0.2) * prior[2], h = std::exp(d[3] * 0.2) * prior[3];
    d[0] = cx - w / 2;
    d[1] = cy - h / 2;
    d[2] = cx + w / 2;
    d[3] = cy + h / 2;
  }
  ExpectClose(scores, run->scores, "scores");
  ExpectClose(regressions, run->boxes, "boxes");
  // The model runs the direct kernels; the network under the other two algorithms gives the same
  // values. Every layer is one the channel-blocked kernels compute, so that one runs whole too.
  for (int32_t algorithm : {AAI_CONV_BLOCKED, AAI_CONV_PACKED}) {
    SCOPED_TRACE(algorithm);
    const aai_detection_net_config c{path.c_str(), 160, 120, 0, 1, 0, nullptr, algorithm};
    aai_detection_net* other = aai_detection_net_create(&desc, &c);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(aai_detection_net_run(other, frame.get()), 0);
    ExpectClose(scores, other->scores, "scores");
    ExpectClose(regressions, other->boxes, "boxes");
    aai_detection_net_destroy(&other);
  }
  // A second run gives the same bits; a changed frame other scores.
  const std::vector<float> first(run->scores, run->scores + scores.size());
  // The scores were copied because run->scores shows the latest run. The comparison asks for
  // identical bits, with no tolerance.
  ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, frame.get(), model), 0);
  EXPECT_EQ(std::memcmp(first.data(), run->scores, first.size() * sizeof(float)), 0);
  aai_hand_test::Image changed = aai_hand_test::PositionFrame(160, 120, AAI_FORMAT_BGR);
  // Inverts the first 60 pixels of rows 40 to 79. XOR with 0xff changes each byte it touches, 10
  // to 245 for example, so the two frames are sure to differ.
  for (int y = 40; y < 80; ++y) {
    for (int x = 0; x < 3 * 60; ++x) changed->data[y * changed->stride + x] ^= 0xff;
  }
  ASSERT_EQ(aai_hand_run_detection_model(boxes, &count, 8, changed.get(), model), 0);
  EXPECT_NE(std::memcmp(first.data(), run->scores, first.size() * sizeof(float)), 0);
  std::remove(path.c_str());
  aai_hand_destroy_detection_model(&model);
}

}  // namespace

#include "inference/aai/hand/aai_hand.h"

namespace {

// A detector built from weight files runs its own networks end to end, in both modes. The
// weights are generated, so what it finds says nothing about hands.
TEST(HandDetectorFromFiles, ProcessesFramesWithItsOwnNetworks) {
  std::vector<float> detection(AAI_HAND_DETECTION_WEIGHTS, 0.05f);
  const std::string detection_path = aai_hand_test::WriteWeights(detection, "files_detection");
  const aai_hand::Network net = aai_hand::KeypointNetwork(0);
  const std::string keypoint_path =
      aai_hand_test::WriteWeights(aai_hand_test::NetworkWeights(net, 9), "files_keypoints");
  for (int32_t mode : {AAI_HAND_MODE_EVERY_FRAME, AAI_HAND_MODE_TRACKING}) {
    SCOPED_TRACE(mode);
    aai_hand_detector_config config = aai_hand_test::TrackingConfig();
    config.mode = mode;
    config.detection_model_path = detection_path.c_str();
    config.keypoint_model_path = keypoint_path.c_str();
    config.metal_library_path = "";
    aai_hand_detector_context* ctx = aai_hand_create_detector_context(&config);
    ASSERT_NE(ctx, nullptr);
    aai_hand_info* info = aai_hand_create_detector_info(8);
    // The detector accepts four-channel frames too, although the detection model called directly
    // refuses them with 1.
    for (int32_t format : {AAI_FORMAT_BGR, AAI_FORMAT_4CH_B}) {
      aai_hand_test::Image frame = aai_hand_test::PositionFrame(640, 480, format);
      EXPECT_EQ(aai_hand_detector_process(info, frame.get(), ctx), 0);
      EXPECT_GE(info->count, 0);
      EXPECT_LE(info->count, 8);
    }
    if (mode == AAI_HAND_MODE_EVERY_FRAME) {
      // The detection network refuses a one-channel frame (a tracking frame without a scheduled
      // detection and without hands runs no network).
      aai_hand_test::Image gray(aai_image_create(64, 48, AAI_FORMAT_GRAY));
      // The planted 5 would show a failed call that cleared or rewrote the count.
      info->count = 5;
      EXPECT_EQ(aai_hand_detector_process(info, gray.get(), ctx), 1);
      EXPECT_EQ(info->count, 5) << "a failed frame leaves the list";
    }
    aai_hand_destroy_detector_info(&info);
    EXPECT_EQ(aai_hand_destroy_detector_context(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
  }
  std::remove(detection_path.c_str());
  std::remove(keypoint_path.c_str());
}

}  // namespace
