#include "inference/networks/ssd_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nexo::networks {
namespace {

TEST(SsdAnchors, CountsAndCentresOfTheDetectorsGrids) {
  struct Case {
    const char* network;
    int input;
    std::vector<AnchorLayer> layers;
    size_t anchors;
  };
  const Case cases[] = {
      {"face short range", 128, {{8, 2}, {16, 2}, {16, 2}, {16, 2}}, 896},
      {"face full range", 192, {{4, 1}}, 2304},
      {"palm", 192, {{8, 2}, {16, 6}}, 2016},
      {"pose", 224, {{8, 2}, {16, 2}, {32, 6}}, 2254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(makeAnchors(c.input, c.layers).size(), c.anchors);
  }

  // Short range: 16 x 16 cells of 2 anchors, then 8 x 8 cells of 6, row by row.
  const std::vector<AnchorLayer> layers{{8, 2}, {16, 6}};
  const std::vector<Anchor> a = makeAnchors(128, layers);
  ASSERT_EQ(a.size(), 896u);
  EXPECT_FLOAT_EQ(a[0].x, 0.5f / 16);
  EXPECT_FLOAT_EQ(a[1].x, 0.5f / 16);
  EXPECT_FLOAT_EQ(a[2].x, 1.5f / 16);  // the second cell of the first row
  EXPECT_FLOAT_EQ(a[2].y, 0.5f / 16);
  EXPECT_FLOAT_EQ(a[32].x, 0.5f / 16);  // the second row
  EXPECT_FLOAT_EQ(a[32].y, 1.5f / 16);
  EXPECT_FLOAT_EQ(a[511].x, 15.5f / 16);
  EXPECT_FLOAT_EQ(a[511].y, 15.5f / 16);
  for (size_t i = 512; i < 518; ++i) {
    EXPECT_FLOAT_EQ(a[i].x, 0.5f / 8);
    EXPECT_FLOAT_EQ(a[i].y, 0.5f / 8);
  }
  EXPECT_FLOAT_EQ(a[518].x, 1.5f / 8);
  EXPECT_FLOAT_EQ(a[895].x, 7.5f / 8);
  EXPECT_FLOAT_EQ(a[895].y, 7.5f / 8);

  // A side that the stride does not divide rounds the grid up.
  const std::vector<AnchorLayer> odd{{8, 1}};
  const std::vector<Anchor> b = makeAnchors(100, odd);
  ASSERT_EQ(b.size(), 13u * 13u);
  EXPECT_FLOAT_EQ(b[0].x, 0.5f / 13);

  const std::vector<AnchorLayer> bad_stride{{0, 2}}, no_anchors{{8, 0}};
  EXPECT_TRUE(makeAnchors(128, bad_stride).empty());
  EXPECT_TRUE(makeAnchors(128, no_anchors).empty());
  EXPECT_TRUE(makeAnchors(0, layers).empty());
}

// Four anchors on a 2 x 2 grid of a 128-pixel input: (0.25, 0.25), (0.75, 0.25), (0.25, 0.75),
// (0.75, 0.75); rows of a box, its size and one keypoint.
class SsdDecoding : public ::testing::Test {
 protected:
  const std::vector<AnchorLayer> layers_{{64, 1}};
  const std::vector<Anchor> anchors_ = makeAnchors(128, layers_);
  std::vector<float> boxes_ = std::vector<float>(4 * 6, 0.0f);
  std::vector<float> logits_ = std::vector<float>(4, -5.0f);
};

TEST_F(SsdDecoding, OffsetsInInputPixelsFromTheAnchorAndTheSigmoidScore) {
  const float row[6] = {12.8f, -6.4f, 32.0f, 64.0f, 0.0f, 12.8f};
  std::copy(row, row + 6, boxes_.begin() + 3 * 6);
  logits_[3] = std::log(0.8f / 0.2f);
  const std::vector<Detection> d = decodeDetections(boxes_, logits_, anchors_, 128, 1, 0.5f);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NEAR(d[0].cx, 0.85f, 1e-6);
  EXPECT_NEAR(d[0].cy, 0.70f, 1e-6);
  EXPECT_NEAR(d[0].width, 0.25f, 1e-6);
  EXPECT_NEAR(d[0].height, 0.5f, 1e-6);
  ASSERT_EQ(d[0].keypoints.size(), 1u);
  EXPECT_NEAR(d[0].keypoints[0].x, 0.75f, 1e-6);
  EXPECT_NEAR(d[0].keypoints[0].y, 0.85f, 1e-6);
  EXPECT_NEAR(d[0].score, 0.8f, 1e-6);
}

TEST_F(SsdDecoding, ClampsLogitsAndDropsWhatCannotBeABox) {
  for (size_t i = 0; i < 4; ++i) boxes_[i * 6 + 2] = boxes_[i * 6 + 3] = 10.0f;
  logits_ = {1000.0f, NAN, 0.0f, 3.0f};
  boxes_[3 * 6 + 2] = -1.0f;  // a negative width
  const std::vector<Detection> d = decodeDetections(boxes_, logits_, anchors_, 128, 1, 0.5f);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].score, 1.0f);  // clamped at 100, not infinite
  EXPECT_EQ(d[1].score, 0.5f);  // a logit of 0 reaches the threshold
  EXPECT_FLOAT_EQ(d[1].cx, 0.25f);

