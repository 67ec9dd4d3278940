#include "inference/tflite/tflite_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "converted_session.h"
#include "inference/segmentation/network_session.h"
#include "inference/tavro/schema/model.h"
#include "inference/tflite/tflite_file.h"
#include "support/files.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "support/subprocess.h"
#include "support/tools.h"
#include "tflite_reference.h"
#include "tflite_writer.h"

namespace nexo::tflite {
namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The photograph's pixels at the network's size, nearest neighbour: both evaluations see the
// same bytes, so how they were chosen does not matter.
std::vector<uint8_t> Sample(const nexo::test::Photograph& picture, int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int sx = x * picture.width / width, sy = y * picture.height / height;
      std::copy_n(&picture.rgb[(static_cast<size_t>(sy) * picture.width + sx) * 3], 3,
                  &rgb[(static_cast<size_t>(y) * width + x) * 3]);
    }
  }
  return rgb;
}

// A point on the person and one on the background of the photograph, as fractions of its width
// and height: a reading of the file that both evaluations shared would not find the person.
struct Point {
  double x, y;
};
struct Network {
  const char* file;
  const char* photograph;
  int width, height;
  Point person, background;
};
constexpr Network kNetworks[] = {
    {"selfie_segmentation.tflite", "astronaut.png", 256, 256, {0.45, 0.25}, {0.05, 0.05}},
    {"selfie_segmentation_landscape.tflite", "camera.png", 256, 144, {0.45, 0.3}, {0.9, 0.1}},
};

// The engine's exponential is a polynomial good to about 1.5e-3 in a logistic's value; float32
// accumulation over the network adds far less.
constexpr double kProbabilityTolerance = 1.5e-3;

TEST(TfliteConverter, ConvertedNetworksAgreeWithAFloat64EvaluationOfTheirGraph) {
  for (const Network& network : kNetworks) {
    SCOPED_TRACE(network.file);
    const std::string base = std::filesystem::path(network.file).stem().string();
    const std::string path = nexo::testing::publicNetworkSource(base);
    if (path.empty()) return;
    const std::vector<uint8_t> file = ReadFile(path);
    std::string error;
    const auto graph = readModel(file, &error);
    ASSERT_TRUE(graph) << error;
    const auto conversion = convertSegmentationNetwork(file, "test", &error);
    ASSERT_TRUE(conversion) << error;
    ASSERT_EQ(conversion->inputWidth, network.width);
    ASSERT_EQ(conversion->inputHeight, network.height);

    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(network.photograph);
    ASSERT_GT(photo.width, 0) << network.photograph;
    const std::vector<uint8_t> rgb = Sample(photo, network.width, network.height);
    const size_t pixels = static_cast<size_t>(network.width) * network.height;

    // The format's own input: RGB in 0..1.
    std::vector<double> reference(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) reference[i] = rgb[i] / 255.0;
    const auto expected = test::evaluate(*graph, reference, &error);
    ASSERT_TRUE(expected) << error;
    ASSERT_EQ(expected->size(), pixels);
    const auto at = [&](Point p) {
      return (*expected)[static_cast<size_t>(p.y * network.height) * network.width +
                         static_cast<size_t>(p.x * network.width)];
    };
    EXPECT_GT(at(network.person), 0.9);
    EXPECT_LT(at(network.background), 0.1);

    for (const int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      // The runtime's input: bytes in reverse order; its output: background, then person.
      air::NetworkSession session;
      air::NetworkOptions options;
      options.threads = threads;
      ASSERT_TRUE(
          session.load(nullptr, conversion->model.data(), conversion->model.size(), options));
      ASSERT_EQ(session.inputDims(), (air::NetworkDims{1, 3, network.height, network.width}));
      ASSERT_EQ(session.outputDims(), (air::NetworkDims{1, 2, network.height, network.width}));
      float* input = session.hostInput();
      for (size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) input[p * 3 + c] = rgb[p * 3 + 2 - c];
      }
      ASSERT_TRUE(session.run());
      const float* background = session.hostOutput();
      const float* person = background + pixels;
      double worst = 0.0, worstBackground = 0.0;
      size_t personPixels = 0;
      for (size_t p = 0; p < pixels; ++p) {
        worst = std::max(worst, std::abs(person[p] - (*expected)[p]));
        worstBackground =
            std::max(worstBackground, std::abs(background[p] - (1.0 - (*expected)[p])));
        personPixels += (*expected)[p] > 0.5;
      }
      EXPECT_LE(worst, kProbabilityTolerance);
      EXPECT_LE(worstBackground, kProbabilityTolerance);
      RecordProperty(std::string(network.file) + "_worst", std::to_string(worst));
      std::printf(
          "%s, %d threads: largest difference %.2e (person), %.2e (background); %zu of %zu "
          "pixels person\n",
          network.file, threads, worst, worstBackground, personPixels, pixels);
    }
  }
}

