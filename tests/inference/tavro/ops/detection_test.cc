// Detection, proposal, ROI pooling and box suppression operators through real sessions against
// loops written from their definitions. Scores are distinct, so the order of equal scores never
// decides a verdict.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "inference/tavro/ops/session_runner.h"

namespace Tavro::test {
namespace {

// Two corners, (x0, y0) and (x1, y1). Nothing here orders them, so code that needs x0 <= x1 and y0
// <= y1, such as iou, relies on its caller.
struct Box {
  float x0, y0, x1, y1;
};

// Moves a prior by four offsets: the first two shift the centre in units of the prior's size, the
// last two scale the size through exp. For a prior from 0 to 2, offset 0.5 and variance 0.1, the
// centre goes to 0.5 * 0.1 * 2 + 1 = 1.1. Zero offsets give the prior back, up to rounding.
Box decodeBox(const Box& p, const float* var, const float* off) {
  const float w = p.x1 - p.x0, h = p.y1 - p.y0;
  const float cx = off[0] * var[0] * w + (p.x0 + p.x1) * 0.5f;
  const float cy = off[1] * var[1] * h + (p.y0 + p.y1) * 0.5f;
  // These are half sizes, so that both corners follow from the centre; exp keeps them from turning
  // negative for a well-ordered prior.
  const float hw = std::exp(off[2] * var[2]) * w * 0.5f;
  const float hh = std::exp(off[3] * var[3]) * h * 0.5f;
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

// Intersection over union. Boxes (0, 0, 2, 2) and (1, 0, 3, 2) share 1 * 2 = 2 and cover 4 + 4 - 2
// = 6, which gives 1/3. Boxes that merely touch pass the sign test and give 0, but two touching
// boxes of zero area would divide 0 by 0, so bruteSuppression checks the areas as well.
float iou(const Box& a, const Box& b) {
  const float iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (iw < 0 || ih < 0) return 0.0f;
  const float inter = iw * ih;
  return inter / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter);
}

// Distinct scores in (0, 1), shuffled by the seed.
std::vector<float> distinctScores(int n, uint32_t seed) {
  std::vector<float> s(n);
  // Midpoints of n equal steps: n = 4 gives 0.125, 0.375, 0.625 and 0.875, so neither 0 nor 1
  // occurs.
  for (int i = 0; i < n; ++i) s[i] = (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
  std::vector<float> keys = seededValues(n, seed);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorting the indices by their keys makes a permutation, so each score is used exactly once even
  // if two keys tie.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) out[i] = s[order[i]];
  return out;
}

// Priors in two clusters so that suppression has work: boxes then variances, as channels 0, 1.
std::vector<float> clusteredPriors(int priors, uint32_t seed) {
  const std::vector<float> r = seededValues(priors * 2, seed, 0.0f, 0.08f);
  std::vector<float> data(priors * 8);
  for (int i = 0; i < priors; ++i) {
    // Even priors sit near x = 0.3 and odd ones near 0.6. With a jitter of 0 to 0.08 and a size of
    // 0.3 by 0.2, two priors of one cluster have an IoU of at least about 0.28 and two of
    // different clusters at most about 0.15, before any offsets are applied.
    const float cx = (i % 2 == 0 ? 0.3f : 0.6f) + r[2 * i];
    const float cy = 0.4f + r[2 * i + 1];
    const float boxes[4] = {cx - 0.15f, cy - 0.1f, cx + 0.15f, cy + 0.1f};
    const float variances[4] = {0.1f, 0.1f, 0.2f, 0.2f};
    std::copy(boxes, boxes + 4, data.begin() + 4 * i);
    // All boxes come before all variances: with 10 priors, the box of prior 1 starts at index 4
    // and its variances at 44.
    std::copy(variances, variances + 4, data.begin() + 4 * priors + 4 * i);
  }
  return data;
}

// One parameter set for the operator and its reference. In the reference, keep limits the boxes of
// each class and then the rows of all classes together; refined adds the armConf and armLoc
// inputs.
struct DetectionCase {
  int classes;
  int keep;
  float scoreThreshold;
  float overlapThreshold;
  bool refined;
};

// Returns the expected rows as flat groups of six floats: label, score and the four corners, best
// score first. The arm inputs are read only when c.refined is set.
std::vector<float> naiveDetection(const DetectionCase& c, int priors, const std::vector<float>& loc,
                                  const std::vector<float>& conf, const std::vector<float>& prior,
                                  const std::vector<float>& armConf,
                                  const std::vector<float>& armLoc) {
  struct Candidate {
    Box box;
    int label;
    float score;
  };
  std::vector<Box> boxes(priors);
  for (int i = 0; i < priors; ++i) {
    const Box p{prior[4 * i], prior[4 * i + 1], prior[4 * i + 2], prior[4 * i + 3]};
    const float* var = prior.data() + 4 * priors + 4 * i;
    // The refined form decodes twice with the same variances: armLoc moves the prior first, then
    // loc moves the result. Swapping the two would give other boxes, since each step scales by the
    // size of the box it starts from.
    boxes[i] = c.refined ? decodeBox(decodeBox(p, var, armLoc.data() + 4 * i), var, &loc[4 * i])
                         : decodeBox(p, var, &loc[4 * i]);
  }
  std::vector<Candidate> all;
  // Label 0 is background and is skipped, so a case with one class yields no rows.
  for (int k = 1; k < c.classes; ++k) {
    std::vector<Candidate> cands;
    for (int i = 0; i < priors; ++i) {
      // Scores are grouped by prior: with 3 classes, class 1 of prior 2 is at 2 * 3 + 1 = 7.
      float score = conf[i * c.classes + k];
      // A second arm score below 0.01 marks the prior as background for all labels. A score of 0
      // then fails the strict comparison below, as long as the threshold is not negative.
      if (c.refined && 0.01f > armConf[2 * i + 1]) score = 0;
      if (score > c.scoreThreshold) cands.push_back({boxes[i], k, score});
    }
    std::sort(cands.begin(), cands.end(),
              [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<Candidate> kept;
    for (const Candidate& cand : cands) {
      bool drop = false;
      // Greedy suppression: candidates arrive in falling score order and are tested against kept
      // boxes only, so a box that was itself dropped cannot remove another one. An overlap equal
      // to the threshold is still allowed.
      for (const Candidate& k2 : kept) drop = drop || iou(k2.box, cand.box) > c.overlapThreshold;
      if (drop) continue;
      kept.push_back(cand);
      // Tested after the push, so the class ends as soon as it has keep boxes; keep = 1 leaves
      // just its best one.
      if (static_cast<int>(kept.size()) >= c.keep) break;
    }
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // The second limit, across classes: with keep = 4 and two foreground classes up to 8 candidates
  // arrive and the best 4 stay. The minimum stops resize from adding blank candidates when there
  // are fewer.
  all.resize(std::min<size_t>(all.size(), c.keep));
  std::vector<float> rows;
  for (const Candidate& d : all) {
    rows.insert(rows.end(),
                {static_cast<float>(d.label), d.score, d.box.x0, d.box.y0, d.box.x1, d.box.y1});
  }
  return rows;
}

TEST(DetectionOutputOp, KeepsTheBestBoxesPerClassAfterSuppression) {
  const int priors = 10;
  // The cases cover a tight limit, a limit far above the 3 * 10 possible candidates, background as
  // the sole class, the refined inputs, and a limit of a single row.
  const DetectionCase cases[] = {
      {3, 4, 0.3f, 0.45f, false}, {4, 100, 0.2f, 0.3f, false}, {1, 10, 0.0f, 0.5f, false},
      {3, 5, 0.25f, 0.4f, true},  {3, 1, 0.1f, 0.9f, false},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.classes << " " << c.keep << " " << c.refined);
    const std::vector<float> loc = seededValues(4 * priors, 2, -0.5f, 0.5f);
    const std::vector<float> conf = distinctScores(priors * c.classes, 3);
    const std::vector<float> prior = clusteredPriors(priors, 4);
    std::vector<float> armConf = distinctScores(2 * priors, 5);
    // Index 3 is 2 * 1 + 1, the second score of prior 1. The smallest score distinctScores makes
    // for 20 entries is 0.5 / 20 = 0.025, so no other prior falls below the 0.01 limit.
    armConf[3] = 0.001f;  // prior 1 is background for every class
    const std::vector<float> armLoc = seededValues(4 * priors, 6, -0.3f, 0.3f);
    ModelBuilder b;
    std::vector<int> inputs = {b.input("loc", {1, 4 * priors, 1, 1}, DataFormat_NC4HW4),
                               b.input("conf", {1, priors * c.classes, 1, 1}, DataFormat_NC4HW4),
                               b.input("prior", {1, 2, 4 * priors, 1}, DataFormat_NC4HW4)};
    std::vector<Feed> feeds = {{"loc", {1, 4 * priors, 1, 1}, loc},
                               {"conf", {1, priors * c.classes, 1, 1}, conf},
                               {"prior", {1, 2, 4 * priors, 1}, prior}};
    if (c.refined) {
      // Inputs are passed to the op as a list, so these two must follow loc, conf and prior in
      // this order.
      inputs.push_back(b.input("armConf", {1, 2 * priors, 1, 1}, DataFormat_NC4HW4));
      inputs.push_back(b.input("armLoc", {1, 4 * priors, 1, 1}, DataFormat_NC4HW4));
      feeds.push_back({"armConf", {1, 2 * priors, 1, 1}, armConf});
      feeds.push_back({"armLoc", {1, 4 * priors, 1, 1}, armLoc});
    }
    DetectionOutputT p;
    p.classCount = c.classes;
    p.keepTopK = c.keep;
    p.confidenceThreshold = c.scoreThreshold;
    p.nmsThreshold = c.overlapThreshold;
    b.markOutput(b.op1(OpType_DetectionOutput, "det", inputs, param(p)));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run(feeds), kNoError);
    const std::vector<float> expected =
        naiveDetection(c, priors, loc, conf, prior, armConf, armLoc);
    // Background alone must give an output with zero rows in dimension 2. The reference is empty
    // here too, so the case has to leave before the check that demands at least one row.
    if (c.classes < 2) {
      EXPECT_EQ(net.shape("det")[2], 0);
      continue;
    }
    // Keeps the comparison from passing on two empty results.
    ASSERT_GT(expected.size(), 0u);
    const std::vector<float> rows = net.read<float>("det");
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], expected[i], 1e-5) << i;
  }
}

TEST(DetectionOutputOp, RefusesScoresShorterThanItsClassesAndRunsOnNanBoxes) {
  const int priors = 4;
  // Three classes over four priors need exactly the 12 scores that conf holds, so this case must
  // run.
  for (const int classes : {3, 9}) {
    SCOPED_TRACE(classes);
    ModelBuilder b;
    const int loc = b.input("loc", {1, 16, 1, 1}, DataFormat_NC4HW4);
    const int conf = b.input("conf", {1, 12, 1, 1}, DataFormat_NC4HW4);
    const int prior = b.input("prior", {1, 2, 16, 1}, DataFormat_NC4HW4);
    DetectionOutputT p;
    p.classCount = classes;
    p.keepTopK = 5;
    p.nmsThreshold = 0.5f;
    b.markOutput(b.op1(OpType_DetectionOutput, "det", {loc, conf, prior}, param(p)));
    SessionRunner net(b);
    // The session must come up in both cases; the refusal is expected from run.
    ASSERT_TRUE(net.ready());
    std::vector<float> priorValues = clusteredPriors(priors, 1);
    // Prior 0 loses its x0 and prior 1 its y0. Only the return code is checked, not the rows such
    // boxes lead to.
    priorValues[0] = priorValues[5] = NAN;
    const ErrorCode code = net.run({{"loc", {1, 16, 1, 1}, seededValues(16, 2)},
                                    {"conf", {1, 12, 1, 1}, distinctScores(12, 3)},
                                    {"prior", {1, 2, 16, 1}, priorValues}});
    // Nine classes over four priors would need 36 scores; twelve are given.
    EXPECT_EQ(code == kNoError, classes == 3);
  }
}

TEST(ProposalOp, RanksMovedAnchorsAndSuppressesOverlaps) {
  const int height = 3, width = 4;
  const std::vector<float> ratios = {0.5f, 2.0f}, scales = {2.0f};
  // Anchors per position: two ratios times one scale.
  const int a = 2;
  // The reference cuts the ranking only for counts of 1 and up, so 0 means no limit. There are 2 *
  // 3 * 4 = 24 anchors, so 5 can cut and 100 cannot.
  for (const int preNms : {0, 5, 100}) {
    SCOPED_TRACE(preNms);
    const std::vector<float> scores = distinctScores(2 * a * height * width, 7);
    const std::vector<float> deltas = seededValues(4 * a * height * width, 8, -0.3f, 0.3f);
    // Image height first, then width: the reference clips y to 49 and x to 59.
    const std::vector<float> info = {50.0f, 60.0f, 1.0f};
    ProposalT p;
    p.featureStride = 16;
    p.baseSize = 16;
    p.preNmsCount = preNms;
    p.keptCount = 6;
    p.nmsThreshold = 0.5f;
    p.minSize = 4;
    p.ratios = std::make_unique<BlobT>();
    p.ratios->float32Data = ratios;
    p.scales = std::make_unique<BlobT>();
    p.scales->float32Data = scales;
    ModelBuilder b;
    const int s = b.input("s", {1, 2 * a, height, width}, DataFormat_NC4HW4);
    const int d = b.input("d", {1, 4 * a, height, width}, DataFormat_NC4HW4);
    const int i = b.input("i", {1, 3, 1, 1}, DataFormat_NC4HW4);
    const std::vector<int> out = b.op(OpType_Proposal, "p", {s, d, i}, param(std::move(p)), 2);
    b.markOutput(out[0]);
    b.markOutput(out[1]);
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"s", {1, 2 * a, height, width}, scores},
                       {"d", {1, 4 * a, height, width}, deltas},
                       {"i", {1, 3, 1, 1}, info}}),
              kNoError);
    // Naive: the anchors, every position, clipping, the size test, ranking, suppression.
    struct Candidate {
      Box box;
      float score;
    };
    std::vector<Candidate> cands;
    for (int k = 0; k < a; ++k) {
      // Ratio 0.5 gives ws = round(22.63) = 23 and hs = round(11.5) = 12. The factor 2 below is
      // the scale, so the anchor is 46 by 24 around (8, 8), from (-15, -4) to (31, 20).
      const float ws = std::round(16.0f / std::sqrt(ratios[k])), hs = std::round(ws * ratios[k]);
      const Box anchor{8 - 0.5f * 2 * ws, 8 - 0.5f * 2 * hs, 8 + 0.5f * 2 * ws, 8 + 0.5f * 2 * hs};
      const float w = anchor.x1 - anchor.x0, h = anchor.y1 - anchor.y0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Each anchor owns four neighbouring channels: delta 2 of anchor 1 is in channel 4 * 1 +
          // 2 = 6.
          const auto delta = [&](int j) { return deltas[((4 * k + j) * height + y) * width + x]; };
          // The anchor moves by the stride of 16 per cell, so x = 2 adds 32. The deltas apply
          // without variances, unlike in decodeBox.
          const float cx = anchor.x0 + x * 16.0f + 0.5f * w + delta(0) * w;
          const float cy = anchor.y0 + y * 16.0f + 0.5f * h + delta(1) * h;
          const float pw = std::exp(delta(2)) * w, ph = std::exp(delta(3)) * h;
          const Box box{
              std::clamp(cx - 0.5f * pw, 0.0f, 59.0f), std::clamp(cy - 0.5f * ph, 0.0f, 49.0f),
              std::clamp(cx + 0.5f * pw, 0.0f, 59.0f), std::clamp(cy + 0.5f * ph, 0.0f, 49.0f)};
          // Sizes count both end pixels: from 10 to 12 is 3 pixels, below the minimum of 4. The
          // test follows the clipping, so a box pushed against the image edge can fail it.
          if (box.x1 - box.x0 + 1 < 4 || box.y1 - box.y0 + 1 < 4) continue;
          // Ranking uses the second half of the score channels: with a = 2, anchor 0 reads channel
          // 2 and anchor 1 channel 3.
          cands.push_back({box, scores[((a + k) * height + y) * width + x]});
        }
      }
    }
    std::sort(cands.begin(), cands.end(),
              [](const Candidate& l, const Candidate& r) { return l.score > r.score; });
    // The cut must follow the size test and the sort, so that it keeps the best-ranked boxes among
    // those large enough.
    if (preNms >= 1 && static_cast<size_t>(preNms) < cands.size()) cands.resize(preNms);
    std::vector<Candidate> kept;
    for (const Candidate& c : cands) {
      if (kept.size() >= 6) break;
      bool drop = false;
      for (const Candidate& k : kept) drop = drop || iou(c.box, k.box) > 0.5f;
      if (!drop) kept.push_back(c);
    }
    const std::vector<float> regions = net.read<float>("p");
    const std::vector<float> regionScores = net.read<float>("p:1");
    // Six rows of five values are expected however few boxes survive.
    ASSERT_EQ(regions.size(), 30u);
    for (size_t j = 0; j < 6; ++j) {
      SCOPED_TRACE(j);
      // Rows past the last survivor must read as zeros, in the regions and in the scores. The
      // leading value of a row is 0 in either case.
      const bool written = j < kept.size();
      const float row[5] = {0, written ? kept[j].box.x0 : 0, written ? kept[j].box.y0 : 0,
                            written ? kept[j].box.x1 : 0, written ? kept[j].box.y1 : 0};
      for (int v = 0; v < 5; ++v) EXPECT_NEAR(regions[j * 5 + v], row[v], 1e-4);
      EXPECT_EQ(regionScores[j], written ? kept[j].score : 0.0f);
    }
  }
}

