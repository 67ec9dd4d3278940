/*
 * Drives the BBR controller with feedback made by hand, first as single calls, then through
 * JitteredPath, which plays sender, path and receiver under a manual clock. The controller must
 * hear of each packet through OnPacketSent before a feedback names it, and a receive time of
 * kPlusInfinity marks a packet as lost. The later tests take the controller's parts one at a time:
 * the sampler, the RTT extension, the drain and loss trackers and the RTT statistics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "realtime/common/scoped_switches.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"
#include "support/manual_clock.h"

namespace rtqos::bbr {
namespace {

// A feedback without packets gives no target; the first tick does. The pacing window is 25 ms, and
// 992,400 bit/s over that time is 3101.25 bytes, cut to 3101.
TEST(Bbr, StartsFromTheInitialWindow) {
  EngineSharedState state;
  BbrNetworkController controller({{}, &state});
  EXPECT_FALSE(controller.OnFeedback({}).target_rate);

  const ControllerUpdate update = controller.OnProcessTick({0});
  EXPECT_EQ(update.target_rate->target_rate_bps, 800'000);
  EXPECT_EQ(update.congestion_window, 4300);
  EXPECT_EQ(update.pacing->time_window, 25'000);
  EXPECT_EQ(update.pacing->data_window, 3101);  // 992,400 bit/s.
  EXPECT_EQ(update.pacing->pad_window, update.pacing->data_window);
  EXPECT_EQ(controller.GetPredictedFeedbackBandwidth(), 50'000);
}

TEST(Bbr, PacingStaysSoundUnderNearlyTotalLoss) {
  nexo::test::ManualClock clock;
  nexo::test::ScopedSwitches switches;
  EngineSharedState state;
  BbrNetworkController controller({{.max_rate_bps = kPlusInfinity}, &state});
  int64_t number = 0;
  ControllerUpdate update;
  for (int round = 0; round < 400; ++round) {
    FeedbackBatch batch;
    for (int i = 0; i < 20; ++i) {
      const SentPacketInfo sent{.send_time_us = clock.NowUs(),
                                .size = 1000,
                                .sequence_number = ++number,
                                .data_in_flight = 1000};
      controller.OnPacketSent(sent);
      clock.AdvanceMs(5);
      // Rounds 0 to 20 arrive whole, which gives the controller a bandwidth to start from. After
      // that only the last of each 20 packets arrives, a loss of 95%. The clock has already moved
      // on, so a packet arrives 5 ms after it was sent.
      batch.results.push_back({sent, round > 20 && i < 19 ? kPlusInfinity : clock.NowUs()});
    }
    batch.feedback_time_us = clock.NowUs();
    update = controller.OnFeedback(batch);
  }
  EXPECT_EQ(controller.GetLossPercent(), 95);
  // A negative compensation would leave both at their floors.
  EXPECT_GT(update.congestion_window, 10'000);
  EXPECT_GT(update.pacing->pacing_rate_bps(), kMinRateBps);
}

// Twenty pictures a second of `packets` packets of 1000 bytes, over a path that holds every packet
// 10 ms and up to `jitter_ms` more, so that packets overtake each other. Every 50 ms the receiver
// reports what has arrived, in order of arrival, and as lost what others overtook; it reports those
// again, each in a feedback of its own, once they arrive. The owner allows 1.5 Mbit/s.
class JitteredPath {
 public:
  JitteredPath(int64_t jitter_ms, int packets) : jitter_us_(jitter_ms * 1000), packets_(packets) {}

  // Eight packets a picture make 1.28 Mbit/s, below the allowance of 1.5 Mbit/s; 24 make 3.84
  // Mbit/s, above it.
  int64_t SendingBps() const { return packets_ * 1000 * 8 * 20; }

  // The target of every feedback, with the milliseconds since the start.
  std::vector<std::pair<int, int64_t>> Run(int seconds) {
    std::vector<std::pair<int, int64_t>> targets;
    for (int ms = 0; ms < seconds * 1000; ++ms, clock_.AdvanceMs(1)) {
      if (ms % 50 == 0) SendPicture();
      // Feedback comes 25 ms after a picture. Without jitter the whole picture has arrived by
      // then; with 20 ms of jitter a packet may take 30 ms, so some are still under way.
      if (ms % 50 != 25) continue;
      for (const FeedbackBatch& batch : Feedback()) {
        const ControllerUpdate update = controller_.OnFeedback(batch);
        if (update.target_rate) targets.emplace_back(ms, update.target_rate->target_rate_bps);
      }
    }
    return targets;
  }

 private:
  struct Packet {
    SentPacketInfo sent;
    int64_t arrival_us;
    // Set only when the packet is reported as received. One reported as lost keeps false, which is
    // how Feedback() finds it again when it arrives late.
    bool reported = false;
  };

  void SendPicture() {
    for (int i = 0; i < packets_; ++i) {
      // A fixed seed and unsigned wrapping give the same delays on every run. The shift drops the
      // low bits, which repeat soonest in such a generator, and the + 1 in the divisor below keeps
      // it above zero when there is no jitter.
      random_ = random_ * 1'103'515'245 + 12'345;
      // The sequence number is also the packet's index in sent_, which Feedback() relies on to
      // look packets up.
      const SentPacketInfo sent{.send_time_us = clock_.NowUs(),
                                .size = 1000,
                                .sequence_number = std::ssize(sent_),
                                .data_in_flight = InFlight() + 1000};
      controller_.OnPacketSent(sent);
      sent_.push_back({sent, sent.send_time_us + 10'000 + (random_ >> 8) % (jitter_us_ + 1)});
    }
  }

  std::vector<FeedbackBatch> Feedback() {
    const int64_t now = clock_.NowUs();
    std::vector<FeedbackBatch> batches;
    const auto add = [&](FeedbackBatch batch) {
      batch.feedback_time_us = now;
      batch.feedback_count = count_++;
      // The sort puts lost packets last, as their time is infinite, and the partition then moves
      // them to the front. Both are stable, so lost packets stay in order of sending and the
      // others in order of arrival.
      std::ranges::stable_sort(batch.results, {}, &PacketFeedbackResult::receive_time_us);
      std::ranges::stable_partition(batch.results, [](auto& r) { return !r.received(); });
      batches.push_back(std::move(batch));
    };
    // Late packets first: those already passed over as lost that have arrived since. The list is
    // in order of sending, so the search ends at the first packet no feedback has covered yet.
    for (Packet& packet : sent_) {
      if (packet.sent.sequence_number >= next_unreported_) break;
      if (packet.reported || packet.arrival_us > now) continue;
      packet.reported = true;
      add({.prior_in_flight = InFlight(),
           .results = {{packet.sent, packet.arrival_us}},
           .received_after_loss = 1});
    }

    int64_t highest = -1;
    for (const Packet& packet : sent_) {
      if (packet.sent.sequence_number >= next_unreported_ && packet.arrival_us <= now) {
        highest = packet.sent.sequence_number;
      }
    }
    if (highest < 0) return batches;
    FeedbackBatch batch{.prior_in_flight = InFlight()};
    // If 8 and 10 have arrived and 9 has not, 9 is reported as lost and the next feedback starts
    // at 11. Packets above the highest arrival are left for later, since nothing has overtaken
    // them.
    for (; next_unreported_ <= highest; ++next_unreported_) {
      Packet& packet = sent_[next_unreported_];
      packet.reported = packet.arrival_us <= now;
      batch.results.push_back({packet.sent, packet.reported ? packet.arrival_us : kPlusInfinity});
    }
    // Taken after next_unreported_ has moved, while prior_in_flight was taken before; the
    // difference is what this feedback covers.
    batch.data_in_flight = InFlight();
    add(std::move(batch));
    return batches;
  }

  // Counts packets that no feedback has covered. One reported as lost is no longer in flight, even
  // if it arrives later.
  int64_t InFlight() const { return (std::ssize(sent_) - next_unreported_) * 1000; }

  // The clock, the switches and the state stand before the controller, so they are in place when
  // it is built and outlive it.
  nexo::test::ManualClock clock_;
  nexo::test::ScopedSwitches switches_;
  EngineSharedState state_;
  BbrNetworkController controller_{{{.max_rate_bps = 1'500'000}, &state_}};
  const int64_t jitter_us_;
  const int packets_;
  uint32_t random_ = 1;
  std::vector<Packet> sent_;
  int64_t next_unreported_ = 0;
  uint8_t count_ = 0;
};

// The first three seconds are left out as start-up. After them the lowest target must be at least
// 960 kbit/s, three quarters of the 1.28 Mbit/s sent.
TEST(Bbr, JitterAloneDoesNotLowerTheTarget) {
  for (const int64_t jitter_ms : {0, 20}) {
    SCOPED_TRACE(testing::Message() << jitter_ms << " ms of jitter");
    JitteredPath path(jitter_ms, 8);
    int64_t least = kPlusInfinity;
    for (const auto& [ms, target] : path.Run(20)) {
      if (ms > 3000) least = std::min(least, target);
    }
    EXPECT_GE(least, path.SendingBps() * 3 / 4);
  }
}

// The path carries more than the owner allows from the first feedback on, as loopback does, so that
// the estimate stands at the allowance and probing begins within the first second.
TEST(Bbr, ProbingFromTheFirstSecondKeepsTheTargetAtTheAllowance) {
  for (const int64_t jitter_ms : {0, 20}) {
    SCOPED_TRACE(testing::Message() << jitter_ms << " ms of jitter");
    JitteredPath path(jitter_ms, 24);
    const auto targets = path.Run(3);
    for (const auto& [ms, target] : targets) {
      if (ms < 500) continue;
      SCOPED_TRACE(testing::Message() << "at " << ms << " ms");
      ASSERT_GE(target, 1'500'000);
      ASSERT_LE(target, 1'665'400);  // The allowance and the audio's 165.4 kbit/s beside it.
    }
  }
}

TEST(BandwidthSampler, MeasuresTheSlowerOfSendingAndArriving) {
  BandwidthSampler sampler;
  AckRateSample sample;
  // Packets leave every 10 ms and arrive every 20 ms, with two in flight.
  sampler.NotePacketSent(0, 0, 1000, 1000);
  for (int64_t n = 1; n < 10; ++n) {
    sampler.NotePacketSent(n * 10'000, n, 1000, 2000);
    // Packet n - 1 left at (n - 1) * 10 ms and is acknowledged at n * 10 + 5 ms, hence the RTT of
    // 15 ms. A thousand bytes every 10 ms are 800 kbit/s sent, every 20 ms 400 kbit/s arriving,
    // and the slower is the bandwidth. The first acknowledgement has no earlier one to measure
    // from.
    sample = sampler.NotePacketAcked({n * 10'000 + 5000, n - 1, n * 20'000, n * 20'000, true});
    if (n == 1) {
      EXPECT_EQ(sample.bandwidth, 0);
    }
  }
  EXPECT_EQ(sample.group_send_rate, 800'000);
  EXPECT_EQ(sample.bandwidth, 400'000);
  EXPECT_EQ(sample.rtt, 15'000);

  // A packet marked as lost can still be acknowledged and give an RTT, but only once: the second
  // acknowledgement finds nothing.
  sampler.NotePacketLost(9);
  EXPECT_GT(sampler.NotePacketAcked({200'000, 9, 200'000, 200'000, true}).rtt, 0);
  EXPECT_EQ(sampler.NotePacketAcked({200'000, 9, 200'000, 200'000, true}).rtt, 0);
}

// The step from 20 to 120 ms adds nothing, and 270 ms gives 50. From there the value follows the
// delay, up 150 and down 80, until the leap to 3000 ms, which adds only 800. With the parameter at
// 3 the same delay gives 200 ms.
TEST(FastRttExtension, AddsUpJumpsAndTakesOffWhatIsMadeUp) {
  nexo::test::ScopedSwitches switches;
  FastRttExtension extension;
  const struct {
    int64_t delay_ms, expected_ms;
  } steps[] = {{20, 0}, {120, 0}, {270, 50}, {420, 200}, {340, 120}, {3000, 920}};
  for (const auto& step : steps) {
    extension.OnPacket(1, 0, MsToUs(step.delay_ms), true);
    EXPECT_EQ(extension.value_us(), MsToUs(step.expected_ms));
  }
  Gray().fast_rtt_ext_param = 3;
  extension.OnPacket(2, 0, 3'000'000, true);
  EXPECT_EQ(extension.value_us(), 200'000);
}

TEST(DrainMeasurement, ReorderingDoesNotMakeTheLossNegative) {
  DrainMeasurement drain;
  drain.OnAck({15, 0, 1, 0}, 0);
  drain.Restart(20, 10);
  drain.WantLoss();
  for (int64_t number : {11, 20}) drain.OnAck({number, 0, 1, 0}, 0);
  EXPECT_EQ(drain.LossPercent(), 0u);
}

// Count 0 follows 255, so the losses 1 to 3 and 4 to 5 join into a run of five. The same feedback
// given again must not lengthen it.
TEST(ContinualLossTracker, JoinsRunsAcrossTheWrapOfTheFeedbackCount) {
  ContinualLossTracker tracker;
  const auto report_lost = [&](uint8_t count, int64_t first, int64_t last) {
    FeedbackBatch batch{.feedback_count = count};
    for (int64_t n = first; n <= last; ++n) batch.results.push_back({{.sequence_number = n}});
    tracker.Update(batch);
    return tracker.max_run_x100() / 100;
  };
  EXPECT_EQ(report_lost(255, 1, 3), 3);
  EXPECT_EQ(report_lost(0, 4, 5), 5);
  EXPECT_EQ(report_lost(0, 4, 5), 5);
}

// Zero and infinity are skipped. The first sample sets the mean to 800 and the deviation to half
// of it, 400. The second gives 7/8 * 800 + 1/8 * 1600 = 900 and 3/4 * 400 + 1/4 * 800 = 500,
// measured from the mean before the update.
TEST(RttStats, SmoothsAndIgnoresImpossibleSamples) {
  RttStats stats;
  for (int64_t us : {int64_t{800}, int64_t{0}, kPlusInfinity, int64_t{1600}})
    stats.UpdateRtt(us, 0);
  EXPECT_EQ(stats.min_rtt(), 800);
  EXPECT_EQ(stats.smoothed_rtt(), 900);
  EXPECT_EQ(stats.mean_deviation(), 500);
}

}  // namespace
}  // namespace rtqos::bbr