// Weights drawn evenly from [-range, range] by a seeded generator.
class SeededWeights {
 public:
  SeededWeights(unsigned seed, float range) : random_(seed), weight_(-range, range) {}
  std::vector<float> operator()(size_t count) {
    std::vector<float> v(count);
    for (float& x : v) x = weight_(random_);
    return v;
  }

 private:
  std::mt19937 random_;
  std::uniform_real_distribution<float> weight_;
};

// Every operator the converter knows, on an 8 x 8 input, ending in a logistic of a one-channel
// convolution: a transposed convolution of three output channels in the middle holds the
// engine's [in][out] weight order to the format's, and half-float weights go through DEQUANTIZE.
std::vector<uint8_t> SmallNetwork(BuiltinOp last = BuiltinOp::kLogistic) {
  test::TfliteWriter w;
  SeededWeights values(7, 0.6f);
  const test::OptionField same{0, 1, 0}, valid{0, 1, 1};
  const int input = w.tensor({1, 8, 8, 3});
  const int c1 = w.tensor({1, 4, 4, 4});
  w.op(BuiltinOp::kConv2d,
       {input, w.halfConstant({4, 3, 3, 3}, values(108)), w.floatConstant({4}, values(4))}, {c1},
       {same, {1, 4, 2}, {2, 4, 2}, {3, 1, 1}, {4, 4, 1}, {5, 4, 1}});
  const int h = w.tensor({1, 4, 4, 4});
  w.op(BuiltinOp::kHardSwish, {c1}, {h});
  const int d = w.tensor({1, 4, 4, 4});
  w.op(BuiltinOp::kDepthwiseConv2d,
       {h, w.floatConstant({1, 3, 3, 4}, values(36)), w.floatConstant({4}, values(4))}, {d},
       {same, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 1, 0}, {5, 4, 1}, {6, 4, 1}});
  const int m = w.tensor({1, 1, 1, 4});
  w.op(BuiltinOp::kMean, {d, w.intConstant({2}, {1, 2})}, {m}, {{0, 1, 1}});
  const int s = w.tensor({1, 1, 1, 4});
  w.op(BuiltinOp::kLogistic, {m}, {s});
  const int x = w.tensor({1, 4, 4, 4});
  w.op(BuiltinOp::kMul, {d, s}, {x}, {{0, 1, 0}});
  const int a = w.tensor({1, 4, 4, 4});
  w.op(BuiltinOp::kAdd, {x, h}, {a}, {{0, 1, 3}});
  const int r = w.tensor({1, 8, 8, 4});
  w.op(BuiltinOp::kResizeBilinear, {a, w.intConstant({2}, {8, 8})}, {r}, {{2, 1, 0}, {3, 1, 1}});
  const int p = w.tensor({1, 1, 1, 4});
  w.op(BuiltinOp::kAveragePool2d, {r}, {p},
       {valid, {1, 4, 8}, {2, 4, 8}, {3, 4, 8}, {4, 4, 8}, {5, 1, 0}});
  const int q = w.tensor({1, 8, 8, 4});
  w.op(BuiltinOp::kAdd, {r, p}, {q}, {{0, 1, 0}});
  const int u = w.tensor({1, 16, 16, 3});
  w.custom("Convolution2DTransposeBias",
           {q, w.floatConstant({3, 2, 2, 4}, values(48)), w.floatConstant({3}, values(3))}, {u},
           {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0});
  const int v = w.tensor({1, 16, 16, 3});
  w.op(BuiltinOp::kRelu, {u}, {v});
  const int k = w.tensor({1, 16, 16, 1});
  w.op(BuiltinOp::kConv2d,
       {v, w.floatConstant({1, 1, 1, 3}, values(3)), w.floatConstant({1}, {0.3f})}, {k},
       {valid, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
  const int o = w.tensor({1, 16, 16, 1});
  w.op(last, {k}, {o});
  return w.finish({input}, {o});
}

// The largest difference of the converted network's person channel, and of its background
// channel from 1 - p, to the float64 evaluation, on random bytes.
double LargestDifference(const std::vector<uint8_t>& file, int width, int height) {
  std::string error;
  const auto graph = readModel(file, &error);
  const auto conversion = convertSegmentationNetwork(file, "test", &error);
  EXPECT_TRUE(graph && conversion) << error;
  if (!graph || !conversion) return 1.0;
  std::mt19937 random(3);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (uint8_t& byte : rgb) byte = static_cast<uint8_t>(random());
  std::vector<double> reference(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) reference[i] = rgb[i] / 255.0;
  const auto expected = test::evaluate(*graph, reference, &error);
  EXPECT_TRUE(expected) << error;
  air::NetworkSession session;
  if (!expected || !session.load(nullptr, conversion->model.data(), conversion->model.size(), {})) {
    ADD_FAILURE() << "the converted network does not load";
    return 1.0;
  }
  const air::NetworkDims dims = session.outputDims();
  EXPECT_EQ(dims.channels, 2);
  const size_t pixels = expected->size();
  EXPECT_EQ(static_cast<size_t>(dims.width) * dims.height, pixels);
  // A picture of the input's size, at the output's when they differ, is the same bytes here.
  float* input = session.hostInput();
  for (size_t p = 0; p < rgb.size() / 3; ++p) {
    for (int c = 0; c < 3; ++c) input[p * 3 + c] = rgb[p * 3 + 2 - c];
  }
  EXPECT_TRUE(session.run());
  double worst = 0.0;
  for (size_t p = 0; p < pixels; ++p) {
    worst = std::max(worst, std::abs(session.hostOutput()[pixels + p] - (*expected)[p]));
    worst = std::max(worst, std::abs(session.hostOutput()[p] - (1.0 - (*expected)[p])));
  }
  return worst;
}

TEST(TfliteConverter, EveryOperatorAgreesWithAFloat64Evaluation) {
  EXPECT_LE(LargestDifference(SmallNetwork(), 8, 8), kProbabilityTolerance);
}

// A ReLU or ReLU6 after a convolution without activation becomes the convolution's own clamp when
// nothing else reads the convolution's result; otherwise it stays an operator. Either way the
// network still agrees with its graph.
TEST(TfliteConverter, ActivationsFoldIntoTheConvolutionTheyFollow) {
  const struct {
    const char* what;
    BuiltinOp activation;
    bool secondReader;
    int activations;  // ReLU and ReLU6 operators left in the model
  } cases[] = {
      {"relu alone", BuiltinOp::kRelu, false, 0},
      {"relu6 alone", BuiltinOp::kRelu6, false, 0},
      {"relu beside an add of the same result", BuiltinOp::kRelu, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TfliteWriter w;
    SeededWeights values(5, 0.8f);
    const test::OptionField same{0, 1, 0}, valid{0, 1, 1};
    const int input = w.tensor({1, 8, 8, 3});
    const int conv = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kConv2d,
         {input, w.floatConstant({4, 3, 3, 3}, values(108)), w.floatConstant({4}, values(4))},
         {conv}, {same, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
    int clamped = w.tensor({1, 8, 8, 4});
    w.op(c.activation, {conv}, {clamped});
    if (c.secondReader) {
      const int sum = w.tensor({1, 8, 8, 4});
      w.op(BuiltinOp::kAdd, {conv, clamped}, {sum}, {{0, 1, 0}});
      clamped = sum;
    }
    const int logits = w.tensor({1, 8, 8, 1});
    w.op(BuiltinOp::kConv2d,
         {clamped, w.floatConstant({1, 1, 1, 4}, values(4)), w.floatConstant({1}, {0.1f})},
         {logits}, {valid, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
    const int output = w.tensor({1, 8, 8, 1});
    w.op(BuiltinOp::kLogistic, {logits}, {output});
    const std::vector<uint8_t> file = w.finish({input}, {output});

    std::string error;
    const auto conversion = convertSegmentationNetwork(file, "test", &error);
    ASSERT_TRUE(conversion) << error;
    const Tavro::Net* net = Tavro::GetNet(conversion->model.data());
    int activations = 0;
    for (const Tavro::Op* op : *net->oplist()) {
      activations += op->type() == Tavro::OpType_ReLU || op->type() == Tavro::OpType_ReLU6;
    }
    EXPECT_EQ(activations, c.activations);
    EXPECT_LE(LargestDifference(file, 8, 8), kProbabilityTolerance);
  }
}

TEST(TfliteConverter, RefusesWhatItCannotConvertWithAMessage) {
  const std::vector<uint8_t> good = SmallNetwork();
  std::vector<uint8_t> identifier = good;
  identifier[4] = 'X';
  std::vector<uint8_t> unknown = SmallNetwork(BuiltinOp::kRelu);  // the output is no logistic
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  } cases[] = {
      {"empty", {}, "not a TensorFlow Lite model"},
      {"another identifier", identifier, "not a TensorFlow Lite model"},
      {"output without a logistic", unknown, "logistic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(convertSegmentationNetwork(c.file, "test", &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  test::TfliteWriter w;
  const int in = w.tensor({1, 4, 4, 3});
  const int out = w.tensor({1, 4, 4, 3});
  w.op(static_cast<BuiltinOp>(22), {in}, {out});  // RESHAPE
  std::string error;
  EXPECT_FALSE(convertSegmentationNetwork(w.finish({in}, {out}), "test", &error));
  EXPECT_NE(error.find("operator"), std::string::npos) << error;
}

// A network of the public target's operators on an 8 x 8 input of range -1..1, which its first
// convolution's padding keeps from folding into the weights (an explicit scaling step): PRELU,
// PAD of pixels and channels, both padding rules of MAX_POOL_2D, ADD of a constant, a 1 x 1
// convolution into DEPTH_TO_SPACE, RESHAPE and CONCATENATION into rank 3, MEAN without its
// dimensions into FULLY_CONNECTED and LOGISTIC, and rank-4 outputs in the file's order.
std::vector<uint8_t> PublicOperatorsNetwork() {
  test::TfliteWriter w;
  SeededWeights values(17, 0.7f);
  const test::OptionField same{0, 1, 0}, valid{0, 1, 1};
  const int input = w.tensor({1, 8, 8, 3});
  const int c = w.tensor({1, 8, 8, 4});
  w.op(BuiltinOp::kConv2d,
       {input, w.halfConstant({4, 3, 3, 3}, values(108)), w.floatConstant({4}, values(4))}, {c},
       {same, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
  const int p = w.tensor({1, 8, 8, 4});
  w.op(BuiltinOp::kPrelu, {c, w.floatConstant({1, 1, 4}, {0.1f, -0.3f, 0.5f, 0.25f})}, {p});
  const int padded = w.tensor({1, 10, 10, 6});
  w.op(BuiltinOp::kPad, {p, w.intConstant({4, 2}, {0, 0, 1, 1, 1, 1, 0, 2})}, {padded});
  const int pooled = w.tensor({1, 5, 5, 6});
  w.op(BuiltinOp::kMaxPool2d, {padded}, {pooled},
       {valid, {1, 4, 2}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}, {5, 1, 0}});
  const int shifted = w.tensor({1, 5, 5, 6});
  w.op(BuiltinOp::kAdd, {pooled, w.floatConstant({6}, values(6))}, {shifted}, {{0, 1, 0}});
  const int small = w.tensor({1, 3, 3, 6});
  w.op(BuiltinOp::kMaxPool2d, {shifted}, {small},
       {same, {1, 4, 2}, {2, 4, 2}, {3, 4, 3}, {4, 4, 3}, {5, 1, 1}});
  const int deep = w.tensor({1, 3, 3, 8});
  w.op(BuiltinOp::kConv2d, {small, w.floatConstant({8, 1, 1, 6}, values(48)), -1}, {deep},
       {valid, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
  const int wide = w.tensor({1, 6, 6, 2});
  w.op(BuiltinOp::kDepthToSpace, {deep}, {wide}, {{0, 4, 2}});
  const int rows = w.tensor({1, 36, 2});
  w.op(BuiltinOp::kReshape, {wide}, {rows});
  const int more = w.tensor({1, 75, 2});
  w.op(BuiltinOp::kReshape, {shifted, w.intConstant({3}, {1, 75, 2})}, {more});
  const int joined = w.tensor({1, 111, 2});
  w.op(BuiltinOp::kConcatenation, {rows, more}, {joined}, {{0, 4, -2}, {1, 1, 0}});
  const int mean = w.tensor({1, 6});
  w.op(BuiltinOp::kMean, {shifted, w.intConstant({2}, {1, 2})}, {mean}, {{0, 1, 0}});
  const int dense = w.tensor({1, 3});
  w.op(BuiltinOp::kFullyConnected,
       {mean, w.floatConstant({3, 6}, values(18)), w.floatConstant({3}, values(3))}, {dense},
       {{0, 1, 1}});
  const int score = w.tensor({1, 3});
  w.op(BuiltinOp::kLogistic, {dense}, {score});
  return w.finish({input}, {joined, dense, score, wide});
}

// The largest difference of each output of the converted network to the float64 evaluation, in
// parts of that output's largest value, on random bytes.
std::vector<double> PublicDifferences(const std::vector<uint8_t>& file, InputRange range) {
  std::string error;
  const auto graph = readModel(file, &error);
  const auto conversion = convertNetwork(file, "test", range, &error);
  EXPECT_TRUE(graph && conversion) << error;
  if (!graph || !conversion) return {1.0};
  std::mt19937 random(3);
  std::vector<uint8_t> rgb(static_cast<size_t>(conversion->inputWidth) * conversion->inputHeight *
                           3);
  for (uint8_t& byte : rgb) byte = static_cast<uint8_t>(random());
  std::vector<double> reference(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) {
    reference[i] = range.low + rgb[i] / 255.0 * (range.high - range.low);
  }
  const auto expected = test::evaluateOutputs(*graph, reference, &error);
  EXPECT_TRUE(expected) << error;
  test::ConvertedSession session;
  if (!expected || !session.load(conversion->model, 2) || !session.run(rgb)) {
    ADD_FAILURE() << "the converted network does not run";
    return {1.0};
  }
  std::vector<double> differences;
  for (size_t k = 0; k < expected->size(); ++k) {
    std::vector<int> shape;
    const std::vector<float> got = session.output(conversion->outputs[k].name, &shape);
    EXPECT_EQ(shape, std::vector<int>(conversion->outputs[k].shape.begin(),
                                      conversion->outputs[k].shape.end()));
    if (got.size() != (*expected)[k].size()) return {1.0};
    double largest = 0.0, worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
      largest = std::max(largest, std::abs((*expected)[k][i]));
      worst = std::max(worst, std::abs(got[i] - (*expected)[k][i]));
    }
    differences.push_back(worst / std::max(largest, 1e-30));
  }
  return differences;
}

TEST(TfliteConverter, EveryPublicOperatorAgreesWithAFloat64Evaluation) {
  const std::vector<uint8_t> file = PublicOperatorsNetwork();
  const auto differences = PublicDifferences(file, {-1, 1});
  ASSERT_EQ(differences.size(), 4u);
  for (size_t k = 0; k < differences.size(); ++k) EXPECT_LE(differences[k], 1e-4) << k;
  // The same graph with its input in 0..1 folds the scale into the first convolution's weights.
  for (const double d : PublicDifferences(file, {0, 1})) EXPECT_LE(d, 1e-4);

  std::string error;
  const auto folded = convertNetwork(file, "test", {0, 1}, &error);
  const auto stepped = convertNetwork(file, "test", {-1, 1}, &error);
  ASSERT_TRUE(folded && stepped) << error;
  const auto scales = [](const Conversion& c) {
    int count = 0;
    for (const Tavro::Op* op : *Tavro::GetNet(c.model.data())->oplist()) {
      count += op->type() == Tavro::OpType_Scale;
    }
    return count;
  };
  EXPECT_EQ(scales(*folded), 0);
  EXPECT_EQ(scales(*stepped), 1);
}

// The reader's and every operator reader's checks: each damage gives its own message and no model.
// A zero pad of pixels read only by VALID convolutions, as before a strided convolution, becomes
// their own padding and is never written; read by anything else, it stays a pad.
TEST(TfliteConverter, PixelPadsFoldIntoTheConvolutionsThatReadThem) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "read by a pool too" : "read by convolutions only");
    test::TfliteWriter w;
    SeededWeights values(23, 0.6f);
    const test::OptionField same{0, 1, 0}, valid{0, 1, 1};
    const int input = w.tensor({1, 8, 8, 3});
    const int c = w.tensor({1, 8, 8, 4});
    w.op(BuiltinOp::kConv2d,
         {input, w.floatConstant({4, 3, 3, 3}, values(108)), w.floatConstant({4}, values(4))}, {c},
         {same, {1, 4, 1}, {2, 4, 1}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}});
    const int padded = w.tensor({1, 9, 10, 4});
    w.op(BuiltinOp::kPad, {c, w.intConstant({4, 2}, {0, 0, 0, 1, 1, 1, 0, 0})}, {padded});
    const int depthwise = w.tensor({1, 4, 4, 4});
    w.op(BuiltinOp::kDepthwiseConv2d,
         {padded, w.floatConstant({1, 3, 3, 4}, values(36)), w.floatConstant({4}, values(4))},
         {depthwise}, {valid, {1, 4, 2}, {2, 4, 2}, {3, 4, 1}, {4, 1, 0}, {5, 4, 1}, {6, 4, 1}});
    const int second = w.tensor({1, 4, 4, 2});
    w.op(BuiltinOp::kConv2d,
         {padded, w.floatConstant({2, 3, 3, 4}, values(72)), w.floatConstant({2}, values(2))},
         {second}, {valid, {1, 4, 2}, {2, 4, 2}, {3, 1, 1}, {4, 4, 1}, {5, 4, 1}});
    std::vector<int> outputs = {depthwise, second};
    if (pooled) {
      const int pool = w.tensor({1, 4, 5, 4});
      w.op(BuiltinOp::kMaxPool2d, {padded}, {pool},
           {valid, {1, 4, 2}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}, {5, 1, 0}});
      outputs.push_back(pool);
    }
    const std::vector<uint8_t> file = w.finish({input}, outputs);
    for (const double d : PublicDifferences(file, {-1, 1})) EXPECT_LE(d, 1e-4);
    std::string error;
    const auto conversion = convertNetwork(file, "test", {-1, 1}, &error);
    ASSERT_TRUE(conversion) << error;
    int pads = 0;
    for (const Tavro::Op* op : *Tavro::GetNet(conversion->model.data())->oplist()) {
      pads += op->type() == Tavro::OpType_Padding;
    }
    EXPECT_EQ(pads, pooled ? 1 : 0);
  }
}

// A sparse `rows` x `columns` constant that stores one value, at (0, 0).
int OneStoredValue(test::TfliteWriter& w, int rows, int columns) {
  test::TfliteWriter::SparseDimension dense, compressed;
  dense.denseSize = rows;
  compressed.compressed = true;
  compressed.segments.assign(static_cast<size_t>(rows) + 1, 1);
  compressed.segments[0] = 0;
  compressed.indices = {0};
  return w.sparseConstant({rows, columns}, {dense, compressed}, {1.0f});
}

TEST(TfliteConverter, EachDamageGivesItsMessageAndNoModel) {
  const auto valid = [] { return test::OptionField{0, 1, 1}; };
  const struct {
    const char* what;
    std::function<void(test::TfliteWriter&, int input, int* output)> build;
    const char* message;
  } cases[] = {
      {"an operator the converter does not know",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 4, 4, 3});
         w.op(static_cast<BuiltinOp>(25), {in}, {*out});  // SOFTMAX
       },
       "builtin operator 25 is not converted"},
      {"a reshape that changes the number of elements",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 47});
         w.op(BuiltinOp::kReshape, {in}, {*out});
       },
       "changes the number of elements"},
      {"a pad of negative amounts",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 4, 4, 1});
         w.op(BuiltinOp::kPad, {in, w.intConstant({4, 2}, {0, 0, 0, 0, 0, 0, 0, -2})}, {*out});
       },
       "does not give its output's size"},
      {"a concatenation of other extents",
       [](test::TfliteWriter& w, int in, int* out) {
         const int other = w.tensor({1, 2, 2, 3});
         w.op(BuiltinOp::kMaxPool2d, {in}, {other},
              {{0, 1, 1}, {1, 4, 2}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}, {5, 1, 0}});
         *out = w.tensor({1, 6, 4, 3});
         w.op(BuiltinOp::kConcatenation, {in, other}, {*out}, {{0, 4, 2}});
       },
       "other extents"},
      {"a fully connected operator whose weights do not fit",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 2});
         w.op(BuiltinOp::kFullyConnected,
              {in, w.floatConstant({2, 40}, std::vector<float>(80, 0.5f)), -1}, {*out});
       },
       "do not fit one row"},
      {"a prelu of one slope per pixel",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kPrelu, {in, w.floatConstant({4, 4, 3}, std::vector<float>(48, 0.1f))},
              {*out});
       },
       "one per channel"},
      {"a max pool of a zero stride",
       [&](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 2, 2, 3});
         w.op(BuiltinOp::kMaxPool2d, {in}, {*out},
              {valid(), {1, 4, 0}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}, {5, 1, 0}});
       },
       "bad window"},
      {"a depth to space of a block that does not divide the channels",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 8, 8, 1});
         w.op(BuiltinOp::kDepthToSpace, {in}, {*out}, {{0, 4, 2}});
       },
       "bad block size"},
      {"a densify of a dense constant",
       [](test::TfliteWriter& w, int in, int* out) {
         const int dense = w.tensor({3});
         w.op(BuiltinOp::kDensify, {w.floatConstant({3}, {1, 2, 3})}, {dense});
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kAdd, {in, dense}, {*out}, {{0, 1, 0}});
       },
       "reads no sparse float constant"},
      {"an operand read before it is written",
       [](test::TfliteWriter& w, int in, int* out) {
         const int never = w.tensor({1, 4, 4, 3});
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kAdd, {in, never}, {*out}, {{0, 1, 0}});
       },
       "is read before any operator writes it"},
      // The shapes the file declares are what later readers check against: an operator that
      // keeps its input's shape must not be declared to give another.
      {"an activation declared of another shape than its input",
       [](test::TfliteWriter& w, int in, int* out) {
         const int narrow = w.tensor({1, 4, 4, 1});
         w.op(BuiltinOp::kLogistic, {in}, {narrow});
         *out = w.tensor({1, 4, 4, 2});
         w.op(BuiltinOp::kConv2d, {narrow, w.floatConstant({2, 1, 1, 1}, {1, 2}), -1}, {*out},
              {{0, 1, 1}, {1, 4, 1}, {2, 4, 1}});
       },
       "declared of another shape"},
      {"a resize declared to change the channels",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 8, 8, 1});
         w.op(BuiltinOp::kResizeBilinear, {in, w.intConstant({2}, {8, 8})}, {*out});
       },
       "declared of another shape"},
      {"a sum declared of another shape than its operands give",
       [](test::TfliteWriter& w, int in, int* out) {
         *out = w.tensor({1, 4, 4, 6});
         w.op(BuiltinOp::kAdd, {in, w.floatConstant({3}, {1, 2, 3})}, {*out}, {{0, 1, 0}});
       },
       "declared of another shape"},
      // Extents near the integer range, resized to from an input of sixteen pixels.
      {"a convolution of a picture too tall for the padding arithmetic",
       [](test::TfliteWriter& w, int in, int* out) {
         const int tall = w.tensor({1, 2147483647, 1, 3});
         w.op(BuiltinOp::kResizeBilinear, {in, w.intConstant({2}, {2147483647, 1})}, {tall});
         *out = w.tensor({1, 1073741824, 1, 1});
         w.op(BuiltinOp::kConv2d, {tall, w.floatConstant({1, 3, 1, 3}, std::vector<float>(9)), -1},
              {*out}, {{0, 1, 0}, {1, 4, 1}, {2, 4, 2}});
       },
       "larger than"},
      // A few hundred bytes must not ask for gigabytes: one value of a 46340 x 46340 matrix.
      {"a sparse constant of gigabytes densely",
       [](test::TfliteWriter& w, int in, int* out) {
         const int huge = OneStoredValue(w, 46340, 46340);
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kAdd, {in, huge}, {*out}, {{0, 1, 0}});
       },
       "more than"},
      // Each densify makes a copy of its own: two of one stored value of a 4128 x 8192 matrix
      // would take 270 MB.
      {"two densifies of one sparse constant of 135 MB densely",
       [](test::TfliteWriter& w, int in, int* out) {
         const int first = OneStoredValue(w, 4128, 8192);
         const int second = w.tensor({4128, 8192});
         w.op(BuiltinOp::kDensify, {first - 1}, {second});
         const int sum = w.tensor({4128, 8192});
         w.op(BuiltinOp::kAdd, {first, second}, {sum}, {{0, 1, 0}});
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kAdd, {in, w.floatConstant({3}, {1, 2, 3})}, {*out}, {{0, 1, 0}});
       },
       "past 256 MiB"},
      // Each dimension is a level of the walk that lays the values out.
      {"a sparse constant of a hundred thousand dimensions",
       [](test::TfliteWriter& w, int in, int* out) {
         test::TfliteWriter::SparseDimension one;
         one.denseSize = 1;
         const int deep =
             w.sparseConstant(std::vector<int32_t>(100000, 1), std::vector(100000, one), {1.0f});
         *out = w.tensor({1, 4, 4, 3});
         w.op(BuiltinOp::kAdd, {in, deep}, {*out}, {{0, 1, 0}});
       },
       "rank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TfliteWriter w;
    const int in = w.tensor({1, 4, 4, 3});
    int out = -1;
    c.build(w, in, &out);
    std::string error;
    EXPECT_FALSE(convertNetwork(w.finish({in}, {out}), "test", {0, 1}, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  // Every truncation of a file into its tables and data is refused with a message.
  const std::vector<uint8_t> file = SmallNetwork();
  // (The last bytes may be alignment padding that no table reads.)
  for (size_t length = 0; length + 8 < file.size(); length += 7) {
    std::string error;
    EXPECT_FALSE(
        convertNetwork(std::span<const uint8_t>(file.data(), length), "test", {0, 1}, &error))
        << length;
    EXPECT_FALSE(error.empty()) << length;
  }
}

// Damaged bytes anywhere in a file, a small one and a real one, never crash or read outside the
// file: a damage the reader cannot see (a changed weight) gives a model that passes the engine's
// checks, any other a message.
TEST(TfliteConverter, DamagedBytesGiveAModelThatPassesTheChecksOrAMessage) {
  std::vector<std::vector<uint8_t>> files = {SmallNetwork()};
  const std::string real = nexo::testing::publicNetworkSource("selfie_segmentation");
  if (real.empty()) return;
  files.push_back(ReadFile(real));
  std::mt19937 random(11);
  for (const auto& file : files) {
    int refused = 0;
    for (int trial = 0; trial < 3000; ++trial) {
      std::vector<uint8_t> damaged = file;
      for (int k = 0; k < 1 + trial % 4; ++k) {
        damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
      }
      std::string error;
      const auto conversion = convertSegmentationNetwork(damaged, "test", &error);
      if (conversion) {
        EXPECT_TRUE(Tavro::verifyModel(conversion->model.data(), conversion->model.size()));
      } else {
        EXPECT_FALSE(error.empty()) << trial;
        ++refused;
      }
    }
    std::printf("%zu-byte file: %d of 3000 damaged copies refused\n", file.size(), refused);
  }
}

// The converter never writes its model or the model's digest over the network it reads, by the
// network's name or through a link: before, "nexo-tflite-to-tavro net.tflite net.tflite" replaced
// the network with its conversion and exited 0. Into another file the same network converts.
TEST(TfliteConverter, TheProgramDoesNotReplaceTheNetworkItReads) {
  nexo::test::TempDir dir;
  const std::vector<uint8_t> network = SmallNetwork();
  nexo::test::WriteBytes(dir.File("net.tflite"), network);
  nexo::test::WriteBytes(dir.File("m.sha256"), network);
  std::filesystem::create_symlink(dir.File("net.tflite"), dir.File("link.tflite"));
  const struct {
    const char* in;
    const char* out;
    const char* replaced;  // the written file that is the network
  } cases[] = {
      {"net.tflite", "net.tflite", "net.tflite"},
      {"link.tflite", "net.tflite", "net.tflite"},
      {"net.tflite", "link.tflite", "link.tflite"},
      {"m.sha256", "m", "m.sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " into " + c.out);
    const nexo::test::ProcessResult result = nexo::test::RunProcess(
        {nexo::test::ProgramPath("nexo-tflite-to-tavro"), dir.File(c.in), dir.File(c.out)});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "nexo-tflite-to-tavro: " + dir.File(c.replaced) + ": is " +
                              dir.File(c.in) +
                              ", the network it reads: name another OUT (nexo-tflite-to-tavro "
                              "--help lists the options)\n");
    EXPECT_TRUE(ReadFile(dir.File("net.tflite")) == network) << "the network was replaced";
    EXPECT_TRUE(ReadFile(dir.File("m.sha256")) == network) << "the network was replaced";
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.tflite")));
  }
  const nexo::test::ProcessResult result =
      nexo::test::RunProcess({nexo::test::ProgramPath("nexo-tflite-to-tavro"),
                              dir.File("link.tflite"), dir.File("net.tavro")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(Tavro::verifyModel(ReadFile(dir.File("net.tavro")).data(),
                                 ReadFile(dir.File("net.tavro")).size()));
  EXPECT_TRUE(std::filesystem::exists(dir.File("net.tavro.sha256")));
}

}  // namespace
}  // namespace nexo::tflite
