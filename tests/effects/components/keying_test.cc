#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/green_screen_component.h"
#include "effects/components/mask_components.h"
#include "effects/scene/node.h"
#include "gl_fixture.h"
#include "support/files.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_result.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

constexpr int kSize = 32;

// Stands in for a mask algorithm (hair or person): accepts its subscriptions and delivers what the
// test gives.
template <int kBizType, algorithm::AlgFuncType kFuncType, class Func>
class FakeMaskAlgorithm : public algorithm::AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return static_cast<uint8_t>(PixelFormat::kRgb8); }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override { return type == kFuncType; }
  int GetBizType() override { return kBizType; }
  void Send(const SharedRef<algorithm::SegmentData>& mask) { Deliver<Func>(kFuncType, mask); }
};
using FakeHairAlgorithm =
    FakeMaskAlgorithm<algorithm::kAlgBizHairRecolor, algorithm::kFuncHairRecolor,
                      algorithm::AlgBellisAIHairRecolorFunc>;
using FakeSegmentAlgorithm =
    FakeMaskAlgorithm<algorithm::kAlgBizAiSegment, algorithm::kFuncAiSegment,
                      algorithm::AlgAiSegmentFunc>;

// Keeps what an algorithm posts to its thread, for the test to run.
class QueuedRunner : public algorithm::AlgTaskRunner {
 public:
  explicit QueuedRunner(std::shared_ptr<std::vector<std::function<void()>>> queue)
      : queue_(std::move(queue)) {}
  void Post(std::function<void()> task) override { queue_->push_back(std::move(task)); }
  size_t GetPendingCount() const override { return queue_->size(); }
  bool IsCurrent() const override { return false; }

 private:
  std::shared_ptr<std::vector<std::function<void()>>> queue_;
};

class KeyingTest : public test::GlTest {
 protected:
  std::string WritePicture(const std::string& name, const Picture& picture) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(WritePng(path, picture.rgba.data(), picture.width, picture.height));
    return path;
  }
  // A mask that is 255 inside [x0, x1) x [y0, y1).
  SharedRef<algorithm::SegmentData> Mask(int x0, int y0, int x1, int y1) {
    mask_bytes_.assign(kSize * kSize, 0);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) mask_bytes_[y * kSize + x] = 255;
    auto mask = algorithm::SegmentData::Create(&engine_);
    mask->mask = mask_bytes_.data();
    mask->mask_size = SSize{kSize, kSize};
    mask->region_size = mask->mask_size;
    return mask;
  }

  // A node whose sprite, a flat orange, draws through `mask`, which a fake segmentation feeds.
  SharedRef<Node> MaskedSpriteNode(const SharedRef<SegmentMaskComponent>& mask) {
    auto node = MakeRef<Node>(&engine_);
    auto sprite = SpriteComponent::Create(&engine_);
    sprite->SetInputTexture(Upload(Picture::Filled(kSize, kSize, {200, 100, 50, 255})));
    alg_->SetFactory(algorithm::kAlgBizAiSegment, [](algorithm::AlgEngine* engine) {
      return std::make_shared<FakeSegmentAlgorithm>(engine);
    });
    node->AddComponent(sprite);
    node->AddComponent(mask);
    return node;
  }
  // The node updated and drawn over black.
  Picture Render(Node& node) {
    node.Update(0.0f);
    auto target = Target(kSize, kSize);
    EXPECT_TRUE(target->Bind());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    node.Render(Mat4::Ortho(0, kSize, 0, kSize, -1, 1));
    return Read(*target);
  }

  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
  nexo::test::TempDir dir_;
  std::vector<uint8_t> mask_bytes_;
};

// The background picture: a horizontal ramp, so that a misplaced sample shows.
Picture Backdrop() {
  Picture p = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      p.at(x, y)[0] = static_cast<uint8_t>(x * 8);
      p.at(x, y)[1] = 90;
      p.at(x, y)[2] = static_cast<uint8_t>(y * 8);
    }
  return p;
}

