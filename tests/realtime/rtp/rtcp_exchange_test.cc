#include <malloc.h>

#include <random>

#include "base/string_format.h"
#include "realtime/rtcp/rtcp_receiver.h"
#include "realtime/rtcp/rtcp_sender.h"
#include "realtime/rtp/module_fixture.h"

namespace rtqos {
namespace {

using testing::_;
using testing::AnyNumber;
using testing::ElementsAre;
using testing::SizeIs;
using Flag = RtcpPacketTypeFlag;

class RtcpExchange : public ModuleTest {
 protected:
  // The packet types in the last datagram.
  std::vector<int> LastTypes() const {
    std::vector<int> types;
    const Bytes& bytes = rtcp_.at(rtcp_.size() - 1);
    for (size_t i = 0; i < bytes.size(); i += 4 + 4 * (bytes[i + 2] << 8 | bytes[i + 3])) {
      types.push_back(bytes[i + 1]);
    }
    return types;
  }
  Bytes LastBytes(size_t count) const { return {rtcp_.back().end() - count, rtcp_.back().end()}; }
  void StartWithAFrame() {
    Start();
    module_->SetRemoteSsrc(1);
    SendVideo(AnnexB({0x41}, 10));
  }
};

TEST_F(RtcpExchange, SenderReportsLeaveWithAudioAndNoProcessThread) {
  Start(/*audio=*/true);
  EXPECT_EQ(module_->SendRtcp(Flag::kReport), 0);
  EXPECT_EQ(module_->SendRtcp(Flag::kPli), -1);
  SendAudio({1, 2, 3});
  clock_.AdvanceMs(2498);
  SendAudio({1, 2, 3});
  EXPECT_THAT(rtcp_, SizeIs(0));
  clock_.AdvanceMs(1);
  SendAudio({1, 2, 3});
  EXPECT_THAT(LastTypes(), ElementsAre(200, 202, 206));

  clock_.AdvanceMs(10);
  Receive("85cd0002 1 abc");
  // The RTP time has moved on by 10 ms at 48 kHz; three packets held nine bytes.
  EXPECT_EQ(LastBytes(24), Words("3c0 3 9 81ca0002 abc 01016100"));
}

// A receiver lines the stream up with the wall clock through each SR: any packet's timestamp,
// less the SR's, must be the media clock's ticks between the packet's leaving and the SR's NTP
// time. Callers hand in capture times on their own clock, and the stream has a random start
// timestamp that its packets do not carry; neither may leak into the report.
TEST_F(RtcpExchange, SenderReportTimePairsWithThePacketsTimestamps) {
  const struct {
    bool audio;
    uint32_t ticks_per_ms;
    int64_t frame_ms;
    int frames;  // Enough for reports to leave on their own, from the send path.
  } cases[] = {{false, 90, 40, 40}, {true, 48, 20, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio ? "audio" : "video");
    rtp_.clear();
    rtcp_.clear();
    if (module_) router_.DetachRtpModule(module_.get());
    Start(c.audio);
    module_->SetStartTimestamp(0x5eed1234);

    // Near the 32-bit wrap, so that the pairing must be worked out in wrapping arithmetic.
    uint32_t timestamp = 0xffff0000;
    struct Captured {
      uint32_t timestamp;
      int64_t ntp_ms;
    };
    std::vector<Captured> captured;
    const auto* clock = rtmedia::UnixRealTimeClock::Instance();
    const int64_t start_ntp_ms = clock->NowNtpMs();
    for (int i = 0; i < c.frames; ++i) {
      // Frames reach the module a varying while after their capture, as from an encoder.
      const int64_t capture_ntp_ms = start_ntp_ms + i * c.frame_ms;
      clock_.AdvanceMs(capture_ntp_ms + i * 7 % (c.frame_ms - 1) - clock->NowNtpMs());
      // Video passes its 90 kHz timestamp as the capture time; audio a stream time from 0.
      const int64_t capture = c.audio ? i * c.frame_ms : timestamp;
      const Bytes frame = c.audio ? Bytes{1, 2, 3} : AnnexB({0x41}, 10);
      const VideoSendHeader header;
      ASSERT_TRUE(module_->SendOutgoingData(
          c.audio ? FrameType::kAudioSpeech : FrameType::kVideoDelta, c.audio ? kAac : kH264,
          timestamp, capture, frame, c.audio ? std::vector<FragmentationInfo>{} : Fragments(frame),
          c.audio ? nullptr : &header, nullptr, capture_ntp_ms));
      captured.push_back({timestamp, capture_ntp_ms});
      timestamp += c.ticks_per_ms * c.frame_ms;
    }
    ASSERT_THAT(rtcp_, testing::Not(testing::IsEmpty()));
    clock_.AdvanceMs(777);
    ASSERT_EQ(module_->SendRtcp(Flag::kSr), 0);

    for (const Bytes& compound : rtcp_) {
      rtc::ByteReader in(compound);
      ASSERT_EQ(in.ReadU32() >> 16 & 0xff, 200u);
      in.Skip(4);
      const uint64_t ntp = static_cast<uint64_t>(in.ReadU32()) << 32 | in.ReadU32();
      const uint32_t sr_rtp = in.ReadU32();
      const int64_t sr_ntp_ms = (ntp >> 32) * 1000 + ((ntp & 0xffffffff) * 1000 >> 32);
      // Within 2 ms of every frame's own pairing of the two clocks.
      for (const Captured& frame : captured) {
        EXPECT_NEAR(static_cast<int32_t>(sr_rtp - frame.timestamp),
                    static_cast<double>(c.ticks_per_ms * (sr_ntp_ms - frame.ntp_ms)),
                    2 * c.ticks_per_ms);
      }
    }
    // The packets themselves carry exactly the timestamps they were given.
    ASSERT_FALSE(rtp_.empty());
    rtc::ByteReader last(rtp_.back().bytes);
    last.Skip(4);
    EXPECT_EQ(last.ReadU32(), captured.back().timestamp);
  }
}

TEST_F(RtcpExchange, CompoundIsOrderedAndEndsWithBye) {
  StartWithAFrame();
  module_->SetRembEnabled(true);
  module_->SetRembData(1'000'000, std::array{1u});
  module_->SetAppData(3, 0x6e616d65, Words("7"));
  BitrateAllocation allocation;
  allocation.SetBitrate(1, 2, 1'000'000);
  module_->SetTargetBitrateReport(allocation);
  module_->SetSendingStatus(false);
  EXPECT_THAT(LastTypes(), ElementsAre(201, 202, 204, 206, 207, 203));
  EXPECT_EQ(LastBytes(64), Words("83cc0003 abc 6e616d65 7  8fce0005 abc 0 52454d42 010bd090 1"
                                 " 80cf0003 abc 2a000001 120003e8  81cb0001 abc"));
  module_->SendRtcp(Flag::kReport);
  EXPECT_THAT(LastTypes(), ElementsAre(201, 202, 206));

  module_->SetRtcpMode(RtcpMode::kReducedSize);
  module_->SetRembEnabled(false);
  module_->SetKeyFrameRequestMethod(RtpRtcp::KeyFrameRequestMethod::kFir);
  module_->RequestKeyFrame();
  EXPECT_EQ(rtcp_.back(), Words("84ce0004 abc 1 1 01000000"));
}

TEST_F(RtcpExchange, DatagramsNeverExceed1500Bytes) {
  StartWithAFrame();
  module_->SetMaxRtpPacketSize(9000);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(20 * i);
  EXPECT_EQ(module_->SendNackList(ids), 0);
  EXPECT_THAT(rtcp_, ElementsAre(SizeIs(1500), SizeIs(964)));
}

TEST_F(RtcpExchange, NacksAreRepeatedOnALossyUplink) {
  StartWithAFrame();
  state_.hwl_nack_sn = true;
  for (const auto [loss, bandwidth, datagrams] : {std::array{15, 900'000, 1},
                                                  {16, 900'000, 2},
                                                  {30, 300'000, 3},
                                                  {56, 199'999, 1},
                                                  {56, 439'999, 5},
                                                  {99, 900'000, 6}}) {
    state_.twcc_loss_rate = loss;
    state_.up_bwe = bandwidth;
    rtcp_.clear();
    module_->SendNACK(std::array<uint16_t, 4>{65'534, 65'535, 0, 1});
    EXPECT_THAT(rtcp_, SizeIs(datagrams)) << loss << " % at " << bandwidth;
  }
  EXPECT_EQ(module_->GetNackLossStats(false, 1)->burst_packets, 4);
}

TEST_F(RtcpExchange, KeyFrameAndRecoveryRequestsReachTheEncoder) {
  StartWithAFrame();
  const testing::InSequence in_order;
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, false)).Times(2);
  Receive("81ce0002 1 abd");
  Receive("81ce0002 1 abc  84ce0004 1 0 abc 01000000");
  Receive("84ce0004 1 0 abc 02000000");  // Too soon.
  clock_.AdvanceMs(17);
  Receive("84ce0004 1 0 abc 01000000");  // The same request.
  Receive("84ce0004 1 0 abc 02000000");

  EXPECT_CALL(control_, OnReceivedVBCM(kSsrc, 2));
  Receive("87ce0005 1 abc 0 00050001 01000000");
  Receive("87ce0005 1 abc 0 00060001 00000000");
  EXPECT_CALL(control_, OnReceivedRPSI(kSsrc, 0x70000, false));
  Receive("83ce0004 1 abc 00600000 00070000");

  ltr_recovery_enabled = true;
  Gray().enable_period_ltr_for_large_lossrate = 1;
  state_.twcc_loss_rate = 30;
  state_.twcc_rtt = 400;
  Receive("80c90001 1");
  EXPECT_CALL(control_, OnReceivedRPSI(kSsrc, 0x800000070001, true));
  state_.twcc_rtt = 401;
  Receive("80c90001 1");
}

TEST_F(RtcpExchange, TmmbrLimitIsAppliedAnnouncedAndForgotten) {
  StartWithAFrame();
  const testing::InSequence in_order;
  EXPECT_CALL(control_, OnEstimatedBitrate(100'000));
  Receive("83cd0004 1 0 abc 030d4028");
  module_->SendRtcp(Flag::kReport);
  EXPECT_EQ(LastBytes(20), Words("84cd0004 abc 1 1 030d4028"));
  clock_.AdvanceMs(25'001);
  EXPECT_CALL(control_, OnEstimatedBitrate(1'000'000));
  Receive("83cd0004 2 0 abc 0fd09028");
}

TEST_F(RtcpExchange, OnlyABadFirstHeaderRefusesTheCompound) {
  StartWithAFrame();
  EXPECT_EQ(Receive(""), -1);
  EXPECT_EQ(Receive("41ce0002 1 abc"), -1);
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, false));
  EXPECT_EQ(Receive("80cc0001 1  81ce0001 1  81ce0002 1 abc  81ce0009"), 0);
}

// One of each kind that the receiver reads, from the SSRC that %x gives.
constexpr const char* kEveryKind[] = {"81c8000c %x 2 3 4 5 6 abc 08000009 a b c d",
                                      "81c90007 %x abc 9 a b c d",
                                      "81ca0003 %x 01026162 0",
                                      "81cb0003 %x 04616263 64000000",
                                      "80cf000a %x 04000002 2 3 05000003 abc 5 6 2a000001 120003e8",
                                      "81cd0003 1 abc %x",
                                      "83cd0004 1 %x abc 0fd09028",
                                      "84cd0004 %x 0 abc 0fd09028",
                                      "85cd0002 %x abc",
                                      "8fcd0006 %x abc 000a0003 00000107 d20004ff ff000000",
                                      "83ce0004 %x abc 00608000 00020001",
                                      "84ce0004 %x 0 abc 07000000",
                                      "87ce0005 %x abc 0 01050001 01000000",
                                      "8fce0005 %x 0 52454d42 010bd090 2",
                                      "90ce0004 %x abc 02040009 02000105"};

TEST_F(RtcpExchange, HostileRtcpNeitherCrashesNorGrows) {
  StartWithAFrame();
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(_, _)).Times(AnyNumber());
  EXPECT_CALL(control_, OnReceivedRPSI(_, _, _)).Times(AnyNumber());
  EXPECT_CALL(control_, OnReceivedVBCM(_, _)).Times(AnyNumber());
  EXPECT_CALL(control_, OnEstimatedBitrate(_)).Times(AnyNumber());

  std::mt19937 random(3);
  const auto flood = [&] {
    for (int i = 0; i < 30'000; ++i) {
      // Each names a new SSRC every time.
      Bytes bytes =
          Words(rtc::StringPrintf(kEveryKind[i % std::size(kEveryKind)], unsigned(random())));
      for (int n = random() % 3; n > 0; --n) bytes[random() % bytes.size()] ^= 1 << random() % 8;
      if (random() % 8 == 0) bytes.resize(random() % bytes.size());
      module_->IncomingRtcpPacket(Bytes(bytes));
      clock_.AdvanceUs(100);
      module_->Process();
      rtp_.clear();
      rtcp_.clear();
    }
    return mallinfo2().uordblks;
  };
  const size_t heap_when_full = flood();
  EXPECT_LT(flood(), heap_when_full + 40'000);
  EXPECT_THAT(module_->RemoteReportBlocks(), SizeIs(RTCPReceiver::kMaxTrackedSsrcs));
}

// Every observer is optional: without them, each kind is still read and what the module does
// itself (answering NACKs, limiting to TMMBR) still happens.
TEST_F(RtcpExchange, EveryKindIsReadWithoutObservers) {
  config_.intra_frame_observer = nullptr;
  config_.bandwidth_observer = nullptr;
  ltr_recovery_enabled = true;
  StartWithAFrame();
  module_->SetTmmbrEnabled(true);
  const uint16_t sent = rtp_.at(0).options.sequence_number;
  for (const char* packet : kEveryKind) {
    SCOPED_TRACE(packet);
    EXPECT_EQ(Receive(rtc::StringPrintf(packet, 1u)), 0);
  }
  rtp_.clear();
  clock_.AdvanceMs(1000);
  Receive(rtc::StringPrintf("81cd0003 1 abc %x", unsigned(sent) << 16));
  ASSERT_THAT(rtp_, SizeIs(1));
  EXPECT_EQ(rtp_[0].options.sequence_number, sent);
}

// Where a packet of the given type starts in the last datagram.
size_t Find(const Bytes& datagram, uint8_t type) {
  for (size_t i = 0; i + 4 <= datagram.size();
       i += 4 + 4 * (datagram[i + 2] << 8 | datagram[i + 3])) {
    if (datagram[i + 1] == type) return i;
  }
  ADD_FAILURE() << "no packet of type " << +type;
  return datagram.size();
}

Bytes Slice(const Bytes& bytes, size_t at, size_t count) {
  return at + count <= bytes.size() ? Bytes(bytes.begin() + at, bytes.begin() + at + count)
                                    : Bytes{};
}

// Round trips measured by our own reports: from SR and RR while sending, from XR's RRTR and
// DLRR while only receiving. Each reaches the optional round-trip observer once a second, and a
// peer's RRTR comes back in our DLRR with the delay since it arrived.
TEST_F(RtcpExchange, RoundTripsFromReportsAndExtendedReportsReachTheObserver) {
  struct Recorder : RtcpRttStats {
    void OnRttUpdate(int64_t rtt_ms) override { updates.push_back(rtt_ms); }
    int64_t LastProcessedRtt() const override { return updates.empty() ? -1 : updates.back(); }
    std::vector<int64_t> updates;
  } rtt;
  config_.rtt_stats = &rtt;
  StartWithAFrame();
  const auto* clock = rtmedia::UnixRealTimeClock::Instance();
  const auto compact = [](uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); };

  rtcp_.clear();
  ASSERT_EQ(module_->SendRtcp(Flag::kSr), 0);
  const uint64_t sr_ntp = clock->NowNtp();
  ASSERT_EQ(Slice(rtcp_.at(0), 8, 8), Words(rtc::StringPrintf("%x %x", unsigned(sr_ntp >> 32),
                                                              unsigned(sr_ntp & 0xffffffff))));
  clock_.AdvanceMs(100);
  // Held 30 ms at the peer: 30 / 1000 × 65536 = 1966 = 0x7ae.
  Receive(rtc::StringPrintf("81c90007 1 abc 0 0 0 %x 7ae", compact(sr_ntp)));
  EXPECT_NEAR(module_->Rtt(1).value().last_ms, 70, 1);
  module_->Process();
  EXPECT_THAT(rtt.updates, SizeIs(0));  // Less than a second since the module began.
  clock_.AdvanceMs(1000);
  module_->Process();
  ASSERT_THAT(rtt.updates, SizeIs(1));
  EXPECT_NEAR(rtt.updates[0], 70, 1);
  clock_.AdvanceMs(1000);
  module_->Process();
  EXPECT_THAT(rtt.updates, SizeIs(1));  // No new receiver report.

  // Receiving only, with RRTR on: our report carries our reference time.
  module_->SetSendingStatus(false);
  module_->SetXrRrtrStatus(true);
  Receive("80cf0004 1 04000002 00012345 67890000");
  clock_.AdvanceMs(250);
  rtcp_.clear();
  ASSERT_EQ(module_->SendRtcp(Flag::kReport), 0);
  const uint64_t rrtr_ntp = clock->NowNtp();
  const Bytes& datagram = rtcp_.at(0);
  EXPECT_EQ(datagram[Find(datagram, 201) + 1], 201);
  // RRTR, then the peer's time 0x23456789 back in a DLRR after 250 ms (0x4000 in 1/65536 s).
  EXPECT_EQ(Slice(datagram, Find(datagram, 207), 36),
            Words(rtc::StringPrintf("80cf0008 abc 04000002 %x %x 05000003 1 23456789 4000",
                                    unsigned(rrtr_ntp >> 32), unsigned(rrtr_ntp & 0xffffffff))));

  clock_.AdvanceMs(100);
  Receive(rtc::StringPrintf("80cf0005 1 05000003 abc %x 7ae", compact(rrtr_ntp)));
  clock_.AdvanceMs(1000);
  module_->Process();
  ASSERT_THAT(rtt.updates, SizeIs(2));
  EXPECT_NEAR(rtt.updates[1], 70, 1);
  // A DLRR for another stream, or one that names no reference time, measures nothing.
  Receive(rtc::StringPrintf("80cf0005 1 05000003 abd %x 7ae", compact(rrtr_ntp)));
  Receive("80cf0005 1 05000003 abc 0 7ae");
  clock_.AdvanceMs(1000);
  module_->Process();
  EXPECT_THAT(rtt.updates, SizeIs(2));
}

// With a receive-statistics provider, our reports carry a block for each stream it names, timed
// against the peer's last SR. A block whose loss does not fit in 24 bits is left out.
TEST_F(RtcpExchange, OwnReportsCarryBlocksForWhatWeReceive) {
  struct Statistics : ReceiveStatisticsProvider {
    std::map<uint32_t, RtcpStatistics> TakeStatistics() override { return std::exchange(next, {}); }
    std::map<uint32_t, RtcpStatistics> next;
  } statistics;
  config_.receive_statistics = &statistics;
  StartWithAFrame();
  Receive("80c80006 1 00012345 67890000 0 0 0");
  clock_.AdvanceMs(250);
  statistics.next = {
      {0x1234,
       {.fraction_lost = 25, .cumulative_lost = 300, .extended_high_seq = 0x10005, .jitter = 17}},
      {0x99, {.cumulative_lost = 0x1000000}}};
  rtcp_.clear();
  ASSERT_EQ(module_->SendRtcp(Flag::kSr), 0);
  const Bytes& sr = rtcp_.at(0);
  EXPECT_EQ(Slice(sr, 0, 4), Words("81c8000c"));
  EXPECT_EQ(Slice(sr, 28, 24), Words("1234 1900012c 00010005 11 23456789 4000"));

  // Blocks are not repeated once sent.
  rtcp_.clear();
  ASSERT_EQ(module_->SendRtcp(Flag::kSr), 0);
  EXPECT_EQ(Slice(rtcp_.at(0), 0, 4), Words("80c80006"));
}

}  // namespace
}  // namespace rtqos
