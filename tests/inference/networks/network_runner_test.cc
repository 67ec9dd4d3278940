#include "inference/networks/network_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/networks/network_digest.h"
#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"
#include "support/files.h"
#include "support/network_files.h"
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

std::string ToUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(NetworkRunner, RefusesWhatIsNotANetworkWithAMessage) {
  const nexo::test::TempDir dir;
  const std::string junk = dir.File("junk.tavro");
  const std::string text = "not a network";
  nexo::test::WriteNetwork(junk,
                           std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const std::string vast = dir.File("vast.tavro");
  nexo::test::WriteNetwork(vast, VastImageNetwork());
  const std::pair<std::string, std::string> kCases[] = {
      {junk, "not a readable network"},
      {dir.File("absent.tavro"), "missing"},
      {dir.path().string(), "a folder, not a network file"},
      {dir.File("zero.tavro"), "not a regular file"},
      {vast, "the network cannot be planned"},
  };
  std::filesystem::create_symlink("/dev/zero", dir.File("zero.tavro"));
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

// A small network that runs: one image through a relu.
std::vector<uint8_t> SmallImageNetwork() {
  Tavro::test::ModelBuilder b;
  const int in = b.input("image", {1, 3, 4, 4}, Tavro::DataFormat_NCHW);
  b.markOutput(b.relu("out", in));
  return b.finish();
}

// An output is read back when it is first asked for after a run, never from an earlier run: each
// output, read after one run, after two in a row or twice, holds the last run's values, with its
// shape before its values are asked for.
TEST(NetworkRunner, AnOutputHoldsTheLastRunsValuesWhenEverItIsRead) {
  const nexo::test::TempDir dir;
  const std::string path = dir.File("two.tavro");
  Tavro::test::ModelBuilder b;
  const int in = b.input("image", {1, 3, 4, 4}, Tavro::DataFormat_NCHW);
  b.markOutput(b.relu("out", in));
  b.markOutput(b.relu("leaky", in, 0.5f));
  nexo::test::WriteNetwork(path, b.finish());
  NetworkRunner runner;
  std::string error;
  ASSERT_TRUE(runner.load(path, 1, &error)) << error;
  ASSERT_EQ(runner.outputCount(), 2u);
  const auto run = [&](float value) {
    std::fill(runner.input().begin(), runner.input().end(), value);
    ASSERT_TRUE(runner.run());
  };
  const auto holds = [&](size_t index, float value) {
    const std::span<const int32_t> shape = runner.outputShape(index);
    size_t values = 1;
    for (const int32_t extent : shape) values *= static_cast<size_t>(extent);
    const std::span<const float> out = runner.output(index);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(values, out.size());
    for (const float v : out) ASSERT_EQ(v, value) << "output " << index;
  };
  run(4.0f);
  holds(0, 4.0f);
  run(-2.0f);  // the leaky output is not read after this run
  run(-6.0f);
  holds(1, -3.0f);
  holds(0, 0.0f);
  holds(0, 0.0f);
  run(8.0f);
  holds(1, 8.0f);
  holds(0, 8.0f);
}

// A file damaged after the build wrote it (bytes flipped in place, which keep its structure) is
// refused by the digest beside it, and so is one without a digest or with a digest that is none.
TEST(NetworkRunner, RefusesAFileThatNoLongerMatchesItsDigest) {
  const nexo::test::TempDir dir;
  const std::string path = dir.File("small.tavro");
  std::vector<uint8_t> bytes = SmallImageNetwork();
  const std::string digest = Sha256Hex(bytes);
  ASSERT_EQ(digest.size(), 64u);
  const std::string beside = path + kDigestSuffix;
  bytes[bytes.size() / 2] ^= 0xff;
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    std::string digest_file;  // Empty: none.
    std::string says;         // Empty: it loads.
  } cases[] = {
      {"no digest", SmallImageNetwork(), "",
       "it has no digest beside it: " + beside + " is missing"},
      {"its digest", SmallImageNetwork(), digest + "  small.tavro\n", ""},
      {"its digest in capitals", SmallImageNetwork(), ToUpper(digest), ""},
      {"a byte flipped", bytes, digest + "\n",
       "its bytes do not match its digest in " + beside + ": the file is damaged"},
      {"a digest cut short", SmallImageNetwork(), digest.substr(0, 63),
       "its digest file " + beside + " holds no SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nexo::test::WriteBytes(path, c.file);
    std::filesystem::remove(beside);
    if (!c.digest_file.empty()) std::ofstream(beside) << c.digest_file;
    NetworkRunner runner;
    std::string error;
    EXPECT_EQ(runner.load(path, 1, &error), c.says.empty()) << error;
    if (!c.says.empty()) {
      EXPECT_EQ(error, path + ": " + c.says);
    }
  }
}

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

// A runner told how many of the first outputs its road reads computes those alone, to the same
// values as a runner of every output; the operators that only the others need are left out.
TEST(NetworkRunner, ComputesOnlyTheOutputsTheRoadReads) {
  const nexo::test::TempDir dir;
  const std::string built = dir.File("three.tavro");
  Tavro::test::ModelBuilder b;
  const int in = b.input("image", {1, 3, 4, 4}, Tavro::DataFormat_NCHW);
  b.markOutput(b.relu("out", in));
  b.markOutput(b.relu("leaky", in, 0.5f));
  b.markOutput(b.relu("unread", b.relu("before_unread", in, 0.25f)));
  nexo::test::WriteNetwork(built, b.finish());
  const std::string body = nexo::testing::publicNetworkPath("pose_landmark_full");
  const std::string hand = nexo::testing::publicNetworkPath("hand_landmark_full");
  const struct {
    std::string path;
    ExpectedShapes all;
    size_t read;
  } networks[] = {
      {built, {}, 2},
      {body, {256, 256, {39 * 5, 1}}, 2},
      {hand, {224, 224, {21 * 3, 1, 1}}, 3},
  };
  for (const auto& network : networks) {
    if (network.path.empty()) continue;
    SCOPED_TRACE(network.path);
    NetworkRunner every, some;
    std::string error;
    ASSERT_TRUE(every.load(network.path, 1, network.all, &error)) << error;
    ExpectedShapes fewer = network.all;
    fewer.outputs_read = network.read;
    ASSERT_TRUE(some.load(network.path, 1, fewer, &error)) << error;
    ASSERT_GT(every.outputCount(), network.read);
    ASSERT_EQ(some.outputCount(), network.read);
    for (size_t i = 0; i < network.read; ++i) EXPECT_EQ(some.outputName(i), every.outputName(i));
    // A picture of noise over a gradient, the same for both.
    uint32_t state = 12345;
    for (NetworkRunner* runner : {&every, &some}) {
      state = 12345;
      const std::span<float> input = runner->input();
      for (size_t i = 0; i < input.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        input[i] = static_cast<float>(i % 251) * 0.5f + static_cast<float>(state >> 26) - 16.0f;
      }
      ASSERT_TRUE(runner->run());
    }
    for (size_t i = 0; i < network.read; ++i) {
      const std::span<const float> want = every.output(i);
      const std::span<const float> got = some.output(i);
      ASSERT_EQ(got.size(), want.size()) << "output " << i;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "output " << i;
    }
  }
}

// A session's input is memory that planning hands to later tensors once its last reader has run, as
// it does an intermediate's: a second run without the input written again reads what the first left
// there. The runner keeps the caller's input in memory of its own and copies it in for each run, so
// its runs of one input agree and the input is left as the caller wrote it.
TEST(NetworkRunner, KeepsTheCallersInputThoughTheSessionsInputIsTakenOnceRead) {
  Tavro::test::ModelBuilder b;
  const int in = b.input("image", {1, 3, 8, 8}, Tavro::DataFormat_NCHW);
  b.markOutput(b.unary("out", Tavro::UnaryOperation_sigmoid,
                       b.unary("grown", Tavro::UnaryOperation_exp, in)));
  const std::vector<uint8_t> model = b.finish();
  {
    Tavro::test::NetSession net(b, 1);
    ASSERT_TRUE(net.ready());
    const std::vector<float> first = net.runSeeded("image", "out", 7);
    ASSERT_FALSE(first.empty());
    Tavro::Tensor* input = net.interpreter()->getSessionInput(net.session(), "image");
    const Tavro::Tensor* output = net.interpreter()->getSessionOutput(net.session(), "out");
    EXPECT_EQ(input->host<float>(), output->host<float>()) << "the output took the input's memory";
    ASSERT_EQ(net.run(), Tavro::kNoError);
    Tavro::Tensor host(output, Tavro::Tensor::kChannelFirst, true);
    ASSERT_TRUE(output->copyToHostTensor(&host));
    EXPECT_FALSE(std::equal(first.begin(), first.end(), host.host<float>()));
    EXPECT_EQ(net.runSeeded("image", "out", 7), first) << "written again, the input runs as before";
  }

  const nexo::test::TempDir dir;
  const std::string built = dir.File("two_steps.tavro");
  nexo::test::WriteNetwork(built, model);
  for (const std::string& path : {built, nexo::testing::publicNetworkPath("pose_landmark_full"),
                                  nexo::testing::publicNetworkPath("hand_landmark_full")}) {
    if (path.empty()) continue;
    SCOPED_TRACE(path);
    NetworkRunner runner;
    std::string error;
    ASSERT_TRUE(runner.load(path, 1, &error)) << error;
    const std::span<float> input = runner.input();
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    const std::vector<float> written(input.begin(), input.end());
    std::vector<std::vector<float>> first;
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(runner.run());
      EXPECT_TRUE(std::ranges::equal(runner.input(), written)) << "run " << run;
      for (size_t k = 0; k < runner.outputCount(); ++k) {
        const std::span<const float> out = runner.output(k);
        if (run == 0) {
          first.emplace_back(out.begin(), out.end());
        } else {
          EXPECT_TRUE(std::ranges::equal(out, first[k])) << "output " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nexo::networks