TEST_F(KeyingTest, GreenAndBlueScreensShowTheBackgroundAndKeepTheSubject) {
  const Picture background = Backdrop();
  const std::string path = WritePicture("background.png", background);
  struct Case {
    bool blue;
    std::array<uint8_t, 4> screen;
  } cases[] = {{false, {30, 220, 40, 255}}, {true, {20, 50, 230, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blue ? "blue" : "green");
    Picture input = Picture::Filled(kSize, kSize, c.screen);
    input.Fill(8, 8, 24, 24, {210, 150, 120, 255});  // The subject, skin-coloured.
    auto keying = MakeRef<GreenScreenV2Component>(&engine_, alg_);
    keying->SetBackgroundImagePath(path);
    keying->SetEnableBlue(c.blue);
    keying->SetThreshold(20.0f);
    EXPECT_FLOAT_EQ(keying->GetThreshold(), GreenScreenV2Component::kMaxThreshold);
    const Picture out = RunStep(*keying, input);
    EXPECT_LE(MaxDifference(out, background, 0, 0, kSize, 6), 3);
    EXPECT_LE(MaxDifference(out, input, 10, 10, 22, 22), 1);
    // The other colour's screen is not keyed.
    keying->SetEnableBlue(!c.blue);
    EXPECT_LE(MaxDifference(RunStep(*keying, input), input), 1);
  }
}

TEST_F(KeyingTest, GreenScreenGainIsTheMeasuredOneWhenAutomatic) {
  // 2G - R - B = 0.204: a gain of 1 keys 20 % out, a gain of 5 all of it.
  const Picture input = Picture::Filled(4, 4, {100, 126, 100, 255});
  auto keying = MakeRef<GreenScreenV2Component>(&engine_, alg_);
  keying->SetBackgroundProcessType(static_cast<int>(BackgroundProcessType::kTransparent));
  keying->SetThreshold(1.0f);
  EXPECT_NEAR(RunStep(*keying, input).at(0, 0)[3], 203, 2);
  keying->SetAutoThreshold(true);
  keying->SetMeasuredGain(5.0f);
  EXPECT_FLOAT_EQ(keying->GetGain(), 5.0f);
  EXPECT_LE(RunStep(*keying, input).at(0, 0)[3], 1);
  keying->SetOutputGrayMask(true);
  EXPECT_LE(RunStep(*keying, input).at(0, 0)[0], 1);  // Black where the backdrop is.
}

TEST_F(KeyingTest, ColourCutoutReplacesTheHueBoxAcrossTheWrap) {
  const Picture background = Picture::Filled(kSize, kSize, {10, 20, 30, 255});
  auto cutout = MakeRef<ColorRangeCutoutComponent>(&engine_, alg_);
  cutout->SetBackgroundPath(WritePicture("plain.png", background));
  cutout->SetHue(3.0f);
  EXPECT_FLOAT_EQ(cutout->GetHue(), 1.0f);
  Picture input = Picture::Filled(kSize, kSize, {250, 30, 60, 255});  // Red, hue about 0.98.
  input.Fill(0, 0, kSize, 8, {250, 60, 30, 255});                     // Red, hue about 0.02.
  input.Fill(0, 24, kSize, kSize, {40, 200, 60, 255});                // Green.
  // A box around red that runs past 1: hue -0.05 to 0.05.
  ColorCutoutBox box;
  box.h_left = -0.05f;
  box.h_right = 0.05f;
  box.s_right = box.v_right = 1.0f;
  box.s_left = 0.5f;
  box.v_left = 0.5f;
  box.bg_prob = 0.005f;
  cutout->OnMeasured(box);
  EXPECT_EQ(MaxDifference(RunStep(*cutout, input), input), 0);  // Improbable backdrop.
  box.bg_prob = 0.5f;
  cutout->OnMeasured(box);
  const Picture out = RunStep(*cutout, input);
  EXPECT_LE(MaxDifference(out, background, 0, 0, kSize, 24), 1);
  EXPECT_LE(MaxDifference(out, input, 0, 24, kSize, kSize), 1);
}

TEST_F(KeyingTest, MaskedEffectsChangeOnlyTheirRegion) {
  Picture input = Backdrop();
  const std::string path =
      WritePicture("back.png", Picture::Filled(kSize, kSize, {0, 0, 255, 255}));
  auto hair = MakeRef<HairRecolorComponent>(&engine_, alg_);
  hair->SetColor({1.0f, 0.0f, 0.0f});
  auto background = MakeRef<BackgroundProcessComponent>(&engine_, alg_);
  background->SetBackgroundImagePath(path);
  for (MaskStepComponent* step : {static_cast<MaskStepComponent*>(hair.get()),
                                  static_cast<MaskStepComponent*>(background.get())}) {
    EXPECT_FALSE(step->IsEnabled());  // Until the media engine switches it on.
    EXPECT_EQ(MaxDifference(RunStep(*step, input), input), 0);  // No mask yet.
    step->OnMask(Mask(8, 8, 16, 16));
  }
  const Picture tinted = RunStep(*hair, input);
  EXPECT_EQ(MaxDifference(tinted, input, 0, 0, kSize, 7), 0);
  EXPECT_EQ(MaxDifference(tinted, input, 0, 17, kSize, kSize), 0);
  const uint8_t* p = tinted.at(12, 12);
  const uint8_t* q = input.at(12, 12);
  EXPECT_GT(p[0], p[1]);
  EXPECT_GT(p[0], p[2]);
  EXPECT_NEAR(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2],
              0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2], 2.0);  // Luminance kept.

  const Picture replaced = RunStep(*background, input);
  EXPECT_EQ(MaxDifference(replaced, input, 9, 9, 15, 15), 0);  // The person stays.
  EXPECT_EQ(replaced.at(2, 2)[2], 255);
  EXPECT_EQ(replaced.at(30, 30)[0], 0);
  background->SetBackgroundProcessType(static_cast<int>(BackgroundProcessType::kBlur));
  const Picture blurred = RunStep(*background, input);
  EXPECT_EQ(MaxDifference(blurred, input, 9, 9, 15, 15), 0);
}

