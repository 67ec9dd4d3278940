#include <gmock/gmock.h>

#include <optional>
#include <vector>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/subscription_list.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/rtcp/tmmbr_bounding_set.h"
#include "realtime/rtp/header_extensions.h"
#include "realtime/rtp/remote_estimator_proxy.h"
#include "realtime/rtp/rtp_packet_history.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using testing::ElementsAre;

// A history that stores `slots` packets for resending, its clock a millisecond past its start
// (packets of the first millisecond count as thrown out of the pacer).
struct StoringHistory {
  StoringHistory(int64_t start_ms, int64_t resend_timeout_ms, uint16_t slots) : clock(start_ms) {
    state.resend_timeout_ms = resend_timeout_ms;
    history.SetStorage(true, slots);
    clock.AdvanceMs(1);
  }
  explicit StoringHistory(int64_t resend_timeout_ms = 1000, uint16_t slots = 100)
      : StoringHistory(nexo::test::ManualClock::kStartMs, resend_timeout_ms, slots) {}

  void Put(uint16_t number, int64_t capture_time_ms) {
    RtpPacketToSend packet(nullptr, 4);
    packet.SetSequenceNumber(number);
    packet.capture_time_ms = capture_time_ms;
    history.PutRtpPacket(std::move(packet), Storage::kAllowRetransmission, /*sent=*/true);
  }
  // The capture times of the frames never acknowledged, each once.
  std::vector<int64_t> FramesNeverAcknowledged() {
    std::vector<int64_t> frames;
    for (const auto& frame : history.TakeFramesNeverAcknowledged()) {
      if (frames.empty() || frames.back() != frame.capture_time_ms) {
        frames.push_back(frame.capture_time_ms);
      }
    }
    return frames;
  }

  nexo::test::ManualClock clock;
  EngineSharedState state;
  RtpPacketHistory history{rtmedia::UnixRealTimeClock::Instance(), &state};
};

TEST(PictureId, LayoutFollowsTheProtocolMode) {
  PictureIdInfo info{.picid = 0x1234,
                     .has_tid = true,
                     .tid = 2,
                     .has_refpicid_delta = true,
                     .refpicid_delta = 1,
                     .has_real_sn = true,
                     .real_sn = 0x0102,
                     .non_stand_scc = true};
  std::array<uint8_t, 6> plain;
  PictureIdInfo read;
  PictureIdForFecH264::Write(plain, info, 0);
  EXPECT_THAT(plain, ElementsAre(0x12, 0x34, 0xe1, 0x84, 1, 2));
  EXPECT_FALSE(PictureIdForFecH264::Parse(plain, read, 4));
  EXPECT_TRUE(PictureIdForFecH264::Parse(plain, read, 0));
  EXPECT_EQ(read, info);

  info.has_packet_index = true;
  info.remaining_packets = 3;
  std::array<uint8_t, 8> extended;
  PictureIdForFecH264::Write(extended, info, 4);
  EXPECT_THAT(extended, ElementsAre(0x12, 0x34, 0xe1, 0x86, 1, 2, 0, 3));
  EXPECT_TRUE(PictureIdForFecH264::Parse(extended, read, 4));
  EXPECT_EQ(read, info);
}

