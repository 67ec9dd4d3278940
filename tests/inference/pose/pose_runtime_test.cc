#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "inference/pose/pose_context.h"
#include "inference/pose/pose_network.h"
#include "inference/pose/pose_public_networks.h"
#include "inference/segmentation/image_conversion.h"
#include "inference/standins/marker_colours.h"
#include "inference/standins/standin_builder.h"
#include "nexo/effects/body_pose.h"
#include "skeletons.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/network_files.h"

namespace pose::test {
namespace {

const std::string kModelDir = std::string(NEXO_STANDIN_MODEL_DIR) + "/pose";
const std::string kPortrait = kModelDir + "/pose_w192_h320_v_220530.tavro";
const std::string kLandscape = kModelDir + "/pose_w320_h192_h_220530.tavro";

// Markers of about 3.2 pixels of the network input, which is 256 pixels long.
float MarkerRadius(int width, int height) { return 3.2f * std::max(width, height) / 256.0f; }

// A figure standing with its arms a little raised, its neck at (x, y), scaled so that markers of
// `radius` do not touch.
Figure StandingFigure(float x, float y, float radius) {
  const Figure base = Pose(Straight(-60), Straight(-60), Straight(-60), Straight(-60));
  const float scale = radius / 5.0f;
  Figure figure{};
  for (int j = 0; j < kPartCount; ++j) {
    figure[j] = {x + (base[j].x - base[1].x) * scale, y + (base[j].y - base[1].y) * scale};
  }
  return figure;
}

// The figure's joints as discs of their marker colours on black.
std::vector<uint8_t> Paint(const Figure& figure, int width, int height) {
  const float radius = MarkerRadius(width, height);
  const int kMarkerRadius = static_cast<int>(radius) + 1;
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3, 0);
  for (int j = 0; j < kPartCount; ++j) {
    const int x0 = std::max(0, static_cast<int>(figure[j].x) - kMarkerRadius - 1);
    const int y0 = std::max(0, static_cast<int>(figure[j].y) - kMarkerRadius - 1);
    const int x1 = std::min(width, static_cast<int>(figure[j].x) + kMarkerRadius + 2);
    const int y1 = std::min(height, static_cast<int>(figure[j].y) + kMarkerRadius + 2);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const float dx = x + 0.5f - figure[j].x, dy = y + 0.5f - figure[j].y;
        if (dx * dx + dy * dy > radius * radius) continue;
        const auto& colour = nexo::standins::kMarkerColours[j];
        std::copy(colour.begin(), colour.end(), &picture[(static_cast<size_t>(y) * width + x) * 3]);
      }
    }
  }
  return picture;
}

// The largest distance, along either axis, of a person's joints in the result from the figure's;
// infinity when a joint is missing.
float WorstJointError(const int32_t* person, const Figure& figure) {
  float worst = 0;
  for (int j = 0; j < kPartCount; ++j) {
    if (person[3 + 3 * j] <= 0) return INFINITY;
    worst = std::max({worst, std::abs(person[1 + 3 * j] - figure[j].x),
                      std::abs(person[2 + 3 * j] - figure[j].y)});
  }
  return worst;
}

// Every test starts and ends without process-wide models, as a fresh process would.
class PoseRuntime : public testing::Test {
 protected:
  void SetUp() override { Unload(); }
  void TearDown() override { Unload(); }
  static void Unload() {
    verticalPoseModel().teardown();
    horizontalPoseModel().teardown();
  }
};

struct ContextDeleter {
  void operator()(void* context) const { pose_destroy_context(context); }
};
using ContextHandle = std::unique_ptr<void, ContextDeleter>;

// The public networks sit in "public" beside the models' folder, wherever the models' path starts.
TEST(PublicNetworkDir, IsBesideTheFolderOfTheModels) {
  const struct {
    const char* model;
    const char* dir;
  } kCases[] = {
      {"bellis_res/models/pose/x.tavro", "bellis_res/models/public"},
      {"/opt/models/pose/x.tavro", "/opt/models/public"},
      {"pose/x.tavro", "public"},
      {"x.tavro", "../public"},
      {"../x.tavro", "../../public"},
      {"/x.tavro", "/public"},
  };
  for (const auto& c : kCases) EXPECT_EQ(publicNetworkDir(c.model), c.dir) << c.model;
}

