#include "inference/networks/network_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "inference/tavro/support/model_builder.h"
#include "support/files.h"
#include "support/public_networks.h"

namespace nexo::networks {
namespace {

// An image input of 8192 x 4096 pixels, 402 MB of floats: more than the engine plans for one
// tensor, and more than a caller should copy before it knows.
std::vector<uint8_t> VastImageNetwork() {
  Tavro::test::ModelBuilder b;
  const int in = b.input("image", {1, 3, 8192, 4096}, Tavro::DataFormat_NCHW);
  b.markOutput(b.relu("out", in));
  return b.finish();
}

TEST(NetworkRunner, RefusesWhatIsNotANetworkWithAMessage) {
  const nexo::test::TempDir dir;
  const std::string junk = dir.File("junk.tavro");
  std::ofstream(junk) << "not a network";
  const std::string vast = dir.File("vast.tavro");
  nexo::test::WriteBytes(vast, VastImageNetwork());
  const std::pair<std::string, std::string> kCases[] = {
      {junk, "not a readable network"},
      {dir.File("absent.tavro"), "missing"},
      {dir.path().string(), "not a readable network"},
      {vast, "the network cannot be planned"},
  };
  for (const auto& [path, says] : kCases) {
    NetworkRunner runner;
    std::string error;
    EXPECT_FALSE(runner.load(path, 1, &error));
    EXPECT_EQ(error, path + ": " + says);
    EXPECT_FALSE(runner.loaded());
    EXPECT_TRUE(runner.input().empty());
    EXPECT_FALSE(runner.run());
    EXPECT_EQ(runner.outputCount(), 0u);
    EXPECT_TRUE(runner.output(0).empty());
  }
}

}  // namespace
}  // namespace nexo::networks

namespace nexo::networks {
namespace {

// The short-range face detector: its input, both outputs in the file's order, and a check of the
// shapes a road relies on that the file does not meet.
TEST(NetworkRunner, RunsAConvertedNetworkWithAllItsOutputs) {
  const std::string path = nexo::testing::publicNetworkPath("face_detection_short_range");
  if (path.empty()) return;
  NetworkRunner runner;
  std::string error;
  ASSERT_TRUE(runner.load(path, 1, ExpectedShapes{128, 128, {896 * 16, 896}}, &error)) << error;
  EXPECT_EQ(runner.inputWidth(), 128);
  EXPECT_EQ(runner.inputHeight(), 128);
  ASSERT_EQ(runner.input().size(), 128u * 128u * 3u);
  ASSERT_EQ(runner.outputCount(), 2u);
  size_t values = 1;
  for (const int32_t extent : runner.outputShape(0)) values *= static_cast<size_t>(extent);
  EXPECT_EQ(values, runner.output(0).size());
  // A grey input finds no face: every logit well below 0.
  std::fill(runner.input().begin(), runner.input().end(), 128.0f);
  ASSERT_TRUE(runner.run());
  for (const float logit : runner.output(1)) ASSERT_LT(logit, 0.0f);

  NetworkRunner wrong;
  EXPECT_FALSE(wrong.load(path, 1, ExpectedShapes{192, 192, {}}, &error));
  EXPECT_NE(error.find("not 192 x 192"), std::string::npos) << error;
  EXPECT_FALSE(wrong.load(path, 1, ExpectedShapes{128, 128, {2304 * 16}}, &error));
  EXPECT_NE(error.find("output 0"), std::string::npos) << error;
  EXPECT_FALSE(wrong.loaded());
}

}  // namespace
}  // namespace nexo::networks
