#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/green_screen_component.h"
#include "effects/components/mask_components.h"
#include "effects/media/beauty_media_engine.h"
#include "media_fixture.h"
#include "platform/pixel_buffer.h"
#include "support/files.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_segment_settings.h"

namespace bellis {
namespace {

using Rgb = std::array<uint8_t, 3>;

constexpr int kSize = 64;
// The subject: a square in the middle of the frame; the rest is the backdrop.
constexpr int kSubjectLow = 20, kSubjectHigh = 44;
bool InSubject(int x, int y) {
  return x >= kSubjectLow && x < kSubjectHigh && y >= kSubjectLow && y < kSubjectHigh;
}

class MediaKeyingTest : public test::MediaEngineFixture {
 protected:
  void SetUp() override {
    // OpenCV's own worker threads race inside their threading library under the thread
    // sanitizer; the measurements here run on the calling thread (or the algorithm's own).
    cv::setNumThreads(0);
    MediaEngineFixture::SetUp();
  }
  // A background picture: a horizontal ramp of red over constant green and blue.
  static Rgb Background(int x, int /*y*/) { return {static_cast<uint8_t>(40 + x * 2), 90, 160}; }
  std::string WriteBackground() {
    std::vector<uint8_t> rgba(kSize * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const Rgb c = Background(x, y);
        std::copy(c.begin(), c.end(), &rgba[(y * kSize + x) * 4]);
        rgba[(y * kSize + x) * 4 + 3] = 255;
      }
    }
    const std::string path = dir_.File("background.png");
    EXPECT_TRUE(WritePng(path, rgba.data(), kSize, kSize));
    return path;
  }
  // A BGRA frame of the backdrop colour with a grey-pink subject.
  static platform::PixelBufferRef Frame(Rgb backdrop) {
    auto frame = platform::PixelBuffer::Create(platform::PixelFormat::kBgra, kSize, kSize);
    for (int y = 0; y < kSize; ++y) {
      uint8_t* row = frame->data() + y * frame->stride();
      for (int x = 0; x < kSize; ++x) {
        const Rgb c = InSubject(x, y) ? Rgb{170, 130, 120} : backdrop;
        row[x * 4 + 0] = c[2];
        row[x * 4 + 1] = c[1];
        row[x * 4 + 2] = c[0];
        row[x * 4 + 3] = 255;
      }
    }
    return frame;
  }
  // Runs the algorithms and the chain over `frame` and returns the output.
  platform::PixelBufferRef Run(const platform::PixelBufferRef& frame) {
    auto out = platform::PixelBuffer::Create(platform::PixelFormat::kBgra, kSize, kSize);
    media_->SetOutPixelBuffer(out);
    media_->SetInputPixelBuffer(frame);
    media_->ProcessAlgorithms(frame, 0, 0, 0, {}, 0);
    EXPECT_EQ(media_->Render(true), kMediaOk);
    return out;
  }
  // The largest channel difference between the output and the background outside the subject,
  // and between the output and the frame inside it (a margin of 2 pixels left out).
  static std::array<int, 2> Errors(const platform::PixelBufferRef& out,
                                   const platform::PixelBufferRef& frame) {
    std::array<int, 2> worst{0, 0};
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const bool edge = x >= kSubjectLow - 2 && x < kSubjectHigh + 2 && y >= kSubjectLow - 2 &&
                          y < kSubjectHigh + 2 &&
                          !(x >= kSubjectLow + 2 && x < kSubjectHigh - 2 && y >= kSubjectLow + 2 &&
                            y < kSubjectHigh - 2);
        if (edge) continue;
        const uint8_t* got = out->data() + y * out->stride() + x * 4;
        const uint8_t* in = frame->data() + y * frame->stride() + x * 4;
        const bool subject = InSubject(x, y);
        const Rgb want = subject ? Rgb{in[2], in[1], in[0]} : Background(x, y);
        for (int c = 0; c < 3; ++c) {
          worst[subject] = std::max(worst[subject], std::abs(got[2 - c] - want[c]));
        }
      }
    }
    return worst;
  }

  nexo::test::TempDir dir_;
};

TEST_F(MediaKeyingTest, GreenAndBlueScreensShowTheBackground) {
  const std::string background = WriteBackground();
  const struct {
    bool blue;
    Rgb backdrop;
  } cases[] = {{false, {0, 220, 0}}, {true, {10, 30, 230}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blue ? "blue" : "green");
    media_->SetGreenScreen(background, c.blue, false, false, 10, false, 0);
    const platform::PixelBufferRef frame = Frame(c.backdrop);
    const auto errors = Errors(Run(frame), frame);
    EXPECT_LE(errors[0], 3) << "background";
    EXPECT_LE(errors[1], 3) << "subject";
  }
}