TEST(ProposalOp, RefusesDeltasForFewerAnchorsThanItHas) {
  ProposalT p;
  p.featureStride = 16;
  p.baseSize = 16;
  p.keptCount = 4;
  p.ratios = std::make_unique<BlobT>();
  p.ratios->float32Data = {0.5f, 1.0f, 2.0f};
  p.scales = std::make_unique<BlobT>();
  p.scales->float32Data = {1.0f};
  ModelBuilder b;
  // Six score channels are right for three anchors, 2 * 3, which leaves the deltas as the only
  // mismatch.
  const int s = b.input("s", {1, 6, 2, 2}, DataFormat_NC4HW4);
  const int d = b.input("d", {1, 8, 2, 2}, DataFormat_NC4HW4);
  const int i = b.input("i", {1, 3, 1, 1}, DataFormat_NC4HW4);
  b.markOutput(b.op1(OpType_Proposal, "p", {s, d, i}, param(std::move(p))));
  SessionRunner net(b);
  ASSERT_TRUE(net.ready());
  // Three anchors need twelve delta channels; eight are given.
  EXPECT_NE(net.run({{"s", {1, 6, 2, 2}, seededValues(24, 1)},
                     {"d", {1, 8, 2, 2}, seededValues(32, 2)},
                     {"i", {1, 3, 1, 1}, std::vector<float>{32, 32, 1}}}),
            kNoError);
}

