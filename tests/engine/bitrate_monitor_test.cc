#include "engine/bitrate_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/scripted_pusher.h"

namespace engine {
namespace {

using enum Adjustment::Kind;

constexpr Adjustment kNothing = {};
constexpr Adjustment Kbps(int kbps) { return Adjustment::Bitrate(kbps); }

constexpr LinkState Calm(int kbps = 700) { return {kbps * 1000, 1, 0, 1000, 0}; }
constexpr LinkState FullSocket(int kbps) { return {kbps * 1000, 21, 501, 1000, 0}; }
constexpr LinkState SlowSocket(int kbps) { return {kbps * 1000, 21, 0, 1000, 101}; }
constexpr LinkState Estimate(int bps) { return {bps}; }

// `count` ticks alike, of which only the last may ask for something.
struct Ticks {
  int count;
  LinkState link;
  int target_kbps;
  Adjustment expected;
  int measured_kbps = 700;
};

class BitrateMonitorTest : public testing::Test {
 protected:
  void Start(Transport transport) {
    pusher_ = std::make_shared<nexo::test::ScriptedPusher>(transport, core_);
    monitor_ = {};
    monitor_.SetConfig(config_);
    monitor_.Bind(pusher_);
  }

  void Play(const std::vector<Ticks>& script) {
    for (size_t row = 0; row < script.size(); ++row) {
      const Ticks& ticks = script[row];
      pusher_->SetLink(ticks.link);
      for (int tick = 1; tick <= ticks.count; ++tick) {
        const Adjustment result =
            monitor_.GetAdjustment({.target_bitrate_kbps = ticks.target_kbps,
                                    .measured_bitrate_bps = ticks.measured_kbps * 1000});
        const Adjustment expected = tick == ticks.count ? ticks.expected : kNothing;
        ASSERT_TRUE(result == expected) << "row " << row << ", tick " << tick << ": "
                                        << result.code() << " instead of " << expected.code();
      }
    }
  }

  void Resize(int width, int height) {
    config_.videoEncodingWidht = width;
    config_.videoEncodingHeight = height;
    monitor_.SetConfig(config_);
  }

  avcore::LivePusherConfig config_ = {
      .fps = 20, .maxBitrate = 1500, .minBitrate = 300, .initialBitrate = 800};
  avcore::MicroCoreHandler core_;
  std::shared_ptr<nexo::test::ScriptedPusher> pusher_;
  BitrateMonitor monitor_;
};

TEST_F(BitrateMonitorTest, RtmpFallsOnTheThirdStuckTickAndThenEveryFourth) {
  for (const auto stuck : {FullSocket, SlowSocket}) {
    Start(Transport::kRtmp);
    Play({{3, stuck(500), 800, Kbps(475)},
          {4, stuck(310), 475, Kbps(300)},
          {4, stuck(250), 400, Kbps(300)}});
  }
}

TEST_F(BitrateMonitorTest, RtmpHoldsStillWithoutEvidence) {
  Start(Transport::kRtmp);
  Play({{9, {500'000, 20, 501, 1000, 0}, 800, kNothing},    // No more than a second is queued.
        {9, {500'000, 50, 500, 1000, 100}, 800, kNothing},  // The socket is not stuck.
        {9, {700'000, 2}, 600, kNothing},                   // Nor is the queue empty.
        {9, {-1, 1}, 600, kNothing},
        {9, Calm(), 600, kNothing, /*measured_kbps=*/0}});
  monitor_.Reset();
  Play({{9, Calm(), 600, kNothing}});
}

TEST_F(BitrateMonitorTest, RtmpClimbsFastToTheInitialBitrateAndSlowlyBeyond) {
  Start(Transport::kRtmp);
  Play({{1, Calm(), 600, Kbps(660)},
        {4, Calm(), 780, Kbps(800)},
        {4, Calm(), 800, Kbps(820)},
        {4, Calm(), 1490, Kbps(1500)},
        {4, Calm(), 1500, Kbps(1500)}});
}

TEST_F(BitrateMonitorTest, RtmpReportsAPoorNetworkOnceAndThenItsRecovery) {
  const std::vector<Ticks> poor = {{3 + 3 * 4, FullSocket(250), 300, {kNetworkPoor}},
                                   {40, FullSocket(250), 300, kNothing}};
  Start(Transport::kRtmp);
  Play(poor);
  Play({{1, Calm(), 700, Kbps(770)}, {4, Calm(), 800, {kRecovered}}, {4, Calm(), 800, Kbps(820)}});

  Start(Transport::kRtmp);
  Play(poor);
  Play({{2, {800'000, 5}, 300, kNothing}, {1, {801'000, 5}, 300, {kRecovered}}});

  config_.maxBitrate = config_.initialBitrate;
  Start(Transport::kRtmp);
  Play(poor);
  Play({{1, Calm(), 780, {kRecovered}}});
}

TEST_F(BitrateMonitorTest, RtmpBlamesAnEncoderThatOvershootsByMoreThanHalf) {
  config_.bitrateControlTimes = 0;
  Start(Transport::kRtmp);
  Play({{30, FullSocket(900), 800, kNothing, 1200}});
  Play({{1 + 2 * 4, FullSocket(900), 800, {kControlFailed}, 1201}});
}

TEST_F(BitrateMonitorTest, RealtimeFollowsTheEstimate) {
  Start(Transport::kRealtime);
  Play({{1, Estimate(900'500), 800, Kbps(900)},
        {3, Estimate(900'000), 900, kNothing},
        {1, Estimate(4'000'000), 900, Kbps(1500)},
        {1, Estimate(0), 900, {kNetworkReset}},
        {1, Estimate(-1), 900, kNothing},
        {1, Estimate(250'000), 900, Kbps(250)},
        {1, Estimate(250'000), 250, {kNetworkPoor}},
        {1, Estimate(200'000), 250, {kStillPoor}},
        {1, Estimate(300'000), 200, Kbps(300)},
        {1, Estimate(301'000), 300, {kRecovered}},
        {1, Estimate(2'000), 301, Kbps(2)}});
}

TEST_F(BitrateMonitorTest, ResolutionStepsNeedTwoTicksAndStayWithinTheirLevels) {
  config_.enableAutoResolution = true;
  config_.maxBitrate = 3000;
  Start(Transport::kRealtime);  // At 720 x 1280, level 5.
  Play({{1, Estimate(999'000), 0, Kbps(999)},
        {1, Estimate(2'500'000), 0, Kbps(2500)},
        {1, Estimate(999'000), 0, Kbps(999)},
        {1, Estimate(999'000), 0, {kStepDown}}});
  EXPECT_EQ(monitor_.LevelAfter(kStepDown), 4);

  Resize(960, 544);
  EXPECT_EQ(monitor_.LevelAfter(kStepDown), 2);
  Resize(368, 640);
  Play({{1, Estimate(310'000), 0, Kbps(310)},
        {5, Estimate(310'000), 0, kNothing},
        {1, Estimate(1'000'000), 0, Kbps(1000)},
        {1, Estimate(1'000'000), 0, {kStepUp}}});
  EXPECT_EQ(monitor_.LevelAfter(kStepUp), 4);

  Resize(480, 640);
  Start(Transport::kRealtime);
  Resize(368, 640);
  EXPECT_EQ(monitor_.LevelAfter(kStepUp), 3);

  Resize(720, 1280);
  config_.qualityMode = 2;
  Start(Transport::kRealtime);
  Play({{1, Estimate(310'000), 0, Kbps(310)}, {5, Estimate(310'000), 0, kNothing}});
}

}  // namespace
}  // namespace engine
