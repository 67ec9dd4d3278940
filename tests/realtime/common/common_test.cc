/*
 * Checks the small parts that the congestion code is built on, with inputs few enough to work out
 * by hand. The unwrapper, the filter and the moving average get their times or values straight
 * from the test. The process thread, the call statistics and the rate counter run under a
 * ManualClock, so an interval ends only when a test advances it. ProcessThread alone has a second
 * thread, so it waits for results there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>
#include <vector>

#include "realtime/common/call_stats.h"
#include "realtime/common/process_thread.h"
#include "realtime/common/scoped_switches.h"
#include "realtime/common/sequence_unwrapper.h"
#include "realtime/common/stats_counter.h"
#include "realtime/common/windowed_filter.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using nexo::test::ManualClock;
using nexo::test::WaitUntil;
using testing::ElementsAre;

TEST(GraySwitches, UnpacksFieldsAndFixesTheRest) {
  const nexo::test::ScopedSwitches switches;
  EXPECT_FALSE(Gray().enable_limit_for_bbr_startup);
  EXPECT_TRUE(Gray().enable_gcc_padding);

  // Two switches get a nonzero value here and still read false below: being nonzero is not enough
  // to turn a switch on.
  UpdateGraySwitches({.enable_avsync_opt = -1,
                      .enable_video_softenc_scc = 0x100,
                      .enable_video_enc_strategy = 3 << 7,
                      .enable_video_qos_bbr_strategy_extern = 5 << 21,
                      .enable_audio_opt_strategy = 0x3F << 5});
  EXPECT_FALSE(Gray().enable_avsync_opt);
  EXPECT_FALSE(Gray().enable_video_softenc_scc);
  EXPECT_EQ(Gray().video_quality_mode, 2);
  EXPECT_EQ(Gray().dtx_delay_opt_not_cng_times, 4);
  EXPECT_EQ(Gray().enable_stream_mode_min_target_level, 44'800);
  EXPECT_THAT(PrintGraySwitches(),
              testing::HasSubstr("drop_t 0 key_and_ltr_clean_param 5 audio_only_factor_param 0"));
}

// Candidates lie 65,536 apart and the one nearest to the last number wins. After 70,000, the value
// 4000 may be 4000, 69,536 or 135,072, and 69,536 is only 464 away. After 10, the value 65,530
// would be nearest as -6, which is refused. From 32,768 to 0 is a tie with 65,536, and the lower
// one wins.
TEST(SeqNum16Unwrapper, TakesTheNearestReadingThatIsNotNegative) {
  const struct {
    int64_t last;
    uint16_t value;
    int64_t expected;
  } cases[] = {{65'535, 0, 65'536}, {10, 65'530, 65'530}, {70'000, 4000, 69'536},
               {0, 32'768, 32'768}, {32'768, 0, 0},       {65'536, 65'535, 65'535}};
  for (const auto& c : cases) {
    SeqNum16Unwrapper unwrapper;
    unwrapper.Store(c.last);
    EXPECT_EQ(unwrapper.Expand(c.value), c.expected);
  }
}

TEST(WindowedFilter, FallsBackOnLaterSamplesAsTheBestAgesOut) {
  WindowedMaxFilter<int> filter(3000, 0);
  const auto update = [&](int sample, int64_t now) {
    filter.Update(sample, now);
    return std::tuple(filter.GetBest(), filter.GetSecondBest(), filter.GetThirdBest());
  };
  update(10, 0);
  update(8, 1000);
  EXPECT_EQ(update(6, 2600), std::tuple(10, 8, 6));
  // The 10 is now 3500 old, beyond the window of 3000, so the 8 and the 6 each move up a place.
  EXPECT_EQ(update(5, 3500), std::tuple(8, 6, 5));
  // Even the youngest earlier sample, the 5, is 3001 old, so the new sample fills all three
  // places.
  EXPECT_EQ(update(1, 6501), std::tuple(1, 1, 1));
}

TEST(ProcessThread, RunsModulesWhenDueOrWokenAndSurvivesARestart) {
  struct Counter : Module {
    int64_t TimeToNextProcess() override { return 1000; }
    void Process() override { ++runs; }
    void AttachProcessThread(ProcessThread* thread) override { attached = thread; }
    // Atomic because the process thread adds to it while the test reads it.
    std::atomic<int> runs = 0;
    ProcessThread* attached = nullptr;
  } module;
  ManualClock clock;
  ProcessThreadImpl thread("modules");
  thread.RegisterModule(&module, NEXO_FROM_HERE);
  // A task runs after the modules of its step.
  const auto runs_after_a_step = [&] {
    // Once the task has run, a module that was due in that step has run too, so an unchanged count
    // proves that none was due.
    std::atomic<bool> done = false;
    const auto mark = [&done] { done = true; };
    thread.PostTask(std::make_unique<rtc::ClosureTask<decltype(mark)>>(mark));
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    return module.runs.load();
  };

  thread.Start();
  EXPECT_EQ(runs_after_a_step(), 0);
  clock.AdvanceMs(1000);
  EXPECT_TRUE(WaitUntil([&] { return module.runs == 1; }));
  thread.Stop();
  EXPECT_EQ(module.attached, nullptr);

  thread.Start();
  EXPECT_EQ(module.attached, &thread);
  // The clock stands still here, so only the wake-up can bring the second run.
  thread.WakeUp(&module);
  EXPECT_TRUE(WaitUntil([&] { return module.runs == 2; }));
  thread.UnregisterModule(&module);
  clock.AdvanceMs(5000);
  EXPECT_EQ(runs_after_a_step(), 2);
}

// The expected values fit a weight of 0.3 for the new mean and reports that count for two rounds:
// 0.7 * 150 + 0.3 * 200 = 165, then 0.7 * 165 + 0.3 * 300 = 205.5, cut to 205. In the fourth round
// nothing is left, so the observer isn't called and the last RTT reads -1.
TEST(CallStats, SmoothsRecentReports) {
  struct Observer : CallStatsObserver {
    void OnCallRttUpdate(int64_t avg, int64_t max) override { seen.emplace_back(avg, max); }
    std::vector<std::pair<int64_t, int64_t>> seen;
  } observer;
  ManualClock clock;
  CallStats stats(rtmedia::UnixRealTimeClock::Instance());
  stats.AddObserver(&observer);
  for (const auto& reports : std::vector<std::vector<int>>{{100, 200}, {300}, {}, {}}) {
    clock.AdvanceMs(1000);
    for (int rtt_ms : reports) stats.GetRtcpObserver()->OnRttUpdate(rtt_ms);
    stats.Process();
  }
  EXPECT_THAT(observer.seen,
              ElementsAre(std::pair(150, 200), std::pair(165, 300), std::pair(205, 300)));
  EXPECT_EQ(stats.GetRtcpObserver()->LastProcessedRtt(), -1);
}

TEST(RateCounter, ReportsEachIntervalAndTheEmptyOnes) {
  ManualClock clock;
  std::vector<int32_t> rates;
  RateCounter counter(
      rtmedia::UnixRealTimeClock::Instance(), [&](int32_t rate) { rates.push_back(rate); }, true);
  // The additions fall at 0, 1500, 2100 and 8100 ms. With intervals of two seconds, the first
  // holds 2000, or 1000 a second, the next 500, and two are empty. The last addition lies in an
  // interval still open, so it is not reported.
  for (int64_t step_ms : {0, 1500, 600, 6000}) {
    clock.AdvanceMs(step_ms);
    counter.Add(1000);
  }
  EXPECT_THAT(rates, ElementsAre(1000, 500, 0, 0));
  const SampleInterval::Stats all = counter.GetAggregate();
  EXPECT_EQ(std::tuple(all.minimum, all.maximum, all.average), std::tuple(0, 1000, 375));
}

// Of 1 to 7 the last five average 5. The last two average 6.5, which reads as 6. No average comes
// from an empty window, nor for more samples than it holds.
TEST(MovingAverage, CoversTheLastSamples) {
  MovingAverage average(5);
  EXPECT_FALSE(average.GetAverage());
  for (int sample = 1; sample <= 7; ++sample) average.AddSample(sample);
  EXPECT_EQ(average.GetAverage(), 5);
  EXPECT_EQ(average.GetAverage(2), 6);
  EXPECT_FALSE(average.GetAverage(6));
}

}  // namespace
}  // namespace rtqos