TEST(ROIPoolingOp, MaxPoolsEachRegionAndZeroesRegionsItCannotAddress) {
  const int images = 2, channels = 5, height = 6, width = 7, pooledH = 3, pooledW = 2;
  const float scale = 0.5f;
  const std::vector<float> feature = seededValues(images * channels * height * width, 9);
  // Each row is an image index followed by x0, y0, x1 and y1 in input coordinates, which
  // spatialScale maps onto the feature map.
  const std::vector<float> regions = {
      0,  2,   2,  12, 10,  // a region inside image 0
      1,  8,   4,  6,  2,   // reversed: still pools one scaled pixel
      1,  40,  40, 60, 60,  // wholly outside the map
      5,  0,   0,  4,  4,   // an image the batch does not have
      0,  NAN, 0,  4,  4,   // coordinates that are no numbers
      -1, 0,   0,  4,  4,   // a negative image index
  };
  const int count = static_cast<int>(regions.size()) / 5;
  RoiPoolingT p;
  p.pooledWidth = pooledW;
  p.pooledHeight = pooledH;
  p.spatialScale = scale;
  ModelBuilder b;
  const int f = b.input("f", {images, channels, height, width}, DataFormat_NC4HW4);
  const int r = b.input("r", {count, 5, 1, 1}, DataFormat_NC4HW4);
  b.markOutput(b.op1(OpType_ROIPooling, "pool", {f, r}, param(p)));
  SessionRunner net(b);
  ASSERT_TRUE(net.ready());
  ASSERT_EQ(net.run({{"f", {images, channels, height, width}, feature},
                     {"r", {count, 5, 1, 1}, regions}}),
            kNoError);
  const std::vector<float> out = net.read<float>("pool");
  ASSERT_EQ(out.size(), static_cast<size_t>(count * channels * pooledH * pooledW));
  for (int i = 0; i < count; ++i) {
    const float* roi = &regions[i * 5];
    const bool usable = roi[0] >= 0 && roi[0] < images && !std::isnan(roi[1]);
    // Converting a NaN to int is undefined, so an unusable region takes 0 here. The other
    // coordinates in the table are finite and can be converted directly.
    const int xs = static_cast<int>(std::round(usable ? roi[1] * scale : 0));
    const int ys = static_cast<int>(std::round(roi[2] * scale));
    const int xe = static_cast<int>(std::round(roi[3] * scale));
    const int ye = static_cast<int>(std::round(roi[4] * scale));
    // Both ends count, and at least one pixel remains. Region 0 spans rows 1 to 5, so a bin is 5 /
    // 3 high; the reversed region 1 has 1 - 2 + 1 = 0 rows, raised to 1, so its bins are 1/3 high.
    const float binH = static_cast<float>(std::max(ye - ys + 1, 1)) / pooledH;
    const float binW = static_cast<float>(std::max(xe - xs + 1, 1)) / pooledW;
    for (int c = 0; c < channels; ++c) {
      float sumH = 0;
      for (int ph = 0; ph < pooledH; ++ph, sumH += binH) {
        // Rounding the start down and the end up lets neighbouring bins share rows: region 0 pools
        // rows 1-2, 2-4 and 4-5. Clamping keeps the indices within the map.
        const int h0 = std::clamp(ys + static_cast<int>(std::floor(sumH)), 0, height);
        const int h1 = std::clamp(ys + static_cast<int>(std::ceil(sumH + binH)), 0, height);
        float sumW = 0;
        for (int pw = 0; pw < pooledW; ++pw, sumW += binW) {
          const int w0 = std::clamp(xs + static_cast<int>(std::floor(sumW)), 0, width);
          const int w1 = std::clamp(xs + static_cast<int>(std::ceil(sumW + binW)), 0, width);
          float expected = 0;
          // Region 2 starts at 40 * 0.5 = 20, past the map, so both ends clamp to the same edge,
          // the bin is empty and 0 is expected.
          if (usable && h1 > h0 && w1 > w0) {
            // The start lies below any feature value, so a bin with only negative values still
            // gets its true maximum; starting from 0 would hide it.
            expected = -3.4028235e38f;
            const int n = static_cast<int>(roi[0]);
            for (int y = h0; y < h1; ++y) {
              for (int x = w0; x < w1; ++x) {
                expected =
                    std::max(expected, feature[((n * channels + c) * height + y) * width + x]);
              }
            }
          }
          // Exact equality holds because a maximum copies an input value and computes nothing new.
          EXPECT_EQ(out[((i * channels + c) * pooledH + ph) * pooledW + pw], expected)
              << "region " << i << " channel " << c << " bin " << ph << "," << pw;
        }
      }
    }
  }
}