TEST_F(PoseRuntime, MovingMarkerFigureKeepsItsIdentityAndTheCropFollows) {
  auto context = PoseContext::Create(kPortrait.c_str(), kLandscape.c_str(), "", true, 0, true);
  ASSERT_NE(context, nullptr);
  constexpr int kWidth = 720, kHeight = 1280;
  // Heatmap cells of the whole frame: 160 x 256 input, 40 x 64 cells.
  constexpr float kCell = kWidth / 40.0f;
  constexpr float kStepX = 8, kStepY = 6;
  std::vector<int32_t> result(kResultInts, -7);
  std::vector<myRect> crops;
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    const Figure figure = StandingFigure(300.0f + kStepX * frame, 350.0f + kStepY * frame,
                                         MarkerRadius(kWidth, kHeight));
    const std::vector<uint8_t> picture = Paint(figure, kWidth, kHeight);
    ASSERT_EQ(context->FeedFrame(picture.data(), kWidth, kHeight, 0, result.data(), 0, 0, false),
              kFeedOk);
    ASSERT_EQ(result[0], 1);
    EXPECT_EQ(result[1], 0) << "the person's identity";
    // The tracker holds a joint still within its dead zone, 0.3 of the head-to-hip box's
    // narrower side, and a skipped frame repeats the last joints.
    const float dead_zone = 0.3f * (figure[5].x - figure[2].x);
    const float allowed = frame == 0 ? 2 * kCell : 2 * kCell + dead_zone + kStepX;
    EXPECT_LE(WorstJointError(&result[1], figure), allowed);
    const myRect crop = context->CropRect();
    crops.push_back(crop);
    EXPECT_LT(static_cast<int64_t>(crop.width) * crop.height, kWidth * kHeight);
    for (const Point& joint : figure) {
      EXPECT_GE(joint.x, crop.left);
      EXPECT_GE(joint.y, crop.top);
      EXPECT_LE(joint.x, crop.left + crop.width);
      EXPECT_LE(joint.y, crop.top + crop.height);
    }
  }
  // The figure went 66 pixels down: the crop went along. (It keeps the network's proportions, so
  // in this tall frame it spans the whole width.)
  const auto centre_y = [](const myRect& r) { return r.top + r.height / 2.0f; };
  EXPECT_GT(centre_y(crops.back()) - centre_y(crops.front()), 33);
}

TEST_F(PoseRuntime, FindsTheFigureInEveryTurnAndOrientation) {
  ContextHandle context(
      pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 0, 0));
  ASSERT_NE(context, nullptr);
  const struct { int width, height; } uprights[] = {{480, 720}, {960, 640}};
  for (const auto& upright : uprights) {
    const Figure figure = StandingFigure(upright.width * 0.45f, upright.height * 0.3f,
                                         MarkerRadius(upright.width, upright.height));
    const std::vector<uint8_t> picture = Paint(figure, upright.width, upright.height);
    const float cell = std::max(upright.width, upright.height) / 64.0f;
    for (const int rotation : {0, 90, 180, 270}) {
      SCOPED_TRACE(testing::Message()
                   << upright.width << " x " << upright.height << ", rotation " << rotation);
      std::vector<uint8_t> frame(picture.size());
      int width = 0, height = 0;
      air::rotatePixels(picture.data(), upright.width, upright.height, 3, (360 - rotation) % 360,
                        frame.data(), &width, &height);
      std::vector<int32_t> result(kResultInts, -7);
      ASSERT_EQ(pose_feed_frame(context.get(), frame.data(), width, height, rotation, result.data(),
                                2, 0, false),
                0);
      ASSERT_EQ(result[0], 1);
      EXPECT_LE(WorstJointError(&result[1], figure), 2 * cell);
      EXPECT_EQ(result[1 + kIntsPerPerson], -1) << "counting mode 2: no pose";
      EXPECT_EQ(result[2 + kIntsPerPerson], 0);
    }
  }
}

TEST_F(PoseRuntime, EmptyFramesReportNoPersonsAndTheTrailingValues) {
  ContextHandle context(
      pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 0, 0));
  ASSERT_NE(context, nullptr);
  const std::vector<uint8_t> black(320 * 480 * 3, 0);
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    std::vector<int32_t> result(kResultInts, -7);
    ASSERT_EQ(
        pose_feed_frame(context.get(), black.data(), 320, 480, 0, result.data(), mode, 3, false),
        0);
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], -1);
    EXPECT_EQ(result[2], 0);
    EXPECT_EQ(result[3], -7);
  }
}

