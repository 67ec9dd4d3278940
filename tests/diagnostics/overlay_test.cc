/*
 * Simulated touches, log lines and counters drive the debug overlay, and the results are read from
 * its views and from rendered pixels. The Overlay fixture shows a 320 by 640 window under a manual
 * clock, where Tick brings the next refresh and shorter advances let animations finish. Tap and
 * Open lead from the ball through the mini panel to a sub panel, whose buttons are found from the
 * panel origins below. The counters text, the mini panel and the line chart are also tested
 * directly, without a window.
 */
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>

#include <limits>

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
// A point on the ball where it first rests, at the left edge. The two panel constants are top left
// corners, to which button positions are added.
constexpr Point kBall = {25, 345};
constexpr Point kMiniPanel = {3, 80};
constexpr Point kSubPanel = {0, 45};

class Drawing : public testing::Test {
 protected:
  // The font caches would look like leaks.
  static void TearDownTestSuite() {
    // Cairo has to let go of its cached fonts first, because FcFini expects that nothing still
    // uses Fontconfig's objects.
    cairo_debug_reset_static_data();
    FcFini();
  }
};

class Overlay : public Drawing {
 protected:
  Overlay() { window_.show(kWidth, kHeight); }

  // The release is sent only if the press was taken, so a tap beside the overlay returns false and
  // leaves no half-finished gesture.
  bool Tap(Point at) { return window_.HandlePointer(kDown, at) && window_.HandlePointer(kUp, at); }
  void Open(const Rect& button) {
    // Leaves an open sub panel by its top right button. The state is read again afterwards, so it
    // does not matter whether that leads to the mini panel or to the ball.
    if (State() == View::kSubPanel) Tap(kSubPanel + Point{kWidth - 45, 45});
    if (State() == View::kBall) Tap(kBall);
    Tap(kMiniPanel + button.centre());
  }
  void Tick() {
    // One refresh interval. The empty tasks then give work on the main queue time to run, the
    // second one for work queued during the first.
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
    // Four bytes a pixel, row by row: (25, 325) starts at 4 * (325 * 320 + 25) = 416'100. The
    // point must lie inside the window.
    const auto first = rgba.begin() + 4 * static_cast<int>(at.y * kWidth + at.x);
    return {first, first + 4};
  }

  // Declared before the window, so the manual clock is in place when the window is built and
  // outlives it.
  nexo::test::ManualClock clock_;
  NexoPushFloatingWindow window_;
};

TEST_F(Overlay, TakesOnlyItsOwnTouchesDimsAndSpringsBack) {
  EXPECT_FALSE(Tap({200, 345}));
  clock_.AdvanceMs(100);
  EXPECT_THAT(Pixel({25, 325}), ElementsAre(0, 0, 0, 255));
  EXPECT_EQ(Pixel({200, 345})[3], 0);
  // Left alone for 12 s, the ball fades to half its opacity.
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_NEAR(Pixel({25, 325})[3], 128, 1);

  window_.HandlePointer(kDown, kBall);
  window_.HandlePointer(kMove, {500, 345});
  // A release after a move is a drag, not a tap, so the ball does not open. It springs back inside
  // the right edge, leaving a small gap there.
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

// A coordinate that is not a number is no touch; one however far off the screen is (its sum with
// the other may even overflow), and the ball still follows the pointer when it comes back.
TEST_F(Overlay, FollowsAPointerBackFromFarOffTheScreen) {
  constexpr double kFar = 1e308;
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const Point at : {Point{kNan, 345}, Point{25, kInf}, Point{-kInf, kInf}}) {
    EXPECT_FALSE(window_.HandlePointer(kDown, at)) << at.x << ", " << at.y;
  }
  ASSERT_TRUE(window_.HandlePointer(kDown, kBall));
  // The bad move is ignored without ending the drag, as the moves after it are still taken.
  EXPECT_FALSE(window_.HandlePointer(kMove, {kNan, 345}));
  for (const Point at : {Point{kFar, -kFar}, Point{-kFar, kFar}, Point{kFar, kFar}}) {
    EXPECT_TRUE(window_.HandlePointer(kMove, at)) << at.x << ", " << at.y;
    // Draws with the ball at each extreme, so that the positions also go through the painter.
    window_.Render();
  }
  constexpr Point kDropped = {100, 300};
  EXPECT_TRUE(window_.HandlePointer(kMove, kDropped));
  EXPECT_TRUE(window_.HandlePointer(kUp, kDropped));
  clock_.AdvanceMs(1000);

  const Rect ball = window_.Inspect([](auto& view) { return view.activeFrame(); });
  // Dropped in mid-screen, the ball stays under the pointer instead of going to an edge.
  EXPECT_TRUE(ball.Contains(kDropped)) << ball.x << ", " << ball.y;
  EXPECT_GT(Pixel(kDropped)[3], 0);
  EXPECT_TRUE(Tap(kDropped));
  EXPECT_EQ(State(), View::kMiniPanel);
}