// Greedy reference for single-class suppression. Returns box indices, best score first and at most
// limit of them; boxes hold y before x, with the two corners in either order.
std::vector<int> bruteSuppression(const std::vector<float>& boxes, const std::vector<float>& scores,
                                  size_t limit, float overlap, float scoreThreshold) {
  std::vector<int> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int l, int r) { return scores[l] > scores[r]; });
  const auto box = [&](int i) {
    const float* b = &boxes[4 * i];
    // Swaps into the x-first order of Box and sorts the corners: (0.6, 0.2, 0.4, 0.3) becomes x
    // from 0.2 to 0.3 and y from 0.4 to 0.6.
    return Box{std::min(b[1], b[3]), std::min(b[0], b[2]), std::max(b[1], b[3]),
               std::max(b[0], b[2])};
  };
  std::vector<int> selected;
  for (const int i : order) {
    // Scores fall along the order, so the first one at or below the threshold ends the search. The
    // negated form also stops on a score that is NaN.
    if (selected.size() >= limit || !(scores[i] > scoreThreshold)) break;
    bool drop = false;
    for (const int j : selected) {
      const Box a = box(i), c = box(j);
      const float ai = (a.x1 - a.x0) * (a.y1 - a.y0), ac = (c.x1 - c.x0) * (c.y1 - c.y0);
      // Boxes without area overlap nothing. A NaN corner makes v NaN, which fails the comparison
      // with the threshold, so such a box neither drops others nor is dropped.
      const float v = ai <= 0 || ac <= 0 ? 0.0f : iou(a, c);
      // The second condition matters for a negative threshold: with -1 a value of 0 would already
      // count as too much, yet disjoint boxes must both stay.
      drop = drop || (v > overlap && v != 0.0f);
    }
    if (!drop) selected.push_back(i);
  }
  return selected;
}

