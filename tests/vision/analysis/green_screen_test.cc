/*
 * Checks the green-screen gain twice over: by calling the estimator directly on frames whose
 * levels are worked out by hand, and by counting deliveries through an engine. Blue screens are
 * made by exchanging the G and B channels of green ones, so both modes must agree exactly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "frames.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using test::Frame;
using test::Halves;
using test::Uniform;

int kOwner;

// Screen-map levels 2 G - 2 (R + B) / 2 of a few colours.
constexpr test::Rgb kLevel200 = {50, 150, 50};
// 2 * 100 - (50 + 50) = 100; the names below follow the same sum, such as 2 * 107 - 200 = 14.
constexpr test::Rgb kLevel100 = {50, 100, 50};
constexpr test::Rgb kLevel14 = {100, 107, 100};
constexpr test::Rgb kLevel8 = {100, 104, 100};
constexpr test::Rgb kSaturated = {0, 255, 0};  // 510, clipped to 255.

// Views the bytes in place as three-byte pixels, so the frame must outlive the result and be
// packed RGB.
cv::Mat Wrap(const Frame& frame) {
  return cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<uint8_t*>(frame.bytes.data()));
}

float Gain(const Frame& frame, bool blue, float threshold = 35.0f) {
  return AlgGreenScreenTask::EstimateScreenGain(Wrap(frame), blue, threshold);
}

TEST(AlgGreenScreenTask, GainAgainstTheScreenAndForegroundLevels) {
  const struct {
    const char* name;
    Frame frame;
    float gain;
  } cases[] = {
      // K = I - (F - I) / 32.
      {"half screen", Halves(64, 32, kLevel200, kLevel8), 255.0f / (200 + 192.0f / 32)},
      {"all screen", Uniform(64, 32, kLevel200), 255.0f / (200 - 55.0f / 32)},
      {"no screen", Uniform(64, 32, kLevel8), 1.0f},
      {"saturated screen is not counted", Uniform(64, 32, kSaturated), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Gain(c.frame, false), c.gain, 1e-5);
  }
}

TEST(AlgGreenScreenTask, EqualGreenAndBlueScreensGiveEqualGains) {
  for (const Frame& green :
       {Halves(64, 32, kLevel200, kLevel8), Halves(96, 40, kLevel100, kLevel14),
        test::Noisy(80, 60, {60, 160, 70}, 4.0, 9)}) {
    const float gain = Gain(green, false);
    EXPECT_GT(gain, 1.0f);
    EXPECT_EQ(Gain(test::SwapGreenBlue(green), true), gain);
    // A green screen is no blue screen.
    EXPECT_EQ(Gain(green, true), 1.0f);
  }
}

TEST(AlgGreenScreenTask, TheThresholdIsUsedWithinTwentyAndSixty) {
  // Foreground at 14, screen at 100: the split at 21 parts them; one at 11 would not.
  const Frame frame = Halves(64, 32, kLevel100, kLevel14);
  EXPECT_NEAR(Gain(frame, false, 20.0f), 255.0f / (100 + 86.0f / 32), 1e-5);
  // A threshold of 10 taken literally would count the foreground at 14 as screen and change the
  // gain.
  EXPECT_EQ(Gain(frame, false, 10.0f), Gain(frame, false, 20.0f));
  EXPECT_EQ(Gain(frame, false, 80.0f), Gain(frame, false, 60.0f));
}

TEST(AlgGreenScreen, DeliversThroughTheEngineOnlyWithTheAutomaticThreshold) {
  RegisterAnalysisAlgorithms();
  AlgEngine engine;
  std::vector<float> gains;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgGreenScreenFunc>(
      nullptr, &kOwner,
      [&](const SharedRef<GreenScreenAlgData>& data) { gains.push_back(data->gain); })));
  const auto screen = engine.GetAlgorithmAs<AlgGreenScreen>(kAlgBizGreenScreen);
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->IsAutoThreshold());

  const Frame green = Halves(64, 32, kLevel200, kLevel8);
  const Frame blue = test::SwapGreenBlue(green);
  const auto run = [&](const Frame& frame) {
    engine.SetCurrentInput(frame.Input());
    engine.Process(0);
  };
  // Of the five runs only the first two deliver: the third has the automatic threshold off, the
  // last two have frames that cannot be measured.
  run(green);
  screen->SetEnableBlue(true);
  run(blue);
  screen->SetAutoThreshold(false);
  run(green);
  // Switched back on so that the remaining runs are refused because of their frames and not
  // because of this setting.
  screen->SetAutoThreshold(true);
  run(Uniform(1, 8, kLevel200));  // Too small for the half-size map.
  Frame unreadable{64, 32, 5, std::vector<uint8_t>(64 * 32)};
  run(unreadable);
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_NEAR(gains[0], 255.0f / 206, 1e-5);
  EXPECT_EQ(gains[1], gains[0]);

  // Also drops the callback, which refers to the local gains list; that list is destroyed before
  // the engine.
  engine.UnRegisterFuncByOwner(&kOwner);
  EXPECT_EQ(engine.GetAlgorithm(kAlgBizGreenScreen), nullptr);
}

}  // namespace
}  // namespace bellis::algorithm