TEST_F(KeyingTest, HairMasksArriveThroughTheSubscriptionWhileEnabled) {
  alg_->SetFactory(algorithm::kAlgBizHairRecolor, [](algorithm::AlgEngine* engine) {
    return std::make_shared<FakeHairAlgorithm>(engine);
  });
  auto hair = MakeRef<HairRecolorComponent>(&engine_, alg_);
  hair->SetColor({0.0f, 0.0f, 1.0f});
  EXPECT_EQ(alg_->GetAlgorithm(algorithm::kAlgBizHairRecolor), nullptr);
  hair->SetEnabled(true);
  auto algorithm = alg_->GetAlgorithmAs<FakeHairAlgorithm>(algorithm::kAlgBizHairRecolor);
  ASSERT_NE(algorithm, nullptr);
  auto mask = Mask(0, 0, 8, 8);
  algorithm->Send(mask);
  EXPECT_TRUE(mask->IsInUse());  // Held by the component until the next one.
  const Picture input = Backdrop();
  const Picture out = RunStep(*hair, input);
  EXPECT_GT(MaxDifference(out, input, 0, 0, 8, 8), 0);
  EXPECT_EQ(MaxDifference(out, input, 9, 9, kSize, kSize), 0);
  // Disabled, it lets go of the mask and of its subscription (and so of the algorithm).
  hair->SetEnabled(false);
  EXPECT_FALSE(mask->IsInUse());
  EXPECT_EQ(alg_->GetAlgorithm(algorithm::kAlgBizHairRecolor), nullptr);
  algorithm->Send(Mask(0, 0, 8, 8));
  EXPECT_EQ(MaxDifference(RunStep(*hair, input), input), 0);
}