// Boxes of two corners in either order, some of zero area, around a few centres.
std::vector<float> scatteredBoxes(int n, uint32_t seed) {
  const std::vector<float> r = seededValues(4 * n, seed, 0.0f, 1.0f);
  std::vector<float> boxes(4 * n);
  for (int i = 0; i < n; ++i) {
    // Centres lie on three rows, y = 0.3, 0.6 and 0.9, so boxes with the same i % 3 compete with
    // each other.
    const float cy = 0.3f + 0.3f * static_cast<float>(i % 3), cx = 0.5f + 0.1f * r[4 * i];
    // These are half sizes. Boxes 4, 9 and 14 get a width of zero.
    const float h = 0.1f + 0.2f * r[4 * i + 1], w = i % 5 == 4 ? 0.0f : 0.1f + 0.2f * r[4 * i + 2];
    // A swapped box stores its larger y first, which makes the operator order the corners itself;
    // x is stored in rising order in both forms.
    const bool swap = r[4 * i + 3] > 0.5f;
    boxes[4 * i] = swap ? cy + h : cy - h;
    boxes[4 * i + 1] = cx - w;
    boxes[4 * i + 2] = swap ? cy - h : cy + h;
    boxes[4 * i + 3] = cx + w;
  }
  return boxes;
}