TEST_F(PoseRuntime, RefusesBadFramesTouchingNothing) {
  ContextHandle context(
      pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 0, 1));
  ASSERT_NE(context, nullptr);
  const std::vector<uint8_t> picture(64 * 64 * 3, 0);
  std::vector<int32_t> result(kResultInts, -7);
  const struct {
    const char* what;
    void* context;
    const uint8_t* pixels;
    int width, height, rotation;
    int32_t* result;
  } cases[] = {
      {"no context", nullptr, picture.data(), 64, 64, 0, result.data()},
      {"no pixels", context.get(), nullptr, 64, 64, 0, result.data()},
      {"no result", context.get(), picture.data(), 64, 64, 0, nullptr},
      {"width 0", context.get(), picture.data(), 0, 64, 0, result.data()},
      {"one row", context.get(), picture.data(), 64, 1, 0, result.data()},
      {"one column", context.get(), picture.data(), 1, 64, 0, result.data()},
      {"rotation -90", context.get(), picture.data(), 64, 64, -90, result.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        pose_feed_frame(c.context, c.pixels, c.width, c.height, c.rotation, c.result, 0, 0, false),
        1);
    EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](int32_t v) { return v == -7; }));
  }
  EXPECT_EQ(pose_destroy_context(nullptr), 1);
}

// A fully convolutional model of `channels` constant outputs at a quarter of its input's size.
std::vector<uint8_t> ConstantModel(int channels, int stride = 4, int input_channels = 3) {
  nexo::standins::StandinBuilder builder("test pose model");
  const int in = builder.input("image", input_channels, 320, 192);
  builder.markOutput(builder.convolution(
      "out", in, input_channels, channels, {.kernel = stride, .stride = stride},
      std::vector<float>(static_cast<size_t>(channels) * input_channels * stride * stride, 0.0f),
      std::vector<float>(channels, 0.1f)));
  return builder.finish();
}

