/*
 * Checks the three variants of the hand keypoint network built from generated weight files. The
 * parameterised tests take the variant as their parameter and cover repeatability, refusals,
 * agreement with a double-precision reference and the failure of channel-blocked convolutions.
 * CompareWithReference does the numerical work: it runs the model, evaluates the same layer table
 * on the same pixels, and applies to the raw reference outputs the reordering, scaling and softmax
 * that the model's result already contains. Plain tests cover the weight counts and missing
 * arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "inference/aai/conv_layer_sweep.h"
#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "inference/aai/hand/keypoint_layers.h"
#include "inference/aai/toolkit/matrix.h"
#include "keypoint_reference.h"
#include "support/log_capture.h"
#include "weight_files.h"

namespace {

// aai_matrix_destroy takes the address of a pointer, so it gets the address of the deleter's own
// parameter. unique_ptr does not call the deleter for a null image.
struct ImageDeleter {
  void operator()(aai_matrix* m) const { aai_matrix_destroy(&m); }
};
using Image = std::unique_ptr<aai_matrix, ImageDeleter>;

// x counts bytes, not pixels, so the format must have three bytes a pixel. Byte 100 of row 50 with
// seed 1 is (700 + 650 + 31) & 255 = 101. Going from seed 1 to seed 2 adds 31 modulo 256 and so
// changes every byte of the image.
Image Pattern(int32_t side, int32_t format, int32_t seed) {
  Image image(aai_image_create(side, side, format));
  for (int32_t y = 0; y < side; ++y) {
    for (int32_t x = 0; x < side * 3; ++x) {
      image->data[y * image->stride + x] = static_cast<uint8_t>((x * 7 + y * 13 + seed * 31) & 255);
    }
  }
  return image;
}

// The counts the layer tables give: variant 0 holds what its file stores; the 224 x 224 tables
// hold 1,557 values more than their files were said to.
TEST(HandKeypointNetwork, WeightCountsFollowTheTables) {
  EXPECT_EQ(aai_hand_keypoint_weight_count(0), 429162);
  EXPECT_EQ(aai_hand_keypoint_weight_count(1), 507540);
  EXPECT_EQ(aai_hand_keypoint_weight_count(2), 507798);
  // A variant outside 0 to 2 gives a count of 0, not an error.
  EXPECT_EQ(aai_hand_keypoint_weight_count(3), 0);
  EXPECT_EQ(aai_hand::KeypointNetwork(0).edge_count, 191);
}

class KeypointVariant : public ::testing::TestWithParam<int32_t> {};

TEST_P(KeypointVariant, RunsFromAGeneratedFileAndFollowsTheInput) {
  const int32_t variant = GetParam();
  const aai_hand::Network net = aai_hand::KeypointNetwork(variant);
  const std::string path = aai_hand_test::WriteWeights(
      aai_hand_test::NetworkWeights(net, 7 + variant), "keypoints" + std::to_string(variant));
  ASSERT_FALSE(path.empty());
  const aai_hand_keypoint_config config{1, path.c_str(), nullptr};
  aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&config, variant);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(aai_hand_keypoint_model_backend(model), 0);

  const int32_t side = aai_hand_keypoint_input_size(variant);
  Image crop = Pattern(side, AAI_FORMAT_BGR, 1);
  // Zeroing the results first matters for the memcmp below, which covers the whole struct:
  // anything a run does not write is then equal in both.
  aai_hand_keypoint_result first{}, second{}, other{};
  ASSERT_EQ(aai_hand_run_keypoint_model(&first, crop.get(), model, variant), 0);
  ASSERT_EQ(aai_hand_run_keypoint_model(&second, crop.get(), model, variant), 0);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0) << "a second run differs";
  for (const aai_hand_point& p : first.keypoints) {
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    // Only variant 0 has a depth output; the others must report exactly 0.
    if (variant != 0) {
      EXPECT_EQ(p.z, 0.0f);
    }
  }
  float sum = 0.0f;
  for (float s : first.handedness) sum += s;
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
  // Only variant 2 scores writing. The others report -1, which cannot be mistaken for a
  // probability.
  if (variant == 2) {
    EXPECT_GT(first.writing_score, 0.0f);
    EXPECT_LT(first.writing_score, 1.0f);
  } else {
    EXPECT_EQ(first.writing_score, -1.0f);
  }

  Image changed = Pattern(side, AAI_FORMAT_BGR, 2);
  ASSERT_EQ(aai_hand_run_keypoint_model(&other, changed.get(), model, variant), 0);
  // Guards against a network that ignores its input, which the repeatability check above would let
  // through.
  EXPECT_NE(std::memcmp(first.keypoints, other.keypoints, sizeof first.keypoints), 0);

  // A crop of another size is resized first; keypoints land in crop pixels.
  Image larger = Pattern(side * 2, AAI_FORMAT_RGB, 1);
  ASSERT_EQ(aai_hand_run_keypoint_model(&other, larger.get(), model, variant), 0);
  Image gray(aai_image_create(side, side, AAI_FORMAT_GRAY));
  EXPECT_EQ(aai_hand_run_keypoint_model(&other, gray.get(), model, variant), 1);
  // The model is good and the crop is good; the unknown variant alone causes the refusal.
  EXPECT_EQ(aai_hand_run_keypoint_model(&other, crop.get(), model, 3), 1);
  EXPECT_EQ(aai_hand_destroy_keypoint_model(&model, variant), 0);
  EXPECT_EQ(model, nullptr);

  // One changed byte in the file is refused.
  {
    // The block ends before the model is created again, so the changed byte has reached the file
    // by then.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1001);
    f.put('\x5a');
  }
  EXPECT_EQ(aai_hand_create_keypoint_model(&config, variant), nullptr);
  std::remove(path.c_str());
}

std::vector<double> SoftmaxOf(const std::vector<double>& v, size_t count) {
  std::vector<double> r(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count));
  double top = *std::max_element(r.begin(), r.end()), sum = 0;
  for (double& x : r) sum += (x = std::exp(x - top));
  for (double& x : r) x /= sum;
  return r;
}

// Sizes are compared first, as the loop indexes both vectors. The tolerance is 1e-4 of the
// expected spread, so x values spanning 200 pixels may differ by 0.02. A single value has no
// spread, and the floor then gives 1e-7.
void ExpectClose(const std::vector<double>& expected, const std::vector<float>& actual,
                 const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(expected.size(), actual.size());
  const auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
  const double tolerance = 1e-4 * std::max(*hi - *lo, 1e-3);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
  }
}

// Declared here because the test below calls it before its definition.
void CompareWithReference(int32_t variant, int32_t algorithm);

// Every output against the double-precision evaluation of the table, without folding, under each
// convolution algorithm.
TEST_P(KeypointVariant, MatchesAnIndependentDoubleEvaluation) {
  const int32_t variant = GetParam();
  // The blocked algorithm is not in this list, since no keypoint model can be built with it. A
  // failed assertion inside the helper returns from the helper only, so the other algorithm is
  // still tried.
  for (int32_t algorithm : {0, 2}) {
    SCOPED_TRACE(algorithm);
    CompareWithReference(variant, algorithm);
  }
}

// The channel-blocked algorithm leaves its outputs blocked, which the planar layers of these
// networks (warp, pooling, products, reshapes) refuse: the graph is not built rather than wrong.
// The first refusal comes from the warp (variant 0) or the first pool (variants 1 and 2), at
// prepare, reading the blocked output of the convolution before it.
TEST_P(KeypointVariant, BlockedConvolutionsAreRefused) {
  const int32_t variant = GetParam();
  const aai_hand::Network net = aai_hand::KeypointNetwork(variant);
  const std::string path = aai_hand_test::WriteWeights(aai_hand_test::NetworkWeights(net, 5),
                                                       "blocked" + std::to_string(variant));
  const aai_hand_keypoint_config config{1, path.c_str(), nullptr, AAI_CONV_BLOCKED};
  // The capture has to be in place before creation: a null return does not tell which node
  // refused, and that is read from the log.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_hand_create_keypoint_model(&config, variant), nullptr);
  const aai_layer_test::Failure refused = aai_layer_test::ParseFailure(log.Said("aai"));
  // The node that refused, and what it is in the graph the direct kernels build.
  static constexpr struct {
    // Indexed by variant, so a new variant needs its own row.
    int32_t node, type, input_type;
  } kRefusing[3] = {{174, AAI_OP_AFFINE, AAI_OP_CONV_BN_ACT},
                    {69, AAI_OP_AVGPOOL, AAI_OP_CONV_BN_ACT},
                    {69, AAI_OP_AVGPOOL, AAI_OP_CONV_BN_ACT}};
  EXPECT_EQ(refused.node, kRefusing[variant].node);
  EXPECT_STREQ(refused.stage, "prepare");
  // The refused graph is gone, so the same file is built again with the direct algorithm to look
  // the node up. This relies on node numbers being the same under both algorithms, and it is why
  // the file is deleted only at the end.
  const aai_hand_keypoint_config direct{1, path.c_str(), nullptr, AAI_CONV_DIRECT};
  aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&direct, variant);
  ASSERT_NE(model, nullptr);
  aai_computation_graph* graph = aai_hand_keypoint_model_graph(model);
  aai_cg_input first{};
  ASSERT_EQ(aai_cg_resolve_input(graph, refused.node, 0, &first), 0);
  EXPECT_EQ(aai_cg_node_type(graph, refused.node), kRefusing[variant].type);
  EXPECT_EQ(aai_cg_node_type(graph, first.id), kRefusing[variant].input_type);
  aai_hand_destroy_keypoint_model(&model, variant);
  std::remove(path.c_str());
}

void CompareWithReference(int32_t variant, int32_t algorithm) {
  const aai_hand::Network net = aai_hand::KeypointNetwork(variant);
  const std::vector<float> weights = aai_hand_test::NetworkWeights(net, 21 + variant);
  const std::string path =
      aai_hand_test::WriteWeights(weights, "reference" + std::to_string(variant));
  const aai_hand_keypoint_config config{1, path.c_str(), nullptr, algorithm};
  aai_hand_keypoint_model* model = aai_hand_create_keypoint_model(&config, variant);
  ASSERT_NE(model, nullptr);
  const int32_t side = net.input_size;
  Image crop = Pattern(side, AAI_FORMAT_BGR, 3);
  aai_hand_keypoint_result result{};
  ASSERT_EQ(aai_hand_run_keypoint_model(&result, crop.get(), model, variant), 0);
  aai_hand_destroy_keypoint_model(&model, variant);
  std::remove(path.c_str());

  aai_hand_test::Map input;
  input.w = input.h = side;
  input.c = 3;
  input.v.resize(static_cast<size_t>(3) * side * side);
  // Bytes are scaled to 0 to 1 and the channels stay in the order the crop stores them; nothing is
  // swapped here.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        input.at(c, y, x) = crop->data[y * crop->stride + x * 3 + c] / 255.0;
  const auto nodes = aai_hand_test::Evaluate(net, weights, input);
  // Entry i names the network point that becomes keypoint i of the result. Keypoint 0 comes from
  // point 20, and the others come in groups of four, each in reverse: keypoints 1 to 4 are points
  // 3, 2, 1, 0.
  static constexpr int kOrder[21] = {20, 3, 2,  1,  0,  7,  6,  5,  4,  11, 10,
                                     9,  8, 15, 14, 13, 12, 19, 18, 17, 16};
  std::vector<double> xs, ys, zs;
  std::vector<float> got_x, got_y, got_z;
  const std::vector<double>& points = nodes.at(net.outputs[0]).v;
  for (int i = 0; i < 21; ++i) {
    const int m = kOrder[i];
    if (variant == 0) {
      // For variant 0 the fourth output holds the six values of a 2 x 3 affine transform. Points
      // go from 0..1 to -1..1, through the transform and back to pixels. With the identity 1, 0,
      // 0, 0, 1, 0 and a side of 80, x = 0.75 gives u = 0.5 and then 1.5 / 2 * 80 = 60.
      const std::vector<double>& a = nodes.at(net.outputs[3]).v;
      const double u = 2 * points[3 * m] - 1, v = 2 * points[3 * m + 1] - 1;
      xs.push_back(((a[0] * u + a[1] * v + a[2]) + 1) / 2 * side);
      ys.push_back(((a[3] * u + a[4] * v + a[5]) + 1) / 2 * side);
      zs.push_back(points[3 * m + 2]);
    } else {
      // These variants give two values a point, not three, and need no transform: 0.25 on a side
      // of 224 is pixel 56.
      xs.push_back(points[2 * m] * side);
      ys.push_back(points[2 * m + 1] * side);
      zs.push_back(0.0);
    }
    got_x.push_back(result.keypoints[i].x);
    got_y.push_back(result.keypoints[i].y);
    got_z.push_back(result.keypoints[i].z);
  }
  ExpectClose(xs, got_x, "x");
  ExpectClose(ys, got_y, "y");
  ExpectClose(zs, got_z, "z");
  ExpectClose(SoftmaxOf(nodes.at(net.outputs[1]).v, 3),
              std::vector<float>(result.handedness, result.handedness + 3), "handedness");
  // The softmax must run over all 50 scores before the list is cut to the 30 the result is
  // compared on. Cutting first would leave a smaller sum and make each probability too large.
  std::vector<double> gestures = SoftmaxOf(nodes.at(net.outputs[2]).v, 50);
  gestures.resize(30);
  ExpectClose(gestures, std::vector<float>(result.gesture_scores, result.gesture_scores + 30),
              "gestures");
  if (variant == 2) {
    // The writing score is the second of two class probabilities. For variant 2 the fourth output
    // holds these classes, where variant 0 has its transform.
    ExpectClose({SoftmaxOf(nodes.at(net.outputs[3]).v, 2)[1]},
                std::vector<float>{result.writing_score}, "writing");
  }
}

// Runs each parameterised test once for each variant. The values also index the table of refusing
// nodes, so they must stay within its rows.
INSTANTIATE_TEST_SUITE_P(AllVariants, KeypointVariant, ::testing::Values(0, 1, 2));

TEST(HandKeypointNetwork, RefusesMissingArguments) {
  const aai_hand_keypoint_config no_path{1, nullptr, nullptr};
  EXPECT_EQ(aai_hand_create_keypoint_model(&no_path, 0), nullptr);
  const aai_hand_keypoint_config missing{1, "/nonexistent/hand.model", nullptr};
  EXPECT_EQ(aai_hand_create_keypoint_model(&missing, 0), nullptr);
  EXPECT_EQ(aai_hand_create_keypoint_model(&missing, 3), nullptr);
  EXPECT_EQ(aai_hand_destroy_keypoint_model(nullptr, 0), 1);
  // Here the address is valid but the model behind it is null, which also returns 1.
  aai_hand_keypoint_model* none = nullptr;
  EXPECT_EQ(aai_hand_destroy_keypoint_model(&none, 5), 1);
}

}  // namespace
