#include "inference/tflite/tflite_converter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inference/segmentation/network_session.h"
#include "inference/tflite/tflite_file.h"
#include "support/tools.h"
#include "tflite_reference.h"

namespace nexo::tflite {
namespace {

// The fetched networks, or an empty folder when the build could not fetch them.
const std::filesystem::path kNetworkDir = NEXO_SEGMENTATION_NETWORK_DIR;

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Picture ReadPhotograph(const std::string& name) {
  Picture picture;
  const std::string path = nexo::test::ToolsFile("media/photos/" + name);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return picture;
  png.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, picture.rgb.data(), 0, nullptr)) return {};
  picture.width = static_cast<int>(png.width);
  picture.height = static_cast<int>(png.height);
  return picture;
}

// The photograph's pixels at the network's size, nearest neighbour: both evaluations see the
// same bytes, so how they were chosen does not matter.
std::vector<uint8_t> Sample(const Picture& picture, int width, int height) {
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

struct Network {
  const char* file;
  const char* photograph;
  int width, height;
};
constexpr Network kNetworks[] = {
    {"selfie_segmentation.tflite", "astronaut.png", 256, 256},
    {"selfie_segmentation_landscape.tflite", "chelsea.png", 256, 144},
};

// The engine's exponential is a polynomial good to about 1.5e-3 in a logistic's value; float32
// accumulation over the network adds far less.
constexpr double kProbabilityTolerance = 1.5e-3;

TEST(TfliteConverter, ConvertedNetworksAgreeWithAFloat64EvaluationOfTheirGraph) {
  for (const Network& network : kNetworks) {
    SCOPED_TRACE(network.file);
    const std::filesystem::path path = kNetworkDir / network.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "the build could not fetch " << path;
    const std::vector<uint8_t> file = ReadFile(path);
    std::string error;
    const auto graph = readModel(file, &error);
    ASSERT_TRUE(graph) << error;
    const auto conversion = convertSegmentationNetwork(file, "test", &error);
    ASSERT_TRUE(conversion) << error;
    ASSERT_EQ(conversion->inputWidth, network.width);
    ASSERT_EQ(conversion->inputHeight, network.height);

    const Picture photo = ReadPhotograph(network.photograph);
    ASSERT_GT(photo.width, 0) << network.photograph;
    const std::vector<uint8_t> rgb = Sample(photo, network.width, network.height);
    const size_t pixels = static_cast<size_t>(network.width) * network.height;

    // The format's own input: RGB in 0..1.
    std::vector<double> reference(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) reference[i] = rgb[i] / 255.0;
    const auto expected = test::evaluate(*graph, reference, &error);
    ASSERT_TRUE(expected) << error;
    ASSERT_EQ(expected->size(), pixels);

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

}  // namespace
}  // namespace nexo::tflite
