// The public face, hand and body networks, converted and run on the engine, against a float64
// evaluation of the same .tflite graph on a photograph.

#include "support/public_networks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "converted_session.h"
#include "inference/tflite/tflite_converter.h"
#include "inference/tflite/tflite_file.h"
#include "support/photographs.h"
#include "tflite_reference.h"

namespace nexo::tflite {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The photograph scaled to width x height by the mean of the pixels each output pixel covers.
std::vector<uint8_t> Scale(const nexo::test::Photograph& picture, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const int y0 = y * picture.height / height;
    const int y1 = std::max((y + 1) * picture.height / height, y0 + 1);
    for (int x = 0; x < width; ++x) {
      const int x0 = x * picture.width / width;
      const int x1 = std::max((x + 1) * picture.width / width, x0 + 1);
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int sy = y0; sy < y1; ++sy) {
          for (int sx = x0; sx < x1; ++sx) {
            sum += picture.rgb[(static_cast<size_t>(sy) * picture.width + sx) * 3 + c];
          }
        }
        const int count = (y1 - y0) * (x1 - x0);
        rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return rgb;
}

struct Network {
  const char* name;
  InputRange range;
  const char* photograph;
};

void PrintTo(const Network& network, std::ostream* out) { *out << network.name; }

class PublicNetwork : public ::testing::TestWithParam<Network> {};

// Each output within 1e-4 of its largest value of the float64 evaluation, on 1 and 4 threads.
constexpr double kTolerance = 1e-4;
// But for the pose landmark networks' segmentation logits (their third output): their last
// convolutions cancel large terms, so that a plain float32 evaluation of the same graph on the
// same input departs from float64 by as much as 8.6e-4 of the largest logit, and by how much
// depends on the input's bytes: over the astronaut as taken and with a camera's noise of one to
// three levels it runs from 1.1e-4 to 8.6e-4 (full) and from 2.4e-5 to 1.4e-4 (lite), a range of
// eight and of six. The engine rounds the same values to float32 in other orders (blocked and
// fused sums, transformed products), so its departure on an input is another draw of that same
// rounding's spread, not a smaller one: it can lie above the plain evaluation's by the spread's
// range. The engine is held to that range times the plain evaluation's departure on the same
// input (and never more tightly than kTolerance).
constexpr double kFloat32Multiple = 8.0;

bool PoseSegmentation(const std::string& network, size_t output) {
  return network.rfind("pose_landmark", 0) == 0 && output == 2;
}

// The largest absolute value of `values`, and the largest difference of `got` from `want`.
double Largest(const std::vector<double>& values) {
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, std::abs(v));
  return largest;
}
template <typename T>
double Departure(const std::vector<T>& got, const std::vector<double>& want) {
  double worst = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
  }
  return worst;
}

TEST_P(PublicNetwork, AgreesWithAFloat64EvaluationOfItsGraphOnAPhotograph) {
  const Network& network = GetParam();
  const std::string source = nexo::testing::publicNetworkSource(network.name);
  if (source.empty()) return;
  const std::vector<uint8_t> file = ReadFile(source);
  std::string error;
  const auto graph = readModel(file, &error);
  ASSERT_TRUE(graph) << error;
  const auto conversion = convertNetwork(file, "test", network.range, &error);
  ASSERT_TRUE(conversion) << error;
  ASSERT_EQ(conversion->outputs.size(), graph->outputs.size());

  const nexo::test::Photograph photo = nexo::test::ReadPhotograph(network.photograph);
  ASSERT_GT(photo.width, 0) << network.photograph;
  const std::vector<uint8_t> rgb = Scale(photo, conversion->inputWidth, conversion->inputHeight);
  std::vector<double> reference(rgb.size());
  const double span = network.range.high - network.range.low;
  for (size_t i = 0; i < rgb.size(); ++i) reference[i] = network.range.low + rgb[i] / 255.0 * span;
  const auto expected = test::evaluateOutputs(*graph, reference, &error);
  ASSERT_TRUE(expected) << error;
  // The pose networks' segmentation is judged beside a float32 evaluation of the same input.
  std::optional<std::vector<std::vector<double>>> plain;
  if (PoseSegmentation(network.name, 2)) {
    plain = test::evaluateOutputsInFloat32(*graph, reference, &error);
    ASSERT_TRUE(plain) << error;
  }

  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    test::ConvertedSession session;
    ASSERT_TRUE(session.load(conversion->model, threads));
    ASSERT_TRUE(session.run(rgb));
    for (size_t k = 0; k < expected->size(); ++k) {
      const auto& want = (*expected)[k];
      const auto& named = conversion->outputs[k];
      SCOPED_TRACE(named.name);
      EXPECT_EQ(named.name, graph->tensors[graph->outputs[k]].name);
      std::vector<int> shape;
      const std::vector<float> got = session.output(named.name, &shape);
      ASSERT_EQ(shape, std::vector<int>(named.shape.begin(), named.shape.end()));
      ASSERT_EQ(got.size(), want.size());
      const double largest = Largest(want), worst = Departure(got, want);
      double allowed = kTolerance * largest;
      if (PoseSegmentation(network.name, k)) {
        const double float32 = Departure((*plain)[k], want);
        std::printf("%s: a float32 evaluation departs by %.2e (%.1e)\n", named.name.c_str(),
                    float32, float32 / largest);
        allowed = std::max(allowed, kFloat32Multiple * float32);
      }
      EXPECT_LE(worst, allowed) << "largest " << largest;
      std::printf("%s, %d thread%s: %s (%zu values) largest difference %.2e of %.3g (%.1e)\n",
                  network.name, threads, threads > 1 ? "s" : "", named.name.c_str(), got.size(),
                  worst, largest, largest > 0 ? worst / largest : 0.0);
    }
  }

  // The build's own conversion is in bellis_res and names the same outputs.
  const std::string installed = nexo::testing::publicNetworkPath(network.name);
  if (installed.empty()) return;
  test::ConvertedSession built;
  ASSERT_TRUE(built.load(ReadFile(installed), 1));
  ASSERT_TRUE(built.run(rgb));
  for (const auto& output : conversion->outputs) {
    std::vector<int> shape;
    EXPECT_FALSE(built.output(output.name, &shape).empty()) << output.name;
  }
}