TEST(NonMaxSuppressionOp, SelectsLikeBruteForce) {
  const int n = 15;
  // A limit of 100 exceeds the 15 boxes. Thresholds of -1 and 0 both suppress on the slightest
  // real overlap, the first with room for all boxes and the second for three.
  const struct {
    int maxOutputs;
    float overlap;
  } cases[] = {{5, 0.3f}, {100, 0.5f}, {15, -1.0f}, {3, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxOutputs << " " << c.overlap);
    std::vector<float> boxes = scatteredBoxes(n, 11);
    boxes[9] = NAN;  // box 2 overlaps nothing and is never suppressed
    const std::vector<float> scores = distinctScores(n, 12);
    ModelBuilder b;
    const int bx = b.input("b", {n, 4});
    const int sc = b.input("s", {n});
    const int mx = b.constantInt("m", {}, {c.maxOutputs});
    const int th = b.constant("t", {}, {c.overlap});
    b.markOutput(b.op1(OpType_NonMaxSuppressionV2, "nms", {bx, sc, mx, th}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"b", {n, 4}, boxes}, {"s", {n}, scores}}), kNoError);
    // The op is given no score threshold here, so the reference gets one below every score and
    // never stops because of it.
    const std::vector<int> expected =
        bruteSuppression(boxes, scores, std::min(c.maxOutputs, n), c.overlap, -3.4e38f);
    const std::vector<int32_t> got = net.read<int32_t>("nms");
    // The output may be longer than the selection; entries after the expected ones are not
    // checked.
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
  }
}