TEST_F(KeyingTest, SegmentMaskCutsThePersonOutOfTheOwnersSprite) {
  auto mask = MakeRef<SegmentMaskComponent>(&engine_, alg_);
  // Enabled from the start, it subscribes as soon as it has an owner.
  EXPECT_TRUE(mask->IsEnabled());
  EXPECT_FALSE(mask->IsSubscribed());
  const SharedRef<Node> node = MaskedSpriteNode(mask);
  EXPECT_TRUE(mask->IsSubscribed());
  auto segmentation = alg_->GetAlgorithmAs<FakeSegmentAlgorithm>(algorithm::kAlgBizAiSegment);
  ASSERT_NE(segmentation, nullptr);
  // The person on the left half: the sprite shows on the right only, behind the person.
  segmentation->Send(Mask(0, 0, 16, kSize));
  const Picture out = Render(*node);
  EXPECT_EQ(out.at(4, 4)[0], 0);
  EXPECT_EQ(out.at(28, 4)[0], 200);
  // Switched off, it lets go of its subscription and leaves the sprite whole again.
  mask->SetEnabled(false);
  EXPECT_FALSE(mask->IsSubscribed());
  EXPECT_EQ(alg_->GetAlgorithm(algorithm::kAlgBizAiSegment), nullptr);
  EXPECT_EQ(Render(*node).at(4, 4)[0], 200);
}

// The background picture's road: a picture behind the person never covers the person, not even
// before the first mask or when no mask ever comes.
TEST_F(KeyingTest, SegmentMaskThatHidesItsOwnerWithoutAMaskDrawsOnlyBehindThePerson) {
  auto mask = MakeRef<SegmentMaskComponent>(&engine_, alg_);
  mask->SetHidesOwnerWithoutMask(true);
  const SharedRef<Node> node = MaskedSpriteNode(mask);
  EXPECT_EQ(Render(*node).at(4, 4)[0], 0);
  EXPECT_EQ(Render(*node).at(28, 4)[0], 0);
  alg_->GetAlgorithmAs<FakeSegmentAlgorithm>(algorithm::kAlgBizAiSegment)
      ->Send(Mask(0, 0, 16, kSize));
  const Picture masked = Render(*node);
  EXPECT_EQ(masked.at(4, 4)[0], 0);
  EXPECT_EQ(masked.at(28, 4)[0], 200);
}

TEST_F(KeyingTest, MosaicPixelatesInsideTheFacesOnly) {
  const Picture input = Backdrop();
  auto mosaic = MakeRef<FaceEffectsMosaicingComponent>(&engine_, alg_);
  mosaic->SetIntensity(0.005f);
  EXPECT_FALSE(mosaic->IsEnabled());
  EXPECT_TRUE(mosaic->IsOffByStrength());
  // A negative strength draws outside the faces, however small; it was switched off.
  mosaic->SetIntensity(-0.005f);
  EXPECT_TRUE(mosaic->IsEnabled());
  EXPECT_TRUE(mosaic->IsNegative());
  mosaic->SetIntensity(0.5f);
  EXPECT_TRUE(mosaic->IsEnabled());
  EXPECT_FALSE(mosaic->IsOffByStrength());
  EXPECT_EQ(MaxDifference(RunStep(*mosaic, input), input), 0);  // No face.
  mosaic->SetFaceRects({{0.5f, 0.5f, 0.5f, 0.5f}});
  Picture out = RunStep(*mosaic, input);
  EXPECT_EQ(MaxDifference(out, input, 0, 0, kSize, 16), 0);
  EXPECT_EQ(MaxDifference(out, input, 0, 0, 16, kSize), 0);
  // Cells of 8 pixels: one colour in each.
  for (int y = 16; y < 24; ++y)
    for (int x = 16; x < 24; ++x) ASSERT_EQ(out.at(x, y)[0], out.at(16, 16)[0]);
  EXPECT_NE(out.at(16, 16)[0], out.at(24, 16)[0]);
  mosaic->SetIntensity(-0.5f);
  EXPECT_TRUE(mosaic->IsNegative());
  out = RunStep(*mosaic, input);
  EXPECT_EQ(MaxDifference(out, input, 16, 16, kSize, kSize), 0);
  EXPECT_GT(MaxDifference(out, input, 0, 0, kSize, 16), 0);
  // Outside the faces a cell is the strength times the frame's width, not the face's: 16 pixels
  // here, one colour from the corner to the face.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(x, y)[c], out.at(0, 0)[c]) << x << "," << y;
  EXPECT_NE(out.at(0, 0)[0], out.at(16, 0)[0]);
  EXPECT_NE(out.at(0, 0)[2], out.at(0, 16)[2]);
}

