#include <gtest/gtest.h>

#include "engine/frame_rate_governor.h"
#include "engine/plugin_statistics.h"
#include "support/probe_plugin.h"

namespace engine {
namespace {

using Decision = FrameRateGovernor::Decision;
using Load = FrameRateGovernor::Load;

Load Backlog(int waiting, int render_fps) {
  return {.configured_fps = 20,
          .min_fps = 15,
          .capture_fps = 20,
          .render_backlog = waiting,
          .render_fps = render_fps};
}

Load Calm(int capture_fps, int render_cost_ms) {
  return {.configured_fps = 20, .capture_fps = capture_fps, .render_cost_ms = render_cost_ms};
}

TEST(FrameRateGovernor, AnswersABacklogOfMoreThanTwoSeconds) {
  Load without_camera = Backlog(41, 10);
  without_camera.capture_fps.reset();
  Load paused = Backlog(41, 10);
  paused.paused = true;
  const std::pair<Load, Decision> cases[] = {
      {Backlog(40, 15), {}},         {Backlog(41, 20), {true}},
      {Backlog(41, 15), {true, 15}}, {Backlog(41, 14), {true, 14, true}},
      {Backlog(41, 0), {true}},      {without_camera, {true}},
      {paused, {true, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FrameRateGovernor().OnTick(c.first, 0) == c.second) << "case " << &c - cases;
  }
}

TEST(FrameRateGovernor, ReportsLowPerformanceEveryThirtySecondsAtMost) {
  FrameRateGovernor governor;
  EXPECT_TRUE(governor.OnTick(Backlog(41, 5), 1'000).low_performance);
  EXPECT_FALSE(governor.OnTick(Backlog(41, 5), 30'999).low_performance);
  EXPECT_TRUE(governor.OnTick(Backlog(41, 5), 31'000).low_performance);
}

TEST(FrameRateGovernor, GivesBackOneFrameAfterTenCalmTicksIfRenderingHasRoom) {
  FrameRateGovernor governor;
  // The rate asked for on the last of `ticks`, and on none before it.
  const auto run = [&](int ticks, const Load& load) {
    while (--ticks > 0) EXPECT_FALSE(governor.OnTick(load, 0).capture_fps);
    return governor.OnTick(load, 0).capture_fps;
  };
  EXPECT_EQ(run(10, Calm(15, 40)), std::nullopt) << "the camera is slow of its own accord";

  governor.OnTick(Backlog(41, 15), 0);
  EXPECT_EQ(run(10, Calm(15, 40)), 16);
  EXPECT_EQ(run(9, Calm(16, 40)), std::nullopt);
  governor.OnTick(Backlog(1, 16), 0);
  EXPECT_EQ(run(10, Calm(16, 40)), 17);
  EXPECT_EQ(run(10, Calm(15, 62)), std::nullopt);
  EXPECT_EQ(run(10, Calm(15, 0)), std::nullopt);
  EXPECT_EQ(run(10, Calm(20, 10)), std::nullopt);
}

// A renderer that spends a good part of each picture's time drawing, and a tick that keeps coming
// while it draws, as when the camera and the tick keep their phase: the picture in hand is not
// waiting, and the lowered rate is given back as after ticks that find the renderer idle.
TEST(FrameRateGovernor, APictureBeingDrawnAsTheTickComesIsNotWaiting) {
  const auto drawing = [](int backlog, int in_hand) {
    Load load = Calm(15, 20);
    load.render_backlog = backlog;
    load.render_in_hand = in_hand;
    return load;
  };
  struct Case {
    Load load;
    std::optional<int> raised_to;
  };
  const Case cases[] = {
      {drawing(1, 1), 16},            // Drawing one, none waiting.
      {drawing(0, 0), 16},            // Idle.
      {drawing(2, 1), std::nullopt},  // Drawing one, one waiting.
      {drawing(1, 0), std::nullopt},  // One waiting, not yet begun.
      {drawing(3, 5), std::nullopt},  // It draws one at a time.
  };
  for (const Case& c : cases) {
    FrameRateGovernor governor;
    governor.OnTick(Backlog(41, 15), 0);
    for (int tick = 1; tick < 10; ++tick) {
      EXPECT_EQ(governor.OnTick(c.load, 0).capture_fps, std::nullopt) << "case " << &c - cases;
    }
    EXPECT_EQ(governor.OnTick(c.load, 0).capture_fps, c.raised_to) << "case " << &c - cases;
  }

  // One tick that finds a picture waiting starts the ten again.
  FrameRateGovernor governor;
  governor.OnTick(Backlog(41, 15), 0);
  for (int tick = 0; tick < 9; ++tick) governor.OnTick(drawing(1, 1), 0);
  EXPECT_EQ(governor.OnTick(drawing(2, 1), 0).capture_fps, std::nullopt);
  for (int tick = 0; tick < 9; ++tick) {
    EXPECT_EQ(governor.OnTick(drawing(1, 1), 0).capture_fps, std::nullopt);
  }
  EXPECT_EQ(governor.OnTick(drawing(1, 1), 0).capture_fps, 16);

  // The picture in hand still counts towards a backlog, as the backlog is the pictures not drawn.
  Load backlog = Backlog(41, 15);
  backlog.render_in_hand = 1;
  EXPECT_TRUE(FrameRateGovernor().OnTick(backlog, 0) == (Decision{true, 15}));
}

TEST(FrameRateGovernor, TakesAsInHandWhatTheBacklogHoldsBeyondItsQueue) {
  const struct {
    int backlog, queued, in_hand;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {2, 1, 1}, {5, 0, 1}, {0, 2, 0}, {3, 3, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(FrameRateGovernor::InHand(c.backlog, c.queued), c.in_hand)
        << c.backlog << " not drawn, " << c.queued << " queued";
  }
}

TEST(PluginStatistics, CountsSinceTheLastTickAndListsWhatAppliesToThePlugin) {
  avcore::MicroCoreHandler core;
  const nexo::test::ProbePlugin render(&core, avcore::kVideoRenderPluginId);
  for (int frame = 0; frame < 28; ++frame) {
    render.monitor().CountPosted(avcore::TrafficClass::kVideo);
    if (frame < 3) continue;
    render.monitor().CountConsumed(avcore::TrafficClass::kVideo, avcore::ConsumeState::kConsumed);
    render.monitor().CountOutput(avcore::TrafficClass::kVideo);
  }
  render.monitor().AddCost(2100);

  PluginStatistics statistics;
  statistics.Collect(render);
  EXPECT_EQ(statistics.Describe(render), ",mprobevrem:3,mprobevcon:25,mprobevpro:25,mprobeif:2100");
  statistics.Collect(render);
  EXPECT_EQ(statistics.Describe(render), ",mprobevrem:3,mprobevcon:0,mprobevpro:0");
}

}  // namespace
}  // namespace engine