// A NACK for a packet stored long ago tells the sender once; one for a packet stored before that
// moment does not tell it again. The marker must hold whole clock readings: past 2^31 ms (24.8
// days) and 2^32 ms of uptime the comparison must still come out the same.
TEST(RtpPacketHistory, TellsAStaleNackOnceWhateverTheUptime) {
  constexpr int64_t kDayMs = 24 * 3600 * 1000;
  for (const int64_t start_ms : {nexo::test::ManualClock::kStartMs, 30 * kDayMs, 60 * kDayMs}) {
    SCOPED_TRACE(start_ms);
    StoringHistory stored(start_ms, 10'000, 100);
    RtpPacketHistory& history = stored.history;
    for (uint16_t number : {1, 2}) {
      stored.Put(number, 0);
      stored.clock.AdvanceMs(10);
    }
    stored.clock.AdvanceMs(1000);
    EXPECT_TRUE(history.GetPacketAndSetSendTime(2, 1, /*retransmit=*/true, false));
    EXPECT_TRUE(history.TakeStaleNackFlag());
    EXPECT_FALSE(history.TakeStaleNackFlag());
    stored.clock.AdvanceMs(1000);
    EXPECT_TRUE(history.GetPacketAndSetSendTime(1, 1, /*retransmit=*/true, false));
    EXPECT_FALSE(history.TakeStaleNackFlag());
  }
}

// The receiver asks for a missing packet again and again until it gives it up: a packet too old to
// resend names its frame once, not once a NACK.
TEST(RtpPacketHistory, NamesTheFrameOfAPacketTooOldToResendOnce) {
  StoringHistory stored;
  RtpPacketHistory& history = stored.history;
  for (uint16_t number : {1, 2}) stored.Put(number, 90 * number);
  stored.clock.AdvanceMs(2000);
  for (int asked = 0; asked < 5; ++asked) {
    EXPECT_FALSE(history.GetPacketAndSetSendTime(1, 10, /*retransmit=*/true, false));
    EXPECT_FALSE(history.GetPacketAndSetSendTime(2, 10, /*retransmit=*/true, false));
    stored.clock.AdvanceMs(40);
  }
  const std::vector<RtpPacketHistory::LateFrame> late = history.TakeFramesTooLateToResend();
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].capture_time_ms, 90);
  EXPECT_EQ(late[1].capture_time_ms, 180);
}

// A resend handed out for a NACK that did not leave, refused by the rate of resends, was never
// sent: the next NACK has the packet at once, and with resends limited to two, refused ones use up
// none of them.
TEST(RtpPacketHistory, AResendThatDidNotLeaveCountsAsNotSent) {
  constexpr int64_t kWaitMs = 50;
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    StoringHistory stored;
    stored.state.limit_resends_enabled = limited;
    RtpPacketHistory& history = stored.history;
    stored.Put(1, 90);
    stored.clock.AdvanceMs(10);
    for (int refused = 0; refused < 3; ++refused) {
      ASSERT_TRUE(history.GetPacketAndSetSendTime(1, kWaitMs, /*retransmit=*/true, false));
      history.ForgetResend(1);
      stored.clock.AdvanceMs(10);
    }
    EXPECT_TRUE(history.GetPacketAndSetSendTime(1, kWaitMs, /*retransmit=*/true, false));
    // One that left holds the next back for the wait, as before.
    stored.clock.AdvanceMs(10);
    EXPECT_FALSE(history.GetPacketAndSetSendTime(1, kWaitMs, /*retransmit=*/true, false));
    stored.clock.AdvanceMs(kWaitMs);
    EXPECT_TRUE(history.GetPacketAndSetSendTime(1, kWaitMs, /*retransmit=*/true, false));
  }
}

// With resends limited to two, a NACK for a packet resent twice already is refused as asked for
// too often; once the packet is also past its age it never reaches the receiver, and its frame is
// named once, as when the age alone refuses it.
TEST(RtpPacketHistory, APacketAskedForTooOftenAndTooLateNamesItsFrame) {
  StoringHistory stored(/*resend_timeout_ms=*/1000, /*slots=*/100);
  stored.state.limit_resends_enabled = true;
  RtpPacketHistory& history = stored.history;
  stored.Put(1, 90);
  for (int resent = 0; resent < 2; ++resent) {
    stored.clock.AdvanceMs(100);
    ASSERT_TRUE(history.GetPacketAndSetSendTime(1, 50, /*retransmit=*/true, false));
  }
  stored.clock.AdvanceMs(100);
  EXPECT_FALSE(history.GetPacketAndSetSendTime(1, 50, /*retransmit=*/true, false));
  EXPECT_TRUE(history.TakeFramesTooLateToResend().empty());
  stored.clock.AdvanceMs(1000);
  for (int asked = 0; asked < 3; ++asked) {
    EXPECT_FALSE(history.GetPacketAndSetSendTime(1, 50, /*retransmit=*/true, false));
    stored.clock.AdvanceMs(100);
  }
  const std::vector<RtpPacketHistory::LateFrame> late = history.TakeFramesTooLateToResend();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].capture_time_ms, 90);
}