TEST_F(KeyingTest, AutoFilterMovesTowardsTheReferenceSkin) {
  auto filter = MakeRef<AutoFilterComponent>(&engine_, alg_);
  const Picture input = Picture::Filled(4, 4, {150, 110, 100, 255});
  EXPECT_EQ(MaxDifference(RunStep(*filter, input), input), 0);
  SkinColourMeasures dark;
  dark.mean_l = 50;
  dark.mean_a = 14.1f;
  dark.mean_b = 29.8f;
  filter->OnMeasured(dark);
  EXPECT_FLOAT_EQ(filter->GetLRate(), AutoFilterComponent::kMaxLightShift);
  EXPECT_FLOAT_EQ(filter->GetARate(), 0.0f);
  EXPECT_FLOAT_EQ(filter->GetBRate(), -AutoFilterComponent::kMaxColourShift);
  const Picture out = RunStep(*filter, input);
  EXPECT_GT(out.at(0, 0)[1], input.at(0, 0)[1]);                                        // Lighter.
  EXPECT_GT(out.at(0, 0)[2] - out.at(0, 0)[0], input.at(0, 0)[2] - input.at(0, 0)[0]);  // Bluer.
  filter->OnMeasured(SkinColourMeasures{});
  EXPECT_FLOAT_EQ(filter->GetLRate(), 0.0f);
}

// The analysis's measurement reaches the component through its subscription: before it comes
// the component draws nothing and says so; after, it moves the picture.
TEST_F(KeyingTest, AutoFilterTakesTheAnalysisMeasurement) {
  algorithm::RegisterAnalysisAlgorithms();
  auto alg = algorithm::AlgEngine::Create(&engine_);
  auto queue = std::make_shared<std::vector<std::function<void()>>>();
  alg->SetTaskRunnerFactory(
      [queue](const std::string&) { return std::make_unique<QueuedRunner>(queue); });
  auto filter = MakeRef<AutoFilterComponent>(&engine_, alg);
  filter->SetEnabled(true);
  const auto analysis = alg->GetAlgorithmAs<algorithm::AlgAutofilter>(algorithm::kAlgBizAutoFilter);
  ASSERT_NE(analysis, nullptr);
  analysis->SetEnabled(true);
  const Picture input = Picture::Filled(8, 8, {90, 70, 60, 255});
  EXPECT_FALSE(filter->RenderStep(Upload(input), *Target(8, 8)));
  ASSERT_NE(filter->GetIdleReason(), nullptr);
  EXPECT_STREQ(filter->GetIdleReason(), "the skin's colour has not been measured yet");
  // A dark frame by its camera's brightness: every pixel counts as skin.
  std::vector<uint8_t> rgb(8 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 90;
    rgb[i + 1] = 70;
    rgb[i + 2] = 60;
  }
  auto frame = MakeRef<algorithm::AlgInputData>(nullptr, rgb.data(), SSize{8, 8, 0},
                                                static_cast<uint8_t>(PixelFormat::kRgb8), 0, 0,
                                                0.0f, 0, algorithm::kFlipAxisNone, 0);
  frame->SetCameraExif({true, 400}, -2.0f);
  alg->SetCurrentInput(frame);
  alg->Process(0);
  ASSERT_EQ(queue->size(), 1u);
  (*queue)[0]();
  EXPECT_FLOAT_EQ(filter->GetLRate(), AutoFilterComponent::kMaxLightShift);
  const Picture out = RunStep(*filter, input);
  EXPECT_GT(out.at(0, 0)[1], input.at(0, 0)[1]);  // Lighter.
  filter->SetEnabled(false);
}

}  // namespace
}  // namespace bellis