TEST_F(MediaKeyingTest, ColourCutoutShowsTheBackgroundOnceMeasured) {
  const std::string background = WriteBackground();
  media_->SetPureColorToBackground(background, false, 0, 0);
  const platform::PixelBufferRef frame = Frame({30, 200, 40});
  auto algorithm = media_->GetAlgEngine()->GetAlgorithmAs<algorithm::AlgColorRangeCutout>(
      algorithm::kAlgBizColorRangeCutout);
  ASSERT_TRUE(algorithm);
  EXPECT_FLOAT_EQ(algorithm->GetBackdropHue(), 1.0f / 3);
  // The first frame measures; each later frame keys with the latest measurement.
  Run(frame);
  const auto errors = Errors(Run(frame), frame);
  EXPECT_LE(errors[0], 3) << "background";
  EXPECT_LE(errors[1], 3) << "subject";

  // Removing the keying drops the algorithm with the last subscription.
  media_->SetPureColorToBackground("", false, 0, 0);
  EXPECT_FALSE(media_->GetAlgEngine()->GetAlgorithm(algorithm::kAlgBizColorRangeCutout));
}

TEST_F(MediaKeyingTest, BackgroundStepIsReplacedUpdatedAndRemoved) {
  media_->SetGreenScreen("a.png", false, false, false, 3, false, 0);
  auto green = media_->GetRenderChain()->FindStep<GreenScreenV2Component>();
  ASSERT_TRUE(green);
  EXPECT_TRUE(green->IsEnabled());
  media_->SetGreenScreen("b.png", true, false, true, 30, false, 1);
  EXPECT_EQ(StepsOfKey(5), 1);
  EXPECT_EQ(media_->GetRenderChain()->FindStep<GreenScreenV2Component>(), green);
  EXPECT_EQ(green->GetBackgroundImagePath(), "b.png");
  EXPECT_TRUE(green->IsBlueEnabled());
  EXPECT_FLOAT_EQ(green->GetThreshold(), 10);
  EXPECT_EQ(green->GetBackgroundProcessType(), 1);
  // With the blue flag the measurement looks at the blue channel too.
  auto measure = media_->GetAlgEngine()->GetAlgorithmAs<algorithm::AlgGreenScreen>(
      algorithm::kAlgBizGreenScreen);
  ASSERT_TRUE(measure);
  EXPECT_TRUE(measure->IsEnableBlue());
  EXPECT_TRUE(measure->IsAutoThreshold());

  // An empty path with a process type other than transparent keeps the step.
  media_->SetGreenScreen("", false, false, false, 1, false, 0);
  EXPECT_EQ(StepsOfKey(5), 1);
  EXPECT_EQ(green->GetBackgroundImagePath(), "");
  media_->SetGreenScreen("", false, false, false, 1, true, 2);
  EXPECT_EQ(StepsOfKey(5), 1);
  media_->SetGreenScreen("", false, false, false, 1, false, 2);
  EXPECT_EQ(StepsOfKey(5), 0);
  EXPECT_FALSE(media_->GetAlgEngine()->GetAlgorithm(algorithm::kAlgBizGreenScreen));

  // A cut-out replaces a green screen; the same path again only changes its values.
  media_->SetGreenScreen("a.png", false, false, false, 3, false, 0);
  media_->SetPureColorToBackground("c.png", false, 1, 0);
  EXPECT_EQ(StepsOfKey(5), 1);
  auto cutout = media_->GetRenderChain()->FindStep<ColorRangeCutoutComponent>();
  ASSERT_TRUE(cutout);
  EXPECT_TRUE(cutout->IsEnabled());
  media_->SetPureColorToBackground("c.png", true, 4, -1);
  EXPECT_EQ(media_->GetRenderChain()->FindStep<ColorRangeCutoutComponent>(), cutout);
  EXPECT_FLOAT_EQ(cutout->GetHue(), 60.0f / 360);

  // A green screen made while a cut-out exists joins it at the same key, until both go.
  media_->SetGreenScreen("a.png", false, false, false, 3, false, 0);
  EXPECT_EQ(StepsOfKey(5), 2);
  media_->SetPureColorToBackground("", false, 0, 0);
  EXPECT_EQ(StepsOfKey(5), 0);
}

TEST_F(MediaKeyingTest, CutoutColourAndRange) {
  const struct {
    int color_type;
    float threshold;
    float hue;
    float range;  // As the step and the algorithm keep it, within 0..1.
  } cases[] = {
      {0, 0, 120, 1},    {6, -1, 120, 1.0f / 3}, {-1, -0.5f, 120, 2.0f / 3},
      {1, 0.5f, 240, 1}, {2, 5, 180, 1},         {3, -0.25f, 300, 5.0f / 6},
      {5, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.color_type << " " << c.threshold);
    media_->SetPureColorToBackground("bg.png", false, c.color_type, c.threshold);
    auto cutout = media_->GetRenderChain()->FindStep<ColorRangeCutoutComponent>();
    ASSERT_TRUE(cutout);
    EXPECT_NEAR(cutout->GetHue(), c.hue / 360, 1e-6);
    EXPECT_NEAR(cutout->GetRange(), c.range, 1e-6);
    auto algorithm = media_->GetAlgEngine()->GetAlgorithmAs<algorithm::AlgColorRangeCutout>(
        algorithm::kAlgBizColorRangeCutout);
    ASSERT_TRUE(algorithm);
    EXPECT_NEAR(algorithm->GetBackdropHue(), c.hue / 360, 1e-6);
    EXPECT_NEAR(algorithm->GetThreshold(), c.range, 1e-6);
  }
}