TEST_F(Overlay, ShowsCountersAndCharts) {
  Tick();
  EXPECT_EQ(Counters(), "Empty Data");
  NexoPushDebugInfo info = {.url = "rtmp://host/live/key",
                            .videoCaptureFPS = 20,
                            .videoRenderFPS = 19,
                            .currentUploadVideoPts = 50'000};
  // The callback reads `info` by reference, so later changes to it show at the next refresh.
  window_.startUpdateDebugData(this, [&] { return info; });
  Tick();
  // The last part of the URL is masked.
  EXPECT_THAT(Counters(), HasSubstr("URL : rtmp://host/live/***\n\n<System Data>\n"));
  EXPECT_THAT(Counters(), HasSubstr("<FPS>\nVideoCapture : 20          VideoRender : 19\n"));

  Open(Mini::kChartButton);
  Tap(kSubPanel + Point{60, 45});  // Pauses.
  Tick();
  Tap(kSubPanel + Point{60, 45});
  info.videoCaptureFPS = 0;
  Tick();
  // 20 lies halfway up the range, at y 200, and 0 at the bottom, at 399. The refresh during the
  // pause added nothing, or a fourth point would follow. The first value was recorded before the
  // chart was opened.
  EXPECT_THAT(Points(Charts::kVideoFps),
              ElementsAre(Point{0, 399}, Point{40, 200}, Point{80, 399}));
  // Halfway up the first chart, whose top left corner is at (30, 80) in the panel.
  EXPECT_THAT(Pixel(kSubPanel + Point{30 + 60, 80 + 200}), ElementsAre(255, 0, 0, 255));

  info.currentUploadAudioPts = 150'000;
  Tick();
  EXPECT_THAT(Points(Charts::kPts, 2), ElementsAre(Point{0, 399}, Point{40, 200}));
  // With the three refreshes already recorded these make 301, and the last finds the chart
  // cleared: it holds the starting point and one value.
  for (int i = 0; i < 298; ++i) Tick();
  EXPECT_EQ(Points(Charts::kVideoFps).size(), 2U);
  // `info` is a local variable while the window belongs to the fixture, so the window goes before
  // the callback's reference dies.
  window_.remove();
}

TEST_F(Overlay, TheLogIsBoundedSurvivesHidingAndCanBeCleared) {
  for (int i = 0; i < 600; ++i) window_.addDebugLog("line \xFF" + std::to_string(i));
  window_.remove();
  // Lines added while the overlay is hidden are not kept.
  window_.addDebugLog("unseen");
  window_.show(kWidth, kHeight);
  // The literal is split because \xFF599 would be read as one long hexadecimal escape.
  EXPECT_THAT(Log(), testing::EndsWith("<thread:1> line \xFF"
                                       "599\n"));
  // Each entry brings two newlines, a blank line and its own, so 600 of them and the opening line
  // would make 1201 without the bound.
  EXPECT_EQ(std::ranges::count(Log(), '\n'), 999);

  Open(Mini::kLogButton);
  clock_.AdvanceMs(200);
  EXPECT_GT(Pixel(kSubPanel + Point{kWidth - 45, 33})[3], 200);  // Drawn after the bad text.
  Tap(kSubPanel + Point{50, 45});
  EXPECT_EQ(Log(), "Start Debug...\n");
  Open(Mini::kMinimiseButton);
  EXPECT_EQ(State(), View::kBall);
}

TEST_F(Overlay, LogsFormattedLinesAndSkipsEmptyOnes) {
  window_.addDebugLog("");
  window_.addDebugLogWithFormat("%s", "");
  EXPECT_EQ(Log(), "Start Debug...\n");
  window_.addDebugLogWithFormat("bitrate %d kbit/s, %s", 800, "rising");
  // The time of day varies, so a pattern stands in for it. The pattern has to match the whole log,
  // which shows that the empty lines left no trace.
  EXPECT_THAT(Log(),
              testing::MatchesRegex("Start Debug...\n\n\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]<thread:1> "
                                    "bitrate 800 kbit/s, rising\n"));
}

TEST(OverlayCounters, ShowTheVideoHeightInFull) {
  // 2^32 does not fit in 32 bits; cut to them, it would show as 0.
  const NexoPushDebugInfo info = {.videoWidth = 640, .videoHeight = uint64_t{1} << 32};
  EXPECT_THAT(CountersText(info), HasSubstr("Width : 640, Heigth: 4294967296\n"));
}

TEST(OverlayMiniPanel, ShowsEachChangeSinceTheLastRefresh) {
  struct Case {
    float cpu;
    const char* current;
    const char* change;
    Colour colour;
  };
  // The first change is measured from 0, and no change counts as a rise, in red. The values are
  // exact in binary, so their two decimals are too.
  const Case cases[] = {{12.5F, "12.50", "+12.50", kRed},
                        {12.5F, "12.50", "+0.00", kRed},
                        {10, "10.00", "-2.50", kGreen},
                        {10.25F, "10.25", "+0.25", kRed}};
  Mini panel;
  EXPECT_EQ(panel.cpu().current, "0.0");
  EXPECT_EQ(panel.cpu().change, "0.0");
  for (const Case& step : cases) {
    panel.updateData(step.cpu, 1);
    EXPECT_EQ(panel.cpu().current, step.current);
    EXPECT_EQ(panel.cpu().change, step.change);
    EXPECT_EQ(panel.cpu().change_colour, step.colour) << step.change;
  }
}

using Chart = NexoPushLineChartView;
using OverlayChart = Drawing;

std::vector<std::string> Titles(const Chart& chart) {
  std::vector<std::string> titles;
  for (const NexoPushAxisView& segment : chart.yAxisSegments()) titles.push_back(segment.title());
  return titles;
}

TEST_F(OverlayChart, BuildsItsYAxisFromTheRange) {
  Chart chart({.yAxisMaxValue = 100'000, .yAxisDataInterval = 30'000});
  // Three whole intervals of 30000 fit into 100000, listed from the top. They share the full
  // height of 400, so each segment is 400 / 3 high.
  EXPECT_THAT(Titles(chart), ElementsAre("90000", "60000", "30000"));
  EXPECT_EQ(chart.originTitle(), "0");
  EXPECT_EQ(chart.yAxisSegments()[1].frame(), (Rect{0, 400.0 / 3, 1, 400.0 / 3}));

  chart.clearDataWithYAxisMaxValue(200'000, 100'000);
  // Clearing keeps the interval and counts it from the new minimum.
  EXPECT_THAT(Titles(chart), ElementsAre("190000", "160000", "130000"));
  EXPECT_EQ(chart.originTitle(), "100000");

  // No whole interval, none at all, or one too fine to draw.
  const std::pair<double, double> degenerate[] = {{100, 10}, {100, 0}, {100, -10}, {100, NAN}};
  for (const auto& [max, interval] : degenerate) {
    Chart empty({.yAxisMaxValue = max, .yAxisDataInterval = interval, .yAxisMinValue = 95});
    EXPECT_TRUE(empty.yAxisSegments().empty()) << interval;
  }
  // The number of segments stops at 400, one for each unit of the chart's height.
  EXPECT_EQ(Chart({.yAxisMaxValue = 1e12, .yAxisDataInterval = 1}).yAxisSegments().size(), 400U);
  EXPECT_TRUE(Chart({.chartMode = 1}).yAxisSegments().empty());
}

TEST_F(OverlayChart, DrawsOnlyItsOwnSeriesAndPlaceablePoints) {
  Chart chart({.yAxisMaxValue = 40, .yAxisDataInterval = 2});
  chart.addPointWithX("00:01", 20, 1);
  for (const int series : {0, 2, 3, -1}) chart.addPointWithX("00:01", 10, series);
  chart.addPointWithX("00:04", NAN, 1);
  chart.addPointWithX("00:07", INFINITY, 1);
  chart.addPointWithX("00:10", 10, 1);
  // NaN and infinity each use up a column without leaving a point, so the value after them lands
  // at x 160 rather than 80. In a range of 0 to 40, 10 lies a quarter of the way up, at y 300.
  EXPECT_THAT(chart.points(1), ElementsAre(Point{0, 399}, Point{40, 200}, Point{160, 300}));
  EXPECT_THAT(chart.points(2), ElementsAre(Point{0, 399}));

  // An empty range has no place for any value; the columns still open.
  chart.clearDataWithYAxisMaxValue(5, 5);
  for (const double value : {4.0, 5.0, 6.0}) chart.addPointWithX("00:13", value, 1);
  EXPECT_THAT(chart.points(1), ElementsAre(Point{0, 399}));
  chart.clearDataWithYAxisMaxValue(10, 0);
  chart.addPointWithX("00:16", 5, 1);
  // Clearing also starts the columns again at x 40.
  EXPECT_THAT(chart.points(1), ElementsAre(Point{0, 399}, Point{40, 200}));

  // Drawing goes on after points far beyond the edges.
  Painter painter(100, 500);
  chart.SetVisibleWidth(60);
  chart.addPointWithX("00:19", 1e30, 1);
  chart.addPointWithX("00:22", -1e30, 1);
  chart.Draw(painter, {20, 50});
  // A cairo context that has met an error ignores further drawing, so this fill shows only if the
  // extreme points caused none.
  painter.Fill({0, 0, 10, 10}, kRed);
  const std::vector<uint8_t> rgba = painter.Rgba();
  EXPECT_THAT(std::vector(rgba.begin(), rgba.begin() + 4), ElementsAre(255, 0, 0, 255));
}

}  // namespace
}  // namespace diagnostics