// The receiver asks for packets that the ring has stored over, as it does at a high rate: each
// names its frame once, however often asked, but not while a copy that left less than a resend's
// wait before may still be on its way, and a number never stored names nothing.
TEST(RtpPacketHistory, NamesTheFrameOfAPacketAskedForOnceItWasStoredOver) {
  StoringHistory stored(/*resend_timeout_ms=*/10'000, /*slots=*/6);
  RtpPacketHistory& history = stored.history;
  const auto put = [&](uint16_t number) { stored.Put(number, 100 + number / 2); };  // Two a frame.
  const auto asked_for = [&](uint16_t number) {
    EXPECT_FALSE(history.GetPacketAndSetSendTime(number, 50, /*retransmit=*/true, false));
  };
  for (uint16_t number = 0; number < 8; ++number) put(number);
  stored.clock.AdvanceMs(100);
  EXPECT_TRUE(history.GetPacketAndSetSendTime(6, 50, /*retransmit=*/true, false));
  for (uint16_t number = 8; number < 14; ++number) put(number);
  stored.clock.AdvanceMs(10);
  for (const uint16_t number : {1, 1, 0, 2, 6, 40'000}) asked_for(number);
  std::vector<int64_t> frames;
  for (const auto& frame : history.TakeFramesTooLateToResend()) {
    frames.push_back(frame.capture_time_ms);
  }
  EXPECT_EQ(frames, (std::vector<int64_t>{100, 101}));

  stored.clock.AdvanceMs(50);
  for (const uint16_t number : {6, 7, 3}) asked_for(number);
  frames.clear();
  for (const auto& frame : history.TakeFramesTooLateToResend()) {
    frames.push_back(frame.capture_time_ms);
  }
  EXPECT_EQ(frames, std::vector<int64_t>{103});
}

// A session that ends with packets the receiver never acknowledged: the frames of those past the
// newest acknowledged, by feedback or by a receiver report, whichever is newer, across the wrap of
// the sequence numbers. A receiver that acknowledged nothing lost nothing that can be known, a
// report of a number never sent is no acknowledgement, and each packet is named once.
TEST(RtpPacketHistory, NamesTheFramesSentAfterTheNewestAcknowledgedOnce) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrived;  // By feedback.
    std::optional<uint16_t> reported;
    std::vector<int64_t> frames;
  };
  // Six packets numbered from 65533, two a frame: frames 1, 2 and 3.
  const Case cases[] = {
      {"nothing acknowledged", {}, std::nullopt, {}},
      {"a report only", {}, 65534, {2, 3}},
      {"feedback only", {65533, 0}, std::nullopt, {3}},
      {"a report newer than the feedback", {65533}, 0, {3}},
      {"feedback newer than the report", {65535, 1}, 65534, {3}},
      {"a report past the newest sent", {}, 9, {}},
      {"all acknowledged", {2}, std::nullopt, {}},
  };
  for (const Case& acknowledged : cases) {
    SCOPED_TRACE(acknowledged.name);
    StoringHistory stored;
    for (int i = 0; i < 6; ++i) stored.Put(static_cast<uint16_t>(65533 + i), 1 + i / 2);
    std::vector<PacketArrivalRecord> records;
    for (const uint16_t number : acknowledged.arrived) records.push_back({number, 0});
    stored.history.OnPacketArrive(records);
    if (acknowledged.reported) {
      stored.history.OnReportedHighestSequenceNumber(*acknowledged.reported);
    }
    EXPECT_EQ(stored.FramesNeverAcknowledged(), acknowledged.frames);
    EXPECT_TRUE(stored.history.TakeFramesNeverAcknowledged().empty());
  }
}

// A silence longer than the ring holds: the frames of the packets stored over before anything
// acknowledged them are named too, and those that a later acknowledgement covers are not.
TEST(RtpPacketHistory, NamesTheFramesStoredOverUnacknowledged) {
  for (const uint16_t acknowledged : {1, 5}) {
    SCOPED_TRACE(acknowledged);
    StoringHistory stored(/*resend_timeout_ms=*/1500, /*slots=*/4);
    const auto put = [&](uint16_t number) {
      stored.Put(number, 100 + number / 2);
    };  // Two a frame.
    put(0);
    put(1);
    stored.history.OnPacketArrive(std::vector<PacketArrivalRecord>{{1, 0}});
    for (uint16_t number = 2; number < 12; ++number) put(number);
    if (acknowledged != 1) stored.history.OnReportedHighestSequenceNumber(acknowledged);

    if (acknowledged == 1) {
      EXPECT_EQ(stored.FramesNeverAcknowledged(), (std::vector<int64_t>{101, 102, 103, 104, 105}));
    } else {
      EXPECT_EQ(stored.FramesNeverAcknowledged(), (std::vector<int64_t>{103, 104, 105}));
    }
  }
}

TEST(TmmbrBoundingSet, KeepsTheRequestsThatAreTightestSomewhere) {
  using Set = std::vector<rtcp::TmmbItem>;
  const rtcp::TmmbItem a{1, 100'000, 40}, b{2, 120'000, 60}, c{3, 110'000, 80};
  EXPECT_EQ(FindTmmbrBoundingSet({b, {4, 0, 10}, a}), (Set{a, b}));
  EXPECT_EQ(FindTmmbrBoundingSet({a, {2, 200'000, 60}}), Set{a});
  EXPECT_EQ(FindTmmbrBoundingSet({{4, 100'001, 40}, a, {5, 100'000, 20}}), Set{a});
  EXPECT_EQ(FindTmmbrBoundingSet({a, b, c}), (Set{a, c}));
}

TEST(RemoteEstimatorProxy, ReportsArrivalsAtItsInterval) {
  nexo::test::ManualClock clock;
  std::vector<std::pair<int, int>> reports;  // The base and the number of statuses.
  RemoteEstimatorProxy proxy(rtmedia::UnixRealTimeClock::Instance(), [&](const auto& packet) {
    reports.emplace_back(packet.BaseSequenceNumber(), packet.status_count());
    return true;
  });
  const auto arrive_after = [&](int ms, uint16_t number) {
    clock.AdvanceMs(ms);
    proxy.OnIncomingPacket(clock.NowMs(), 0, {1, number});
  };
  arrive_after(0, 65'535);
  arrive_after(49, 1);
  arrive_after(1, 2);
  arrive_after(50, 0);  // Late.
  arrive_after(50, 3);
  arrive_after(50, 32'771);  // The furthest ahead that does not start afresh.
  EXPECT_THAT(reports, ElementsAre(std::pair(65'535, 4), std::pair(0, 3), std::pair(3, 1),
                                   std::pair(5, 32'767)));

  proxy.RetuneFeedbackInterval(100'000, 3);
  EXPECT_EQ(proxy.TimeToNextProcess(), 50);
  proxy.RetuneFeedbackInterval(100'000, 4);
  EXPECT_EQ(proxy.TimeToNextProcess(), 109);
}

TEST(SubscriptionList, FollowsSubscribersAndKeyFrameRequests) {
  nexo::test::ManualClock clock;
  SkeinSubscriptionList list;
  list.OnPublishUpdate({{{"a", true}, {"b", false}}});
  EXPECT_FALSE(list.IsPushedOrRecentlyStopped("a"));
  const std::string labels[] = {"a", "b"};
  EXPECT_TRUE(list.OnSubscriptionNotify(labels));
  EXPECT_FALSE(list.OnSubscriptionNotify(labels));
  EXPECT_TRUE(list.IsUnsubscribed("b"));

  EXPECT_TRUE(list.OnSubscriptionNotify({}));
  clock.AdvanceMs(499);
  EXPECT_TRUE(list.IsPushedOrRecentlyStopped("a"));
  clock.AdvanceMs(1);
  EXPECT_FALSE(list.IsPushedOrRecentlyStopped("a"));
  EXPECT_TRUE(list.StartPushByFir("a"));
  EXPECT_FALSE(list.StartPushByFir("a"));
  EXPECT_FALSE(list.IsUnsubscribed("a"));
  list.OnPublishUpdate({});
  EXPECT_TRUE(list.IsUnsubscribed("a"));
}

}  // namespace
}  // namespace rtqos
