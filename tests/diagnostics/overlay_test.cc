#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>

#include "diagnostics/overlay/floating_window.h"
#include "support/manual_clock.h"

namespace diagnostics {
namespace {

using enum NexoPushFloatingWindow::PointerAction;
using View = NexoPushFloatingController::ActiveView;
using Charts = NexoPushDebugChartView;
using Mini = NexoPushFloatingDebugView;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kWidth = 320;
constexpr int kHeight = 640;
constexpr Point kBall = {25, 345};
constexpr Point kMiniPanel = {3, 80};
constexpr Point kSubPanel = {0, 45};

class Overlay : public testing::Test {
 protected:
  // The font caches would look like leaks.
  static void TearDownTestSuite() {
    cairo_debug_reset_static_data();
    FcFini();
  }

  Overlay() { window_.show(kWidth, kHeight); }

  bool Tap(Point at) { return window_.HandlePointer(kDown, at) && window_.HandlePointer(kUp, at); }
  void Open(const Rect& button) {
    if (State() == View::kSubPanel) Tap(kSubPanel + Point{kWidth - 45, 45});
    if (State() == View::kBall) Tap(kBall);
    Tap(kMiniPanel + button.centre());
  }
  void Tick() {
    clock_.AdvanceMs(3000);
    platform::RunOnMainQueue([] {});
    platform::RunOnMainQueue([] {});
  }
  View State() {
    return window_.Inspect([](auto& view) { return view.currentActiveView(); });
  }
  std::string Counters() {
    return window_.Inspect([](auto& view) { return view.debugTextView().text(); });
  }
  std::string Log() {
    return window_.Inspect([](auto& view) { return view.debugLogView().text(); });
  }
  std::vector<Point> Points(Charts::Chart chart, int series = 1) {
    return window_.Inspect(
        [&](auto& view) { return view.debugChartView().chart(chart).points(series); });
  }
  std::vector<uint8_t> Pixel(Point at) {
    const auto rgba = window_.Render().rgba;
    const auto first = rgba.begin() + 4 * static_cast<int>(at.y * kWidth + at.x);
    return {first, first + 4};
  }

  nexo::test::ManualClock clock_;
  NexoPushFloatingWindow window_;
};

TEST_F(Overlay, TakesOnlyItsOwnTouchesDimsAndSpringsBack) {
  EXPECT_FALSE(Tap({200, 345}));
  clock_.AdvanceMs(100);
  EXPECT_THAT(Pixel({25, 325}), ElementsAre(0, 0, 0, 255));
  EXPECT_EQ(Pixel({200, 345})[3], 0);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_NEAR(Pixel({25, 325})[3], 128, 1);

  window_.HandlePointer(kDown, kBall);
  window_.HandlePointer(kMove, {500, 345});
  window_.HandlePointer(kUp, {500, 345});
  EXPECT_EQ(State(), View::kBall);
  clock_.AdvanceMs(200);
  EXPECT_EQ(Pixel({kWidth - 28, 325})[3], 255);
  EXPECT_EQ(Pixel({kWidth - 3, 345})[3], 0);

  window_.remove();
  EXPECT_FALSE(Tap({kWidth - 28, 345}));
  clock_.AdvanceMs(100);
  EXPECT_TRUE(window_.Render().rgba.empty());
}

TEST_F(Overlay, ShowsCountersAndCharts) {
  Tick();
  EXPECT_EQ(Counters(), "Empty Data");
  NexoPushDebugInfo info = {.url = "rtmp://host/live/key",
                            .videoCaptureFPS = 20,
                            .videoRenderFPS = 19,
                            .currentUploadVideoPts = 50'000};
  window_.startUpdateDebugData(this, [&] { return info; });
  Tick();
  EXPECT_THAT(Counters(), HasSubstr("URL : rtmp://host/live/***\n\n<System Data>\n"));
  EXPECT_THAT(Counters(), HasSubstr("<FPS>\nVideoCapture : 20          VideoRender : 19\n"));

  Open(Mini::kChartButton);
  Tap(kSubPanel + Point{60, 45});  // Pauses.
  Tick();
  Tap(kSubPanel + Point{60, 45});
  info.videoCaptureFPS = 0;
  Tick();
  EXPECT_THAT(Points(Charts::kVideoFps),
              ElementsAre(Point{0, 399}, Point{40, 200}, Point{80, 399}));
  // Halfway up the first chart, whose top left corner is at (30, 80) in the panel.
  EXPECT_THAT(Pixel(kSubPanel + Point{30 + 60, 80 + 200}), ElementsAre(255, 0, 0, 255));

  info.currentUploadAudioPts = 150'000;
  Tick();
  EXPECT_THAT(Points(Charts::kPts, 2), ElementsAre(Point{0, 399}, Point{40, 200}));
  for (int i = 0; i < 298; ++i) Tick();
  EXPECT_EQ(Points(Charts::kVideoFps).size(), 2U);
  window_.remove();
}

TEST_F(Overlay, TheLogIsBoundedSurvivesHidingAndCanBeCleared) {
  for (int i = 0; i < 600; ++i) window_.addDebugLog("line \xFF" + std::to_string(i));
  window_.remove();
  window_.addDebugLog("unseen");
  window_.show(kWidth, kHeight);
  EXPECT_THAT(Log(), testing::EndsWith("<thread:1> line \xFF"
                                       "599\n"));
  EXPECT_EQ(std::ranges::count(Log(), '\n'), 999);

  Open(Mini::kLogButton);
  clock_.AdvanceMs(200);
  EXPECT_GT(Pixel(kSubPanel + Point{kWidth - 45, 33})[3], 200);  // Drawn after the bad text.
  Tap(kSubPanel + Point{50, 45});
  EXPECT_EQ(Log(), "Start Debug...\n");
  Open(Mini::kMinimiseButton);
  EXPECT_EQ(State(), View::kBall);
}

}  // namespace
}  // namespace diagnostics