TEST_F(PoseRuntime, RefusesModelsItCannotServe) {
  const struct {
    const char* what;
    std::vector<uint8_t> portrait, landscape;
  } cases[] = {
      {"no portrait file", {}, ConstantModel(56)},
      {"no landscape file", ConstantModel(56), {}},
      {"not a model", std::vector<uint8_t>(200, 0x33), ConstantModel(56)},
      {"a model cut short", ConstantModel(56),
       [] {
         std::vector<uint8_t> model = ConstantModel(56);
         model.resize(model.size() - 40);
         return model;
       }()},
      {"55 channels", ConstantModel(55), ConstantModel(55)},
      {"57 channels", ConstantModel(57), ConstantModel(57)},
      {"four input channels", ConstantModel(56, 4, 4), ConstantModel(56, 4, 4)},
      {"landscape output not the portrait one turned", ConstantModel(56, 4), ConstantModel(56, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unload();
    nexo::test::TempDir dir;
    const std::string portrait = dir.File("v.tavro"), landscape = dir.File("h.tavro");
    if (!c.portrait.empty()) nexo::test::WriteNetwork(portrait, c.portrait);
    if (!c.landscape.empty()) nexo::test::WriteNetwork(landscape, c.landscape);
    EXPECT_EQ(pose_create_context(portrait.c_str(), landscape.c_str(), nullptr, 1, 0, 1), nullptr);
  }
  Unload();
  nexo::test::TempDir dir;
  const std::string good = dir.File("good.tavro");
  // Without the digest beside it the model that serves is refused too.
  nexo::test::WriteBytes(good, ConstantModel(56));
  EXPECT_EQ(pose_create_context(good.c_str(), good.c_str(), nullptr, 1, 0, 1), nullptr);
  Unload();
  nexo::test::WriteNetwork(good, ConstantModel(56));
  EXPECT_EQ(pose_create_context(nullptr, good.c_str(), nullptr, 1, 0, 1), nullptr);
  EXPECT_EQ(pose_create_context(good.c_str(), nullptr, nullptr, 1, 0, 1), nullptr);
  ContextHandle context(pose_create_context(good.c_str(), good.c_str(), nullptr, 1, 0, 1));
  EXPECT_NE(context, nullptr);
}

// The stand-in model at `path` with its heat maps scaled by `gain`, as a damaged or hostile
// download might give them.
std::vector<uint8_t> ScaledHeatmaps(const std::string& path, float gain) {
  const std::vector<uint8_t> bytes = nexo::test::ReadBytes(path);
  std::unique_ptr<Tavro::NetT> net = Tavro::UnPackNet(bytes.data());
  for (const auto& op : net->oplist) {
    if (op->name != "heatmaps") continue;
    for (float& weight : op->main.AsConvolution2D()->weight) weight *= gain;
  }
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Tavro::Net::Pack(builder, net.get()));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A model file is outside input: heat maps whose peaks lie near the float range give scores past
// the int range once in percent, and each joint found is still given in the frame with a score
// above 0 (the conversion once gave the lowest int).
TEST_F(PoseRuntime, HeatmapsNearTheFloatRangeGiveJointsInTheFrameWithPositiveScores) {
  nexo::test::TempDir dir;
  const std::string portrait = dir.File("v.tavro"), landscape = dir.File("h.tavro");
  nexo::test::WriteNetwork(portrait, ScaledHeatmaps(kPortrait, 2e38f));
  nexo::test::WriteNetwork(landscape, ScaledHeatmaps(kLandscape, 2e38f));
  ContextHandle context(pose_create_context(portrait.c_str(), landscape.c_str(), nullptr, 1, 0, 0));
  ASSERT_NE(context, nullptr);
  constexpr int kWidth = 480, kHeight = 720;
  const Figure figure =
      StandingFigure(kWidth * 0.45f, kHeight * 0.3f, MarkerRadius(kWidth, kHeight));
  const std::vector<uint8_t> picture = Paint(figure, kWidth, kHeight);
  std::vector<int32_t> result(kResultInts, -7);
  ASSERT_EQ(pose_feed_frame(context.get(), picture.data(), kWidth, kHeight, 0, result.data(), 2, 0,
                            false),
            0);
  ASSERT_GE(result[0], 1);
  int found = 0;
  for (int person = 0; person < result[0]; ++person) {
    const int32_t* joints = &result[2 + kIntsPerPerson * person];
    for (int j = 0; j < kPartCount; ++j) {
      SCOPED_TRACE(testing::Message() << "person " << person << ", joint " << j);
      const int32_t x = joints[3 * j], y = joints[3 * j + 1], score = joints[3 * j + 2];
      if (x == 0 && y == 0 && score == 0) continue;
      ++found;
      EXPECT_GT(score, 0);
      EXPECT_TRUE(x >= 0 && x < kWidth && y >= 0 && y < kHeight) << x << ", " << y;
    }
  }
  EXPECT_GT(found, 0);
}

// Heat maps that are not numbers, infinite or hugely negative, for one person or many, over a
// few frames that the tracker blends: every joint given is missing (all zero) or in the frame.
TEST_F(PoseRuntime, HeatmapsOutsideTheNumbersGiveNoJointOutsideTheFrame) {
  constexpr int kWidth = 480, kHeight = 720;
  const Figure figure =
      StandingFigure(kWidth * 0.45f, kHeight * 0.3f, MarkerRadius(kWidth, kHeight));
  const std::vector<uint8_t> picture = Paint(figure, kWidth, kHeight);
  for (const float gain : {NAN, INFINITY, -INFINITY, -2e38f}) {
    for (const int multi_person : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "gain " << gain << ", multi-person " << multi_person);
      Unload();
      nexo::test::TempDir dir;
      const std::string portrait = dir.File("v.tavro"), landscape = dir.File("h.tavro");
      nexo::test::WriteNetwork(portrait, ScaledHeatmaps(kPortrait, gain));
      nexo::test::WriteNetwork(landscape, ScaledHeatmaps(kLandscape, gain));
      ContextHandle context(
          pose_create_context(portrait.c_str(), landscape.c_str(), nullptr, 1, multi_person, 0));
      ASSERT_NE(context, nullptr);
      for (int frame = 0; frame < 3; ++frame) {
        std::vector<int32_t> result(kResultInts, -7);
        ASSERT_EQ(pose_feed_frame(context.get(), picture.data(), kWidth, kHeight, 0, result.data(),
                                  2, 0, false),
                  0);
        ASSERT_TRUE(result[0] >= 0 && result[0] <= kMaxPersons) << result[0];
        for (int person = 0; person < result[0]; ++person) {
          const int32_t* joints = &result[2 + kIntsPerPerson * person];
          for (int j = 0; j < kPartCount; ++j) {
            const int32_t x = joints[3 * j], y = joints[3 * j + 1], score = joints[3 * j + 2];
            if (x == 0 && y == 0 && score == 0) continue;
            EXPECT_TRUE(x >= 0 && x < kWidth && y >= 0 && y < kHeight)
                << "frame " << frame << ", person " << person << ", joint " << j << ": " << x
                << ", " << y << ", score " << score;
          }
        }
      }
    }
  }
}

TEST_F(PoseRuntime, HolderLoadsOnceAndHandsOverToItsSecondNetwork) {
  PoseModelHolder& holder = verticalPoseModel();
  EXPECT_EQ(holder.load("/nonexistent/pose.tavro", nullptr, 0, nullptr, 160, 256, 4), 0);
  EXPECT_EQ(holder.switchNetwork(), PoseModelHolder::kNoNetwork);
  EXPECT_EQ(holder.load(kPortrait.c_str(), nullptr, 0, nullptr, 160, 256, 4), 1);
  const nexo::test::LogCapture log;
  EXPECT_NE(holder.switchNetwork(), PoseModelHolder::kNoNetwork);  // whichever is ready
  NetworkDims input;
  ASSERT_TRUE(holder.inputDims(input));
  EXPECT_EQ(input, (NetworkDims{1, 3, 256, 160}));  // resized from the file's 192 x 320

  // Bytes 0 and 255 become -0.99609375 and 0.99609375.
  std::vector<uint8_t> image(160 * 256 * 3, 0);
  image[1] = 255;
  holder.convert(image.data(), 160, 256);
  const float* values = holder.hostInputData();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values[0], -0.99609375f);
  EXPECT_EQ(values[1], 0.99609375f);

  while (holder.switchNetwork() != PoseModelHolder::kBackground) std::this_thread::yield();
  EXPECT_EQ(holder.switchNetwork(), PoseModelHolder::kBackground);
  EXPECT_EQ(holder.load(kPortrait.c_str(), nullptr, 0, nullptr, 224, 384, 4), 1);
  EXPECT_EQ(holder.switchNetwork(), PoseModelHolder::kBackground);
  EXPECT_EQ(log.Count("[BodyPose]switch to gpu tavro compute!"), 1) << "said twice, or never";
  ASSERT_TRUE(holder.inputDims(input));
  EXPECT_EQ(input, (NetworkDims{1, 3, 256, 160}));  // the later load built nothing
}