// Without regular suppression each box keeps its best classes and the boxes are suppressed by
// their best score; with it each class is suppressed on its own and the best of all classes kept.
TEST(DetectionPostProcessOp, DecodesTakesTheBestClassesAndSuppresses) {
  const int boxes = 12, classes = 3;
  // Divisors for the encodings, in the order y, x, height, width.
  const std::vector<float> scales = {10, 10, 5, 5};
  for (const auto& [perBox, regular] : {std::pair{1, false}, {2, false}, {1, true}}) {
    SCOPED_TRACE(testing::Message() << perBox << (regular ? " regular" : ""));
    const std::vector<float> encodings = seededValues(boxes * 4, 13, -1.0f, 1.0f);
    // One column more than classes: column 0 is background, and the code below skips it.
    const std::vector<float> scores = distinctScores(boxes * (classes + 1), 14);
    std::vector<float> anchors(boxes * 4);
    for (int i = 0; i < boxes; ++i) {
      // Centre y, centre x, height and width. The centres repeat only after 12 boxes, so all
      // anchors differ, yet they lie close enough to overlap strongly.
      const float a[4] = {0.3f + 0.05f * (i % 4), 0.4f + 0.05f * (i % 3), 0.3f, 0.25f};
      std::copy(a, a + 4, anchors.begin() + 4 * i);
    }
    DetectionPostProcessParamT p;
    p.maxDetections = 4;
    p.maxClassesPerDetection = perBox;
    p.scoreThreshold = 0.3f;
    p.iouThreshold = 0.4f;
    p.classCount = classes;
    p.boxScales = scales;
    p.regularNms = regular;
    p.detectionsPerClass = 3;
    ModelBuilder b;
    const int e = b.input("e", {1, boxes, 4});
    const int s = b.input("s", {1, boxes, classes + 1});
    const int an = b.input("a", {boxes, 4});
    const std::vector<int> out = b.op(OpType_DetectionPostProcess, "dp", {e, s, an}, param(p), 4);
    for (int o : out) b.markOutput(o);
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"e", {1, boxes, 4}, encodings},
                       {"s", {1, boxes, classes + 1}, scores},
                       {"a", {boxes, 4}, anchors}}),
              kNoError);
    std::vector<float> decoded(boxes * 4), best(boxes);
    std::vector<std::vector<int>> order(boxes);
    for (int i = 0; i < boxes; ++i) {
      const float* x = &encodings[4 * i];
      const float* a = &anchors[4 * i];
      // With the first anchor and an encoding of 1, the centre y is 1 / 10 * 0.3 + 0.3 = 0.33. The
      // corners are stored y first, as bruteSuppression and the operator's output have them.
      const float yc = x[0] / 10 * a[2] + a[0], xc = x[1] / 10 * a[3] + a[1];
      const float hh = 0.5f * std::exp(x[2] / 5) * a[2], hw = 0.5f * std::exp(x[3] / 5) * a[3];
      const float box[4] = {yc - hh, xc - hw, yc + hh, xc + hw};
      std::copy(box, box + 4, decoded.begin() + 4 * i);
      // Starts past the background column, so label 0 means the first real class: the row of box 2
      // begins at 2 * 4 + 1 = 9.
      const float* row = &scores[i * (classes + 1) + 1];
      order[i].resize(classes);
      std::iota(order[i].begin(), order[i].end(), 0);
      std::sort(order[i].begin(), order[i].end(), [&](int l, int r) { return row[l] > row[r]; });
      best[i] = row[order[i][0]];
    }
    const std::vector<float> gotBoxes = net.read<float>("dp");
    const std::vector<float> gotClasses = net.read<float>("dp:1");
    const std::vector<float> gotScores = net.read<float>("dp:2");
    if (regular) {
      struct Kept {
        float score;
        int label, box;
      };
      std::vector<Kept> kept;
      for (int label = 0; label < classes; ++label) {
        std::vector<float> column(boxes);
        for (int i = 0; i < boxes; ++i) column[i] = scores[i * (classes + 1) + 1 + label];
        // The 3 is detectionsPerClass, so three classes bring at most 9 boxes. A box may be kept
        // under several labels, since each class is suppressed on its own.
        for (const int i : bruteSuppression(decoded, column, 3, 0.4f, 0.3f)) {
          kept.push_back({column[i], label, i});
        }
      }
      std::stable_sort(kept.begin(), kept.end(),
                       [](const Kept& l, const Kept& r) { return l.score > r.score; });
      // This 4 is maxDetections, applied after the classes are merged and ranked.
      kept.resize(std::min<size_t>(kept.size(), 4));
      ASSERT_GT(kept.size(), 1u);
      for (size_t d = 0; d < kept.size(); ++d) {
        for (int v = 0; v < 4; ++v) {
          EXPECT_NEAR(gotBoxes[d * 4 + v], decoded[4 * kept[d].box + v], 1e-6);
        }
        EXPECT_EQ(gotClasses[d], kept[d].label);
        EXPECT_EQ(gotScores[d], kept[d].score);
      }
      // The fourth output is a single float holding the number of valid rows.
      EXPECT_EQ(net.read<float>("dp:3"), std::vector<float>{static_cast<float>(kept.size())});
      continue;
    }
    // Here the limit of 4 counts boxes, not rows, and the threshold applies to the best score of a
    // box.
    const std::vector<int> selected = bruteSuppression(decoded, best, 4, 0.4f, 0.3f);
    int d = 0;
    for (const int i : selected) {
      // Each selected box fills perBox rows in a run, so with two classes per box the second box
      // takes rows 2 and 3. Its second class is listed even if that score is below the threshold.
      for (int j = 0; j < perBox; ++j, ++d) {
        for (int v = 0; v < 4; ++v) EXPECT_NEAR(gotBoxes[d * 4 + v], decoded[4 * i + v], 1e-6);
        EXPECT_EQ(gotClasses[d], order[i][j]);
        EXPECT_EQ(gotScores[d], scores[i * (classes + 1) + 1 + order[i][j]]);
      }
    }
    // Rows are counted, not boxes: three boxes with two classes each report 6.
    EXPECT_EQ(net.read<float>("dp:3"), std::vector<float>{static_cast<float>(d)});
  }
}

