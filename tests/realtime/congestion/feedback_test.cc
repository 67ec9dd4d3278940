/*
 * Plays the network's part for the sending side: packets are registered and marked as sent, then
 * transport-wide feedback built by hand tells which of them arrived and when. Some tests go
 * straight to the feedback adapter and check how it matches feedback with what was sent; others
 * drive the whole controller, or the pacer with its control handler. They share a fixture that
 * holds the clock the tests move and collects the target rates reported to it. A packet has to be
 * registered and sent before feedback can name it as received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "realtime/common/scoped_switches.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using testing::ElementsAre;

// `received` has to run upwards from `base`: numbers skipped on the way are reported missing, and
// nothing is said of those after the last. Arrivals are 1 ms apart, so base 10 with {10, 12} puts
// packet 10 at 1,000 us and packet 12 at 2,000 us.
rtcp::TransportFeedback MakeFeedback(uint16_t base, std::vector<uint16_t> received,
                                     int64_t time_us = 0) {
  rtcp::TransportFeedback feedback;
  feedback.SetBaseFields(base, time_us);
  for (uint16_t number : received) EXPECT_TRUE(feedback.AddPacket(number, time_us += 1000));
  return feedback;
}

// The fixture is itself the observer, so a test passes `this` and reads the reported rates, in
// order, from targets_.
class CongestionTest : public testing::Test, public TargetRateObserver {
 protected:
  // Puts 100 bytes in flight on stream 7. The RTP number runs 500 ahead of the transport-wide one,
  // so a mix-up of the two shows; the cast wraps it, 65534 giving 498.
  void Send(uint16_t number) {
    adapter_.RegisterPacket(7, number, 100, {});
    adapter_.OnPacketSent({static_cast<uint16_t>(number + 500), 7, number, clock_.NowMs()});
  }
  void OnNetworkChanged(const NetworkEstimate& estimate) override {
    targets_.push_back(estimate.target_bitrate_bps);
  }

  nexo::test::ManualClock clock_;
  nexo::test::ScopedSwitches switches_;
  // adapter_ is initialized from this member, so it must stay declared before adapter_.
  const rtmedia::Clock* const time_ = rtmedia::UnixRealTimeClock::Instance();
  EngineSharedState state_;
  TransportFeedbackAdapterRtp adapter_{time_};
  std::vector<uint32_t> targets_;
};

// Feedback tells the streams which of their RTP packets arrived whether or not padding is fitted
// to what has arrived; only the padding's own fields follow the switch.
TEST_F(CongestionTest, FeedbackNamesTheRtpPacketsThatArrivedWhateverThePaddingMode) {
  for (const int opt_mode : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "enable_padding_opt_mode " << opt_mode);
    Gray().enable_padding_opt_mode = opt_mode;
    // The second pass sends 10 to 12 again, so the first pass's packets must be gone.
    adapter_.Reset();
    for (uint16_t number : {10, 11, 12}) Send(number);
    const auto batch = adapter_.ConvertFeedback(MakeFeedback(10, {10, 12})).value();
    const ReceivedPacketsByStream streams = GroupReceivedPacketsByStream(batch);
    ASSERT_TRUE(streams.contains(7));
    std::vector<uint16_t> arrived;
    for (const ReceivedPacketEntry& entry : streams.at(7)) {
      EXPECT_EQ(entry.ssrc, 7u);
      arrived.push_back(entry.rtp_sequence_number);
    }
    EXPECT_THAT(arrived, ElementsAre(510, 512));
    // The missing packet 11 is checked too: with the switch on, its padding number is 511.
    for (const PacketFeedbackResult& result : batch.results) {
      EXPECT_EQ(result.sent.padding_ssrc, opt_mode ? 7u : 0u);
      EXPECT_EQ(result.sent.padding_rtp_sequence_number,
                opt_mode ? result.sent.sequence_number + 500 : 0);
    }
  }
}

TEST_F(CongestionTest, MatchesFeedbackAcrossTheWrapAndKeepsLostPacketsForLater) {
  Gray().enable_padding_opt_mode = 1;
  for (uint16_t number : {65533, 65534, 0, 1, 2}) Send(number);
  // Counted on past the wrap, the feedback covers 65533 to 65537, and 0 stands as 65536. Number
  // 65535 was never sent and did not arrive, so it becomes the one unmatched entry, with an
  // infinite time. The results list losses before arrivals, not in plain number order.
  const auto batch = adapter_.ConvertFeedback(MakeFeedback(65533, {65534, 1})).value();
  std::vector<std::pair<int64_t, bool>> results;
  for (const auto& r : batch.results) results.emplace_back(r.sent.sequence_number, r.received());
  EXPECT_THAT(results, ElementsAre(std::pair(65533, false), std::pair(65536, false),
                                   std::pair(65534, true), std::pair(65537, true)));
  EXPECT_THAT(batch.unmatched_receive_times_us, ElementsAre(kPlusInfinity));
  // Five packets of 100 bytes were out before; afterwards only number 2 is, which lies beyond the
  // last number covered. Lost packets leave the count just as received ones do.
  EXPECT_EQ(batch.prior_in_flight, 500);
  EXPECT_EQ(batch.data_in_flight, 100);
  EXPECT_EQ(GroupReceivedPacketsByStream(batch).at(7).back().rtp_sequence_number, 501);

  // Packet 0 was reported lost above and is still found. Its bytes left the count then; taking
  // them off again would give 0 instead of packet 2's 100.
  const auto late = adapter_.ConvertFeedback(MakeFeedback(0, {0})).value();
  ASSERT_EQ(late.results.size(), 1u);
  EXPECT_TRUE(late.results[0].received());
  EXPECT_EQ(late.data_in_flight, 100);
}

// A push whose transport-wide numbers wrap tells each stream of every one of its packets that
// arrived: the one numbered 0xFFFF too, and those whose feedback comes a long run of packets
// later, on either side of the wrap.
TEST_F(CongestionTest, EveryArrivalAcrossTheWrapIsToldToItsStream) {
  struct Case {
    uint16_t first;
    int count;  // Sent before any feedback comes.
  };
  // The last numbers sent are 5, 263 and 1511, so each case crosses the wrap. In the third, the
  // newest packet is 2,047 ahead of the one the first feedback starts with.
  for (const Case& c : {Case{65'530, 12}, Case{64'000, 1'800}, Case{65'000, 2'048}}) {
    SCOPED_TRACE(testing::Message() << c.count << " packets from " << c.first);
    adapter_.Reset();
    std::vector<uint16_t> sent;
    for (int i = 0; i < c.count; ++i) {
      sent.push_back(static_cast<uint16_t>(c.first + i));
      Send(sent.back());
    }
    std::vector<uint16_t> told;
    for (size_t begin = 0; begin < sent.size(); begin += 100) {
      const std::vector<uint16_t> part(
          sent.begin() + static_cast<std::ptrdiff_t>(begin),
          sent.begin() + static_cast<std::ptrdiff_t>(std::min(begin + 100, sent.size())));
      const auto batch = adapter_.ConvertFeedback(MakeFeedback(part.front(), part)).value();
      EXPECT_THAT(batch.unmatched_receive_times_us, ElementsAre());
      ReceivedPacketsByStream streams = GroupReceivedPacketsByStream(batch);
      // Indexing yields an empty list if stream 7 is absent, so the gap shows when `told` is
      // compared with `sent`.
      for (const ReceivedPacketEntry& entry : streams[7]) {
        // Undoes the offset modulo 65536: packet 65530 had RTP number 494, and 494 - 500 cast to
        // 16 bits is 65530 again.
        EXPECT_EQ(static_cast<uint16_t>(entry.rtp_sequence_number - 500),
                  entry.transport_sequence_number);
        told.push_back(entry.transport_sequence_number);
      }
    }
    EXPECT_EQ(told, sent);
    EXPECT_EQ(adapter_.InFlightBytes(), 0);
  }
}

// A feedback that arrives twice, as a path that duplicates datagrams brings it, and one that tells
// a loss already told: each loss counts once, a packet reported lost can still be reported
// received, and once received it is not counted lost.
TEST_F(CongestionTest, ALossToldAgainCountsOnce) {
  for (uint16_t number = 0; number < 6; ++number) Send(number);
  // No batch and a batch without results both give an empty list, so the empty expectations below
  // accept either.
  const auto results_of = [&](const rtcp::TransportFeedback& feedback) {
    std::vector<std::pair<int64_t, bool>> results;
    const auto batch = adapter_.ConvertFeedback(feedback);
    if (!batch) return results;
    for (const auto& r : batch->results) results.emplace_back(r.sent.sequence_number, r.received());
    return results;
  };
  EXPECT_THAT(results_of(MakeFeedback(0, {0, 3})),
              ElementsAre(std::pair(1, false), std::pair(2, false), std::pair(0, true),
                          std::pair(3, true)));
  EXPECT_THAT(results_of(MakeFeedback(0, {0, 3})), ElementsAre());
  EXPECT_THAT(results_of(MakeFeedback(1, {1})), ElementsAre(std::pair(1, true)));
  // This covers 1 to 5, but 1 and 3 were already received and 2 already told as lost, which leaves
  // 4 as the new loss.
  EXPECT_THAT(results_of(MakeFeedback(1, {5})),
              ElementsAre(std::pair(4, false), std::pair(5, true)));
  EXPECT_THAT(results_of(MakeFeedback(1, {5})), ElementsAre());
  EXPECT_THAT(results_of(MakeFeedback(2, {2})), ElementsAre(std::pair(2, true)));
}

// A packet that others overtake on the way, as a path with jitter has it, is reported missing and
// then, in the next feedback, received: it was never lost, and the loss of the period counts none,
// whether or not that first feedback also arrives twice, and also where the packet overtaken was
// the first that feedback covered, so that the next one starts at the same number.
TEST_F(CongestionTest, APacketThatOthersOvertookIsNotCountedLost) {
  // An index here must stay below 9: feedback ends at the last number that arrived, so the tenth
  // packet of a round would not be reported missing at all.
  for (const int overtaken_index : {4, 0}) {
    for (const bool twice : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "packet " << overtaken_index << " of each ten overtaken, "
                   << (twice ? "each feedback arrives twice" : "each feedback arrives once"));
      SendSideCongestionController controller(time_, nullptr, 1'000'000, 50'000, 5'000'000,
                                              &state_);
      controller.RegisterNetworkObserver(this);
      uint16_t number = 0;
      uint8_t feedback_count = 0;
      for (int round = 0; round < 30; ++round) {
        const uint16_t first = number;
        std::vector<uint16_t> arrived;
        for (int i = 0; i < 10; ++i, ++number) {
          controller.AddPacket(7, number, 100, {});
          controller.OnSentPacket({.packet_id = number, .send_time_ms = clock_.NowMs()});
          clock_.AdvanceMs(5);
          if (i != overtaken_index) arrived.push_back(number);
        }
        const uint16_t overtaken = first + overtaken_index;
        rtcp::TransportFeedback feedback = MakeFeedback(first, arrived);
        feedback.SetFeedbackCount(feedback_count++);
        // Both copies carry the same feedback count, as a duplicated datagram does, while each new
        // feedback takes the next one.
        for (int copy = 0; copy < (twice ? 2 : 1); ++copy) controller.OnTransportFeedback(feedback);
        rtcp::TransportFeedback late = MakeFeedback(overtaken, {overtaken});
        late.SetFeedbackCount(feedback_count++);
        controller.OnTransportFeedback(late);
      }
      const TwccNetInfo loss = controller.GetTwccNetInfo();
      // Of the 300 packets sent, more than 100 must have been counted, or a loss of zero would
      // prove nothing.
      EXPECT_GT(loss.expected_packets, 100);
      EXPECT_EQ(loss.lost_packets, 0);
      EXPECT_EQ(loss.loss_percent, 0);
    }
  }
}

TEST_F(CongestionTest, FeedbackForNumbersNeverSentLeavesTheBytesInFlight) {
  Send(1);
  // Each number is less than half the 16-bit range ahead of the one before (29,999, 30,000 and
  // 29,536), so followed in turn they lead past a wrap to 89,536, although only packet 1 was sent.
  for (uint16_t number : {30'000, 60'000, 24'000}) {
    EXPECT_TRUE(adapter_.ConvertFeedback(MakeFeedback(number, {number}))->results.empty());
  }
  Send(2);
  EXPECT_EQ(adapter_.InFlightBytes(), 200);
  // Packets 1 and 2 are now more than 60 s old and no longer count, which leaves packet 3 alone.
  clock_.AdvanceMs(60'001);
  Send(3);
  EXPECT_EQ(adapter_.InFlightBytes(), 100);
}

TEST_F(CongestionTest, ArrivalTimesRunOnWhenTheReferenceTimeWraps) {
  Send(1);
  Send(2);
  // The reference time counts in ticks of 64 ms, and this is the last one before it returns to 0.
  // Both packets arrive 1 ms after their reference, so the times must differ by exactly one tick.
  const int64_t last_tick_us = rtcp::TransportFeedback::kTimeWrapPeriodUs - 64'000;
  const auto before = adapter_.ConvertFeedback(MakeFeedback(1, {1}, last_tick_us)).value();
  const auto after = adapter_.ConvertFeedback(MakeFeedback(2, {2}, 0)).value();
  EXPECT_EQ(after.results.at(0).receive_time_us - before.results.at(0).receive_time_us, 64'000);
}

TEST_F(CongestionTest, ABacklogCutsTheTargetUntilItHasGone) {
  PacedSender pacer(time_, nullptr, &state_);
  ControlHandler handler(this, &pacer, &state_);
  pacer.SetMaxBandwidthKbps(1000);
  const ControllerUpdate update{.target_rate = TargetRateReport{.target_rate_bps = 1'000'000}};
  handler.ApplyUpdate(update);
  // The same rate again is not reported again: targets_ holds the first 1,000,000 once.
  handler.ApplyUpdate(update);

  pacer.InsertPacket({.bytes = 125'000}, {.frame_type = FrameType::kVideoDelta});  // One second.
  const auto sample = [&] {
    clock_.AdvanceMs(101);
    handler.Process(true);
  };
  // Each level is nine tenths of the last plus a tenth of the 1,000 ms queued: 171 + 100 = 271.
  // The three levels bring the target to 900,000, 700,000 and 500,000.
  for (int i = 0; i < 3; ++i) sample();  // Smoothed: 100, 190, 271 ms.
  EXPECT_EQ(state_.pacer_len_ms, 1000);
  EXPECT_EQ(state_.pacer_queue_level_ms, 271);

  pacer.CleanPacedAllVideoBuffer();
  pacer.Process();
  // The emptied pacer gives the full rate back at once, though the running mean alone would still
  // be near 244 ms. After that the network flag alone cuts it to 900,000.
  sample();
  state_.is_network_ok = false;
  sample();
  EXPECT_THAT(targets_, ElementsAre(1'000'000, 900'000, 700'000, 500'000, 1'000'000, 900'000));
}

TEST_F(CongestionTest, TakesTheFirstFeedbackIgnoresItsRepeatAndForgetsAnObserver) {
  SendSideCongestionController controller(time_, nullptr, 1'000'000, 50'000, 5'000'000, &state_);
  controller.AddPacket(7, 0, 100, {});
  controller.OnSentPacket({.packet_id = 0, .send_time_ms = clock_.NowMs()});
  controller.OnTransportFeedback(MakeFeedback(0, {0}));
  // Both feedbacks have the same count, since MakeFeedback sets none. The repeat must leave the
  // record of the first in place.
  controller.OnTransportFeedback(MakeFeedback(0, {0}));
  EXPECT_EQ(controller.GetLastFeedbackRecords().at(0).payload_size, 100u);

  controller.RegisterNetworkObserver(this);
  // The single target belongs to the time of registration; 200 ms and a Process call later, no
  // second one has come.
  controller.DeRegisterNetworkObserver();
  clock_.AdvanceMs(200);
  controller.Process();
  EXPECT_THAT(targets_, ElementsAre(800'000));

  controller.OnEstimatedBitrate(5);
  // The estimate still holds at exactly 60,000 ms and reads as 0 one millisecond later.
  clock_.AdvanceMs(60'000);
  EXPECT_EQ(controller.GetRembBitrate(), 5u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(controller.GetRembBitrate(), 0u);
}

}  // namespace
}  // namespace rtqos