// Frame steps of two contexts on two threads while the models hand over to the networks their
// loaders built.
TEST_F(PoseRuntime, TwoContextsAcrossTheBackgroundSwitch) {
  ContextHandle first(pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 0, 1));
  ContextHandle second(
      pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 1, 0));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  constexpr int kWidth = 240, kHeight = 360;
  const Figure figure = StandingFigure(120, 90, MarkerRadius(kWidth, kHeight));
  std::atomic<bool> switched{false};
  std::atomic<int> failures{0};
  auto feed = [&](void* context, int width, int height) {
    // Thin figures are enough here: what matters is that the steps interleave with the switch.
    const std::vector<uint8_t> picture = Paint(figure, width, height);
    std::vector<int32_t> result(kResultInts);
    for (int frames_after = 0; frames_after < 5;) {
      if (pose_feed_frame(context, picture.data(), width, height, 0, result.data(), 1, 2, false) !=
              0 ||
          result[0] > kMaxPersons) {
        ++failures;
      }
      if (switched.load()) ++frames_after;
    }
  };
  std::thread a(feed, first.get(), kWidth, kHeight);
  std::thread b(feed, second.get(), kHeight, kWidth);
  // The frame steps make the switch; this thread only watches for it.
  while (verticalPoseModel().currentMode() != PoseModelHolder::kBackground ||
         horizontalPoseModel().currentMode() != PoseModelHolder::kBackground) {
    std::this_thread::yield();
  }
  switched = true;
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// The models are released (as at exit) while a context lives on another thread: only between
// its frame steps, whose decoding reads the network's output after the holder's lock is let go.
// The thread's flags are relaxed and order nothing, so that only the runtime's own locks order
// the step before the release for the thread checker. The context's next step finds no network
// and writes nothing.
TEST_F(PoseRuntime, TheModelsAreReleasedBetweenTheFrameStepsOfAContextOnAnotherThread) {
  constexpr int kWidth = 720, kHeight = 1280;
  const std::vector<uint8_t> picture =
      Paint(StandingFigure(360, 400, MarkerRadius(kWidth, kHeight)), kWidth, kHeight);
  std::vector<int32_t> before(kResultInts, -7), after(kResultInts, -7);
  std::atomic<int> stage{0};
  const auto wait_for = [&stage](int value) {
    while (stage.load(std::memory_order_relaxed) != value) std::this_thread::yield();
  };
  std::thread stepper([&] {
    ContextHandle context(
        pose_create_context(kPortrait.c_str(), kLandscape.c_str(), nullptr, 1, 0, 0));
    pose_feed_frame(context.get(), picture.data(), kWidth, kHeight, 0, before.data(), 0, 0, false);
    stage.store(1, std::memory_order_relaxed);
    wait_for(2);
    pose_feed_frame(context.get(), picture.data(), kWidth, kHeight, 0, after.data(), 0, 0, false);
  });
  wait_for(1);
  releasePoseModels();
  stage.store(2, std::memory_order_relaxed);
  stepper.join();
  EXPECT_EQ(before[0], 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), -7), kResultInts);
}

}  // namespace
}  // namespace pose::test
