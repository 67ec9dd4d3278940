/*
 * Checks the counters and rates kept for queues, frames and encoded packets, with expected values
 * worked out by hand. Where time matters a manual clock moves it, so the figures are exact.
 * Several getters named `Take` also reset what they return, so the order of the checks matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/encoder_statistics.h"
#include "core/frame_rate_meter.h"
#include "core/queue_fixtures.h"
#include "support/manual_clock.h"

namespace avcore {
namespace {

TEST(TaskQueueMonitor, ReportsBacklogAndThroughputAndRecoversFromMiscounts) {
  constexpr TrafficClass kVideo = TrafficClass::kVideo;
  TaskQueueMonitor monitor;
  for (int i = 0; i < 3; ++i) monitor.CountPosted(kVideo);
  monitor.CountRun(kVideo);
  monitor.CountOutput(kVideo);
  monitor.CountConsumed(kVideo, ConsumeState::kConsumed);
  monitor.CountConsumed(kVideo, ConsumeState::kDropped);
  EXPECT_EQ(monitor.PendingCount(kVideo), 1);
  EXPECT_EQ(monitor.TakeOutputDelta(kVideo), 1);
  EXPECT_EQ(monitor.TakeOutputDelta(kVideo), 0);

  monitor.AddCost(10);
  monitor.AddCost(20);
  // Out of range, like the negative cost after it, so both are left out: the average is (10 + 20)
  // / 2 = 15.
  monitor.AddCost(1'000'001);
  monitor.AddCost(-1);
  // One consumed but none posted would make the backlog negative. The counts start afresh instead,
  // those for video included, while the costs stay.
  monitor.CountConsumed(TrafficClass::kAudio, ConsumeState::kConsumed);  // Never posted.
  EXPECT_EQ(monitor.PendingCount(TrafficClass::kAudio), 0);
  EXPECT_EQ(monitor.PendingCount(kVideo), 0);
  EXPECT_EQ(monitor.TakeConsumedDelta(kVideo, ConsumeState::kConsumed), 0);
  EXPECT_EQ(monitor.TakeAverageCost(), 15);
  EXPECT_EQ(monitor.TakeAverageCost(), 0);
}

TEST(TaskQueueMonitor, NamesTheSlowestAndTheMostDelayedTask) {
  nexo::test::ManualClock clock;
  const auto queue = SerialTaskQueue::Create("timed", ThreadMode::kNoThread);
  queue->Post({"Slow", "a.cc:1"}, "slow", [&] {
    clock.AdvanceMs(2);
    // Posted at 2 ms but run only when the outer task ends at 7 ms: delayed by 5000 us. The costs
    // of 7000 and 1000 us average 4000.
    queue->Post({"Late", "b.cc:2"}, "late", [&] { clock.AdvanceMs(1); });
    clock.AdvanceMs(5);
  });
  EXPECT_THAT(queue->monitor().SlowestTask(), testing::FieldsAre(7000, "Slow@a.cc:1"));
  EXPECT_THAT(queue->monitor().MostDelayedTask(), testing::FieldsAre(5000, "Late@b.cc:2"));
  EXPECT_EQ(queue->monitor().TakeAverageCost(), 4000);
}

TEST(FrameRateMeter, DividesTheWindowsSpanIntoWholeMicroseconds) {
  const struct {
    std::vector<int64_t> stamps_us;
    float rate;
  } cases[] = {
      {{7}, 0},
      {{0, 1000, 4999}, 0},
      {{0, 33'333}, 30.0003f},
      {{0, 4000, 10'001}, 200},
      {{0, 500'000, 1'000'000}, 2},
      {{0, 900'000, 1'000'001}, 9.9999f},
      {{0, 40'000, 2'000'000}, 0},
  };
  // The rate is a million over the mean gap in whole microseconds: 0, 4000, 10,001 has two gaps,
  // 10,001 / 2 gives 5000, hence 200. Stamps older than the window fall out, so 0, 900,000,
  // 1,000,001 keeps one gap of 100,001.
  FrameRateMeter meter(1'000'000);
  for (const auto& c : cases) {
    // One meter serves every case, so the stamps of the last one must go first.
    meter.Reset();
    for (const int64_t stamp : c.stamps_us) meter.Add(stamp);
    EXPECT_FLOAT_EQ(meter.Rate(), c.rate) << c.stamps_us.back();
  }
}

TEST(ExternVideoPacketInfo, MeasuresPicturesOverPeriodsOfMoreThanASecond) {
  nexo::test::ManualClock clock;
  ExternVideoPacketInfo statistics(25, 1500);
  // Parameter sets are not pictures: neither these 9999 bytes nor the packet show up in any figure
  // below.
  statistics.AddPacket(9999, 1, 1, 0, FrameKind::kParameterSets);
  for (int i = 0; i < 40; ++i) {
    statistics.AddPacket(1000, 640, 360, 7'000'000 + i * 50'000, FrameKind::kVideo);
  }
  // Exactly one second does not yet close the period, so there is no rate.
  clock.AdvanceMs(1000);
  EXPECT_EQ(statistics.GetRealtimeInfo().measured_fps, 0);

  clock.AdvanceMs(1000);
  // Two seconds have passed: 40 pictures give 20 a second, and 40,000 bytes times 8 over 2 give
  // 160,000 bits. The duration spans 39 steps of 50,000 us, whatever the first stamp was.
  const EncoderRealtimeInfo info = statistics.GetRealtimeInfo();
  EXPECT_EQ(info.measured_fps, 20);
  EXPECT_EQ(info.measured_bitrate_bps, 160'000);
  EXPECT_EQ(info.duration_us, 1'950'000);

  // A further period without pictures brings the bitrate to 0; the total number of frames stays.
  clock.AdvanceMs(1001);
  EXPECT_EQ(statistics.GetRealtimeInfo().measured_bitrate_bps, 0);
  EXPECT_EQ(statistics.GetRealtimeInfo().frame_count, 40);
}

}  // namespace
}  // namespace avcore
