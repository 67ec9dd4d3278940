#include "vision/hair/hair_seg_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "hair_fixture.h"
#include "inference/standins/standin_builder.h"
#include "support/files.h"
#include "support/network_files.h"

namespace bellis::algorithm {
namespace {

using test::Picture;
using test::StandinHairModel;

// The share of the mask above 127 inside and outside the rectangle [x0, x1) x [y0, y1).
struct Coverage {
  double inside = 0;
  double outside = 0;
  uint8_t max_outside = 0;
};
Coverage Cover(const std::vector<uint8_t>& mask, int width, int x0, int y0, int x1, int y1) {
  size_t in = 0, in_high = 0, out = 0, out_high = 0;
  Coverage c;
  for (size_t i = 0; i < mask.size(); ++i) {
    const int x = static_cast<int>(i % width);
    const int y = static_cast<int>(i / width);
    const bool high = mask[i] > 127;
    if (x >= x0 && x < x1 && y >= y0 && y < y1) {
      ++in;
      in_high += high;
    } else {
      ++out;
      out_high += high;
      c.max_outside = std::max(c.max_outside, mask[i]);
    }
  }
  c.inside = in > 0 ? static_cast<double>(in_high) / in : 0;
  c.outside = out > 0 ? static_cast<double>(out_high) / out : 0;
  return c;
}

TEST(HairSegModel, TheWholeFrameGoesThroughTheNetwork) {
  HairSegModel model;
  ASSERT_TRUE(model.Init(StandinHairModel(), "", 224, 224));
  ASSERT_TRUE(model.HasSession());
  Picture picture(320, 240);
  picture.Darken(100, 40, 220, 120);
  std::vector<uint8_t> mask(320 * 240, 7);
  ASSERT_TRUE(model.Run(picture.bytes.data(), 240, 320, {}, mask.data()));
  const Coverage c = Cover(mask, 320, 100, 40, 220, 120);
  EXPECT_GT(c.inside, 0.85);
  EXPECT_LT(c.outside, 0.03);
  // Bright parts well away from the hair are clear.
  EXPECT_EQ(mask[230 * 320 + 10], 0);
  EXPECT_GT(mask[80 * 320 + 160], 250);
}

TEST(HairSegModel, ACropIsAllTheNetworkSeesAndTheMaskIsZeroOutsideIt) {
  HairSegModel model;
  ASSERT_TRUE(model.Init(StandinHairModel(), "", 224, 224));
  // Dark everywhere except a bright band inside the crop; the crop of (0.25, 0.1, 0.5, 0.8) of
  // 720 x 1280 is the pixel rectangle (180, 128, 360, 1024).
  Picture picture(720, 1280);
  picture.Darken(0, 0, 720, 1280);
  for (int y = 400; y < 700; ++y) {
    for (int x = 180; x < 540; ++x) {
      uint8_t* p = &picture.bytes[(static_cast<size_t>(y) * 720 + x) * 3];
      p[0] = 230;
      p[1] = p[2] = 210;
    }
  }
  std::vector<uint8_t> mask(720 * 1280, 9);
  ASSERT_TRUE(model.Run(picture.bytes.data(), 1280, 720, {0.25f, 0.1f, 0.5f, 0.8f}, mask.data()));
  const Coverage c = Cover(mask, 720, 180, 128, 540, 1152);
  EXPECT_EQ(c.max_outside, 0);
  // Inside: dark above and below the band, clear in it (its edges blur over one output cell).
  EXPECT_GT(mask[200 * 720 + 360], 250);
  EXPECT_GT(mask[1000 * 720 + 360], 250);
  EXPECT_EQ(mask[550 * 720 + 360], 0);
  EXPECT_EQ(mask[550 * 720 + 200], 0);
}

TEST(HairSegModel, ACropThatLeavesTheFrameMeansTheWholeFrame) {
  HairSegModel model;
  ASSERT_TRUE(model.Init(StandinHairModel(), "", 224, 224));
  Picture picture(320, 240);
  picture.Darken(0, 0, 40, 240);
  const std::vector<std::vector<float>> crops = {
      {0.5f, 0.1f, -0.2f, 0.5f}, {0.8f, 0.1f, 0.5f, 0.5f}, {0.1f, 0.1f, 0, 0.5f}, {0.1f, 0.2f}};
  for (const auto& crop : crops) {
    std::vector<uint8_t> mask(320 * 240, 9);
    ASSERT_TRUE(model.Run(picture.bytes.data(), 240, 320, crop, mask.data()));
    EXPECT_GT(mask[120 * 320 + 10], 250);
  }
}

// A folder of this test program's own, removed as it ends: the shared temporary folder may hold
// anything under these names, left by another run or being written by one.
const ::nexo::test::TempDir& Scratch() {
  static const ::nexo::test::TempDir scratch;
  return scratch;
}

// Model files that are not what the network wrapper reads, with their digests beside them unless
// `digest` is false.
std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes,
                      bool digest = true) {
  const std::string path = Scratch().File("hair_seg_" + name);
  if (digest) {
    ::nexo::test::WriteNetwork(path, bytes);
  } else {
    ::nexo::test::WriteBytes(path, bytes);
  }
  return path;
}

std::vector<uint8_t> StandinBytes() {
  std::ifstream in(StandinHairModel(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 224 x 224 model whose key layer has `outputs` channels and `stride`, and whose last tensor is
// named `output_name`.
// `weights_lacking` fewer weights than the layer takes leave the model's shapes as they are, and
// no plan for it.
std::vector<uint8_t> OtherModel(int outputs, int stride, const std::string& output_name,
                                const std::string& input_name = "input", int weights_lacking = 0) {
  nexo::standins::StandinBuilder builder("stand-in for a test: a model of the wrong shape");
  const int in = builder.input(input_name, 3, 224, 224);
  const std::vector<float> weights(
      static_cast<size_t>(outputs) * 3 * stride * stride - weights_lacking, 0.01f);
  const int key = builder.convolution("key", in, 3, outputs, {.kernel = stride, .stride = stride},
                                      weights, std::vector<float>(outputs, 0.0f));
  builder.markOutput(builder.op(Tavro::OpType_Sigmoid, output_name, {key}));
  return builder.finish();
}

TEST(HairSegModel, ModelFilesItCannotServeLeaveItWithoutASession) {
  const std::vector<uint8_t> good = StandinBytes();
  ASSERT_GT(good.size(), 100u);
  const struct {
    const char* name;
    std::function<std::string()> path;
  } cases[] = {
      {"missing", [] { return Scratch().File("hair_seg_nothing_here.tavro"); }},
      {"empty", [] { return WriteFile("empty.tavro", {}); }},
      {"short",
       [&] {
         return WriteFile("short.tavro", {good.begin(), good.begin() + 100});
       }},
      {"not a model", [] { return WriteFile("text.tavro", std::vector<uint8_t>(800, 'x')); }},
      {"the stand-in without its digest",
       [&] { return WriteFile("undigested.tavro", good, /*digest=*/false); }},
      {"two output channels", [] { return WriteFile("two.tavro", OtherModel(2, 4, "output")); }},
      {"output at half size", [] { return WriteFile("half.tavro", OtherModel(1, 2, "output")); }},
      {"no tensor named output", [] { return WriteFile("name.tavro", OtherModel(1, 4, "mask")); }},
      {"no tensor named input",
       [] { return WriteFile("input.tavro", OtherModel(1, 4, "output", "image")); }},
      {"a layer of the right shape that cannot be planned",
       [] { return WriteFile("unplanned.tavro", OtherModel(1, 4, "output", "input", 5)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HairSegModel model;
    EXPECT_TRUE(model.Init(c.path(), "", 224, 224));
    EXPECT_FALSE(model.HasSession());
    Picture picture(64, 48);
    picture.Darken(0, 0, 64, 48);
    std::vector<uint8_t> mask(64 * 48, 9);
    EXPECT_FALSE(model.Run(picture.bytes.data(), 48, 64, {}, mask.data()));
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t v) { return v == 0; }));
  }
}

// A model that builds its second session as if the engine had a GPU backend (it falls back to
// the CPU), with a gate that holds the worker until the test opens it.
class TwoSessionModel : public HairSegModel {
 public:
  TwoSessionModel() {
    SetWorkerGate([gate = gate_] {
      std::unique_lock lock(gate->mutex);
      gate->held = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  }
  bool WantsSecondSession() const override { return true; }
  void Open() { Opener()(); }
  // Waits until the worker has built its session and waits at the gate.
  void WaitUntilHeld() {
    std::unique_lock lock(gate_->mutex);
    gate_->cv.wait(lock, [&] { return gate_->held; });
  }
  // Opens the gate, also after the model is gone.
  std::function<void()> Opener() const {
    return [gate = gate_] {
      {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
      }
      gate->cv.notify_all();
    };
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool held = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(HairSegModel, RunsSwitchToTheSecondSessionOnceItIsReady) {
  const ::nexo::test::TempDir dir;
  const std::string cache = dir.File("hair_seg_cache");
  TwoSessionModel model;
  ASSERT_TRUE(model.Init(StandinHairModel(), cache, 224, 224));
  Picture picture(320, 240);
  picture.Darken(100, 40, 220, 120);
  std::vector<uint8_t> first(320 * 240);
  ASSERT_TRUE(model.Run(picture.bytes.data(), 240, 320, {}, first.data()));
  EXPECT_FALSE(model.IsUsingSecondSession());

  model.Open();
  ASSERT_TRUE(model.WaitForWorker());
  // Ready now, but a run picks its session only when it starts.
  EXPECT_FALSE(model.IsUsingSecondSession());
  std::vector<uint8_t> second(320 * 240);
  ASSERT_TRUE(model.Run(picture.bytes.data(), 240, 320, {}, second.data()));
  EXPECT_TRUE(model.IsUsingSecondSession());
  EXPECT_EQ(first, second);
}

TEST(HairSegModel, AWorkerThatFinishesAfterTheModelIsGoneDropsItsSession) {
  std::shared_ptr<TavroModelTaskStatus> status;
  std::shared_ptr<std::mutex> mutex;
  std::function<void()> open;
  {
    TwoSessionModel model;
    ASSERT_TRUE(model.Init(StandinHairModel(), "", 224, 224));
    status = model.GetStatus();
    mutex = model.GetStatusMutex();
    open = model.Opener();
    // The worker has built its session and is held; the model goes first.
    model.WaitUntilHeld();
  }
  {
    std::lock_guard lock(*mutex);
    EXPECT_FALSE(status->alive);
    EXPECT_FALSE(status->worker_done);
  }
  open();
  std::unique_lock lock(*mutex);
  status->worker_done_cv.wait(lock, [&] { return status->worker_done; });
  EXPECT_FALSE(status->alive);
}

TEST(HairSegModel, WithoutAGpuBackendTheCpuSessionStays) {
  HairSegModel model;
  ASSERT_FALSE(model.WantsSecondSession());
  ASSERT_TRUE(model.Init(StandinHairModel(), "", 224, 224));
  EXPECT_TRUE(model.WaitForWorker());
  Picture picture(64, 48);
  std::vector<uint8_t> mask(64 * 48);
  EXPECT_TRUE(model.Run(picture.bytes.data(), 48, 64, {}, mask.data()));
  EXPECT_FALSE(model.IsUsingSecondSession());
}

}  // namespace
}  // namespace bellis::algorithm