TEST(DetectionPostProcessOp, RefusesMismatchedAnchorsAndMissingScales) {
  // Each case breaks one thing: 8 anchors for 10 boxes, no scales at all, or two scales where four
  // are needed.
  const struct {
    int anchors;
    std::vector<float> scales;
  } cases[] = {{8, {10, 10, 5, 5}}, {10, {}}, {10, {10, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchors);
    DetectionPostProcessParamT p;
    p.maxDetections = 4;
    p.maxClassesPerDetection = 1;
    p.classCount = 2;
    p.boxScales = c.scales;
    ModelBuilder b;
    const int e = b.input("e", {1, 10, 4});
    // Three columns are right for two classes plus background, so the scores cannot be the cause
    // of the refusal.
    const int s = b.input("s", {1, 10, 3});
    const int an = b.input("a", {c.anchors, 4});
    for (int o : b.op(OpType_DetectionPostProcess, "dp", {e, s, an}, param(p), 4)) {
      b.markOutput(o);
    }
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    EXPECT_NE(net.run({{"e", {1, 10, 4}, seededValues(40, 1)},
                       {"s", {1, 10, 3}, seededValues(30, 2)},
                       {"a", {c.anchors, 4}, seededValues(c.anchors * 4, 3)}}),
              kNoError);
  }
}

}  // namespace
}  // namespace Tavro::test