INSTANTIATE_TEST_SUITE_P(HandsAndBodies, PublicNetwork,
                         ::testing::Values(Network{"palm_detection_lite", {0, 1}, "coffee.png"},
                                           Network{"palm_detection_full", {0, 1}, "coffee.png"},
                                           Network{"hand_landmark_lite", {0, 1}, "chelsea.png"},
                                           Network{"hand_landmark_full", {0, 1}, "chelsea.png"},
                                           Network{"pose_detection", {-1, 1}, "astronaut.png"},
                                           Network{"pose_landmark_lite", {0, 1}, "astronaut.png"},
                                           Network{"pose_landmark_full", {0, 1}, "astronaut.png"}),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Faces, PublicNetwork,
    ::testing::Values(Network{"face_detection_short_range", {-1, 1}, "astronaut.png"},
                      Network{"face_detection_full_range", {-1, 1}, "astronaut.png"},
                      Network{"face_landmark", {0, 1}, "astronaut.png"}),
    [](const ::testing::TestParamInfo<Network>& info) { return std::string(info.param.name); });

// The short-range detector on the astronaut scaled to 128 x 128 finds her face: the best anchor
// decodes (formats note) to score 0.92, the box (179, 82)-(274, 177) of the 512 x 512 picture,
// the right eye at (204, 103) and the nose tip at (223, 126).
TEST(PublicNetworks, TheShortRangeFaceDetectorFindsTheAstronautsFace) {
  const std::string path = nexo::testing::publicNetworkPath("face_detection_short_range");
  if (path.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_EQ(photo.width, 512);
  test::ConvertedSession session;
  ASSERT_TRUE(session.load(ReadFile(path), 1));
  ASSERT_TRUE(session.run(Scale(photo, 128, 128)));
  std::vector<int> boxShape, scoreShape;
  const std::vector<float> boxes = session.output("regressors", &boxShape);
  const std::vector<float> logits = session.output("classificators", &scoreShape);
  ASSERT_EQ(boxShape, (std::vector<int>{1, 896, 16}));
  ASSERT_EQ(scoreShape, (std::vector<int>{1, 896, 1}));
  // Anchors: a 16 x 16 grid of 2 per cell, then an 8 x 8 grid of 6 per cell.
  struct Anchor {
    double x, y;
  };
  std::vector<Anchor> anchors;
  for (const auto& [grid, perCell] : {std::pair{16, 2}, std::pair{8, 6}}) {
    for (int y = 0; y < grid; ++y) {
      for (int x = 0; x < grid; ++x) {
        for (int k = 0; k < perCell; ++k) anchors.push_back({(x + 0.5) / grid, (y + 0.5) / grid});
      }
    }
  }
  ASSERT_EQ(anchors.size(), 896u);
  const size_t best = std::max_element(logits.begin(), logits.end()) - logits.begin();
  const double score = 1.0 / (1.0 + std::exp(-std::clamp<double>(logits[best], -100, 100)));
  const float* r = &boxes[best * 16];
  const double cx = anchors[best].x + r[0] / 128.0, cy = anchors[best].y + r[1] / 128.0;
  const double w = r[2] / 128.0, h = r[3] / 128.0;
  const auto px = [](double v) { return v * 512.0; };
  std::printf(
      "best anchor %zu: score %.3f, box (%.0f, %.0f)-(%.0f, %.0f), right eye (%.0f, %.0f), "
      "nose tip (%.0f, %.0f)\n",
      best, score, px(cx - w / 2), px(cy - h / 2), px(cx + w / 2), px(cy + h / 2),
      px(anchors[best].x + r[4] / 128.0), px(anchors[best].y + r[5] / 128.0),
      px(anchors[best].x + r[8] / 128.0), px(anchors[best].y + r[9] / 128.0));
  EXPECT_NEAR(score, 0.92, 0.03);
  EXPECT_NEAR(px(cx - w / 2), 179, 6);
  EXPECT_NEAR(px(cy - h / 2), 82, 6);
  EXPECT_NEAR(px(cx + w / 2), 274, 6);
  EXPECT_NEAR(px(cy + h / 2), 177, 6);
  EXPECT_NEAR(px(anchors[best].x + r[4] / 128.0), 204, 6);
  EXPECT_NEAR(px(anchors[best].y + r[5] / 128.0), 103, 6);
  EXPECT_NEAR(px(anchors[best].x + r[8] / 128.0), 223, 6);
  EXPECT_NEAR(px(anchors[best].y + r[9] / 128.0), 126, 6);
}

}  // namespace
}  // namespace nexo::tflite