  // Sizes that do not fit: rows too short for the keypoints, one logit short, no anchors.
  EXPECT_TRUE(decodeDetections(boxes_, logits_, anchors_, 128, 2, 0.5f).empty());
  const std::vector<float> short_logits(3, 1.0f);
  EXPECT_TRUE(decodeDetections(boxes_, short_logits, anchors_, 128, 1, 0.5f).empty());
  EXPECT_TRUE(decodeDetections(boxes_, logits_, {}, 128, 1, 0.5f).empty());
}

Detection Box(float cx, float cy, float side, float score, float kx) {
  return Detection{cx, cy, side, side, {{kx, cy}}, score};
}

TEST(WeightedSuppression, MergesOverlapsByScoreAndKeepsTheRest) {
  // A and B overlap by 0.818; C is far; D overlaps A by 0.25, under the 0.3 that merges.
  const std::vector<Detection> in{
      Box(0.52f, 0.5f, 0.2f, 0.6f, 0.3f), Box(0.1f, 0.1f, 0.1f, 0.7f, 0.1f),
      Box(0.5f, 0.5f, 0.2f, 0.9f, 0.6f), Box(0.62f, 0.5f, 0.2f, 0.5f, 0.0f)};
  EXPECT_NEAR(intersectionOverUnion(in[0], in[2]), 0.036f / 0.044f, 1e-5);
  EXPECT_NEAR(intersectionOverUnion(in[2], in[3]), 0.25f, 1e-5);
  const std::vector<Detection> out = weightedSuppression(in, 0.3f);
  ASSERT_EQ(out.size(), 3u);
  // Highest first; the merged box spans the weighted edges (0.408 to 0.608).
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_NEAR(out[0].cx, 0.508f, 1e-6);
  EXPECT_NEAR(out[0].width, 0.2f, 1e-6);
  EXPECT_NEAR(out[0].cy, 0.5f, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, (0.9f * 0.6f + 0.6f * 0.3f) / 1.5f, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].cx, 0.1f);
  EXPECT_FLOAT_EQ(out[2].score, 0.5f);
  EXPECT_FLOAT_EQ(out[2].cx, 0.62f);

  EXPECT_TRUE(weightedSuppression({}).empty());
  EXPECT_EQ(intersectionOverUnion(Box(0.5f, 0.5f, 0.0f, 1.0f, 0.0f), in[2]), 0.0f);
}

}  // namespace
}  // namespace nexo::networks