// A segmentation that only keeps its settings.
class FakeSegmentation : public algorithm::AlgBizBase, public algorithm::AlgAiSegmentSettings {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override {
    return (type & ~algorithm::kFuncAiSegment) == 0;
  }
  int GetBizType() override { return algorithm::kAlgBizAiSegment; }
};

TEST_F(MediaKeyingTest, EffectSwitches) {
  // Hair colour reaches only an existing hair step, clamped.
  media_->SetHairColor(0.5f, 0.5f, 0.5f);
  EXPECT_FALSE(media_->GetRenderChain()->FindStep<HairRecolorComponent>());
  media_->SetBeautyType(kBeautyHairRecolor, true, false, 0);
  media_->SetHairColor(1.5f, -0.2f, 0.5f);
  auto hair = media_->GetRenderChain()->FindStep<HairRecolorComponent>();
  ASSERT_TRUE(hair);
  EXPECT_EQ(hair->GetColor(), (Vec3{1, 0, 0.5f}));

  // AR writing is made only to be switched on.
  media_->SetARWriting(false, 1);
  EXPECT_FALSE(media_->GetRenderChain()->FindStep<ArWritingComponent>());
  media_->SetARWriting(true, 1);
  auto writing = media_->GetRenderChain()->FindStep<ArWritingComponent>();
  ASSERT_TRUE(writing);
  EXPECT_EQ(writing->step_key, 800);
  EXPECT_TRUE(writing->IsEnabled());
  EXPECT_EQ(writing->GetRenderMode(), 1);
  media_->SetARWriting(false, 0);
  EXPECT_FALSE(writing->IsEnabled());
  EXPECT_EQ(writing->GetRenderMode(), 0);
  EXPECT_EQ(StepsOfKey(800), 1);

  // Power saving changes the buffing mode once each way.
  const auto& alg = media_->GetAlgEngine();
  media_->SetPowerSaving(true);
  EXPECT_EQ(media_->GetBuffingMode(), kBuffingSkin);
  EXPECT_TRUE(alg->power_saving);
  media_->SetPowerSaving(true);
  EXPECT_EQ(media_->GetBuffingMode(), kBuffingSkin);
  media_->SetPowerSaving(false);
  EXPECT_EQ(media_->GetBuffingMode(), kBuffingSurface);
  EXPECT_FALSE(alg->power_saving);

  media_->SetSegmentPerformanceMode(2);
  EXPECT_EQ(alg->segment_performance_mode, 2);
  media_->SetAlgInputMode(2);
  EXPECT_EQ(alg->GetAlgInputMode(), 2);
  media_->SetAlgInputMode(1);
  EXPECT_EQ(alg->GetAlgInputMode(), 2);

  // The segmentation's padding, only while there is a segmentation.
  media_->SetAISegmentForegroundPadding(5);
  alg->SetFactory(algorithm::kAlgBizAiSegment, [](algorithm::AlgEngine* engine) {
    return std::make_shared<FakeSegmentation>(engine);
  });
  alg->SetKeepAlive(algorithm::kAlgBizAiSegment, true);
  auto segmentation =
      std::dynamic_pointer_cast<FakeSegmentation>(alg->CheckBizInit(algorithm::kAlgBizAiSegment));
  ASSERT_TRUE(segmentation);
  EXPECT_EQ(segmentation->foreground_padding.load(), 0);
  media_->SetAISegmentForegroundPadding(7);
  EXPECT_EQ(segmentation->foreground_padding.load(), 7);

  // The background process type reaches only an existing process step.
  media_->SetSegmentBackgroundProcessType(1);
  media_->SetBeautyType(kBeautyBackground, true, false, 0);
  media_->SetSegmentBackgroundProcessType(1);
  auto process = media_->GetRenderChain()->FindStep<BackgroundProcessComponent>();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->GetBackgroundProcessType(), 1);
}

TEST_F(MediaKeyingTest, GoesWhileMeasurementsAreInFlight) {
  // Both measurements on their own threads: the engine may go while a task still runs.
  const auto& alg = media_->GetAlgEngine();
  alg->SetAsync(algorithm::kAlgBizColorRangeCutout, true);
  alg->SetAsync(algorithm::kAlgBizGreenScreen, true);
  const std::string background = WriteBackground();
  media_->SetPureColorToBackground(background, false, 0, 0);
  media_->SetGreenScreen(background, false, false, true, 1, false, 0);
  const platform::PixelBufferRef frame = Frame({30, 200, 40});
  for (int i = 0; i < 3; ++i) Run(frame);
  media_.reset();
}

}  // namespace
}  // namespace bellis
