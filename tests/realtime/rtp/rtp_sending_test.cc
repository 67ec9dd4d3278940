/*
 * Checks what an RTP module puts on the wire for video, audio, telephone events, resends and
 * padding. Frames go in through SendVideo or SendAudio, the packets that leave collect in rtp_,
 * and RTCP feedback comes in through Receive as 32-bit hexadecimal words with leading zeros
 * dropped. Tests move time themselves, and those with a pacer set it up before Start() and run it
 * after frames and NACKs, before they look at rtp_. The readings in state_, such as queue levels
 * and round trips, steer the module and may change between frames.
 */
#include "base/string_format.h"
#include "realtime/rtp/audio_uplink_delay_stats.h"
#include "realtime/rtp/module_fixture.h"

namespace rtqos {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

// Joins Annex B units into one frame. The left side is taken by value, so the append works on a
// copy and a chain of + leaves its operands as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  rtc::ByteWriter(a).WriteBytes(b);
  return a;
}

class RtpSending : public ModuleTest {
 protected:
  // Of the packets sent since the last call.
  std::vector<size_t> TakePayloadSizes() {
    std::vector<size_t> sizes;
    // The exchange empties rtp_ as it reads it, so a test that also wants header bytes or markers
    // must look at rtp_ before calling this.
    for (const Sent& sent : std::exchange(rtp_, {})) sizes.push_back(sent.payload().size());
    return sizes;
  }
  // Two video frames of a packet each (payloads of 10 and 20 bytes) through a paced start, sent
  // and taken off the wire; the first one's sequence number.
  uint16_t SendTwoPacedFrames() {
    UsePacer(5'000'000);
    Start();
    EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, true)).Times(testing::AnyNumber());
    SendVideo(AnnexB({0x41}, 10));
    RunPacerMs(20);
    SendVideo(AnnexB({0x41}, 20));
    RunPacerMs(20);
    // ASSERT macros need a void function, so a wrong count is only recorded here and the 0 below
    // stands in for a missing packet. Callers check HasFailure() before they use the number.
    EXPECT_THAT(rtp_, SizeIs(2));
    const auto first =
        rtp_.empty() ? uint16_t{0} : rtc::LoadBigEndian<uint16_t>(rtp_[0].bytes.data() + 2);
    rtp_.clear();
    return first;
  }
};

TEST_F(RtpSending, HeaderAndExtensionsOnTheWire) {
  Start();
  module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kPictureId, 7);
  module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kVideoOrientation, 4);
  module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kPlayoutDelay, 6);
  // In one-byte extension headers 0 means padding and 16 does not fit in the four-bit id. 5 is
  // already in use: it labels the transport sequence number, the element 51 0001 in the packet
  // below.
  for (const int id : {0, 16, 5}) {
    EXPECT_EQ(module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kAudioLevel, id), -1);
  }
  const VideoSendHeader header{.rotation = 270,
                               .playout_delay = {100, 500},
                               .pid = 0x1234,
                               .tid = 2,
                               .ref_picId_delta = 1,
                               .non_stand_scc = true};
  ASSERT_TRUE(SendVideo(AnnexB({0x41}, 4), header));
  // After the five-word extension header bede0005 come id 5 with transport number 1, then id 6
  // with the playout delay in units of 10 ms, 100 / 10 = 0x00a and 500 / 10 = 0x032. Id 7 follows
  // with eight bytes that begin with the picture id 1234, then id 4 with rotation 270 / 90 = 3,
  // and two bytes of padding.
  EXPECT_EQ(rtp_.at(0).bytes,
            Words("90e00000 e10 abc bede0005 51000162 00a03277 1234e186 0 40030000"
                  " 41020304"));

  // A report about a later packet ends the playout delay.
  Receive("81c90007 1 abc 0 1 0 0 0");
  SendVideo(AnnexB({0x41}, 4), header);
  // The delay element takes one id byte and three data bytes. Without it 18 bytes of elements,
  // padded to 20, become 14, padded to 16: four bytes less.
  EXPECT_THAT(rtp_.at(1).bytes, SizeIs(rtp_[0].bytes.size() - 4));
}

TEST_F(RtpSending, H264IsAggregatedAndFragmented) {
  Start();
  SendVideo(AnnexB({0x66}, 20) + AnnexB({}, 0) + AnnexB({0x68}, 5) + AnnexB({0x65}, 5000));
  // 0x78 marks an aggregate (type 24). Its 30 bytes are 1 + (2 + 20) + (2 + 5), so the empty unit
  // leaves no length field behind.
  EXPECT_THAT(std::span(rtp_.at(0).bytes).subspan(kHeaderSize, 4), ElementsAre(0x78, 0, 20, 0x66));
  // Fragments (type 28) replace the unit's header byte with two of their own: 0x85 is the start
  // bit with type 5, 0x45 the end bit with type 5. The other 4999 bytes are shared out evenly over
  // five packets, 999 + 4 × 1000, rather than leaving a short last one.
  EXPECT_THAT(std::span(rtp_.at(1).bytes).subspan(kHeaderSize, 2), ElementsAre(0x7c, 0x85));
  EXPECT_THAT(std::span(rtp_.at(5).bytes).subspan(kHeaderSize, 2), ElementsAre(0x7c, 0x45));
  for (const Sent& sent : rtp_) EXPECT_EQ(sent.options.marker, &sent == &rtp_.back());
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(30, 1001, 1002, 1002, 1002, 1002));

  SendVideo(AnnexB({0x41}, 300));
  SendVideo(AnnexB({0x41}, 301));
  SendVideo(AnnexB({0x06}, 10) + AnnexB({0x41}, 900));
  // A lone unit of 300 bytes goes whole, but one of 301 is halved although it would fit: 300 / 2 +
  // 2 = 152. The 900-byte unit is not split, as it shares an aggregate with its small neighbour: 1
  // + (2 + 10) + (2 + 900) = 915.
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(300, 152, 152, 915));

  const VideoSendHeader single{.packetization_mode = H264PacketizationMode::kSingleNalUnit};
  EXPECT_TRUE(SendVideo(AnnexB({0x06}, 10) + AnnexB({0x41}, 900), single));
  // This mode allows neither aggregates nor fragments, so a unit too large for one packet fails
  // the whole frame and nothing of it is sent.
  EXPECT_FALSE(SendVideo(AnnexB({0x41}, 1181), single));
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(10, 900));
}

TEST_F(RtpSending, HevcAndGenericPayloads) {
  Start();
  SendVideo(AnnexB({0x48, 1}, 2) + AnnexB({0x26, 1}, 3000), {}, kHevc);
  // An HEVC fragment has three header bytes: type 49 gives 0x62, and the unit's type 19 (0x26 >>
  // 1) goes into the third, with the start bit as 0x93 and the end bit as 0x53. The 2998 bytes
  // after the unit's own two-byte header travel as 999, 999 and 1000.
  EXPECT_THAT(std::span(rtp_.at(1).bytes).subspan(kHeaderSize, 3), ElementsAre(0x62, 1, 0x93));
  EXPECT_THAT(std::span(rtp_.at(3).bytes).subspan(kHeaderSize, 3), ElementsAre(0x62, 1, 0x53));
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(2, 1002, 1002, 1003));

  module_->RegisterVideoSendPayload(100, "other");
  SendVideo(Bytes(2500, 9), {}, 100, FrameType::kVideoKey);
  // A codec name without its own packet format gets one descriptor byte per packet, 3 on the key
  // frame's first and 1 on the next. That makes 2500 + 3 = 834 + 834 + 835.
  EXPECT_EQ(rtp_.at(0).payload()[0], 3);
  EXPECT_EQ(rtp_.at(1).payload()[0], 1);
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(834, 834, 835));
}

TEST_F(RtpSending, LastPacketLeavesRoomForItsExtensions) {
  Start();
  module_->RegisterSendRtpHeaderExtension(RtpExtensionType::kVideoTiming, 8);
  module_->SetMaxRtpPacketSize(200);
  // Growing the unit a byte at a time moves the frame's end across the packet boundaries, because
  // a split that miscounts the extension bytes would break the 200-byte limit at certain sizes
  // only.
  for (size_t size = 2; size < 700; ++size) {
    for (const int8_t type : {kH264, kHevc}) {
      ASSERT_TRUE(
          SendVideo(AnnexB({6}, 9) + AnnexB({1}, size), {.video_timing = {.flags = 1}}, type));
    }
  }
  for (const Sent& sent : rtp_) ASSERT_LE(sent.bytes.size(), 200u);
}

TEST_F(RtpSending, RefusesWhatItCannotSend) {
  Start();
  const Bytes frame = AnnexB({0x41}, 10);
  module_->RegisterVideoSendPayload(101, "VP8");
  // Codec names compare without regard to case, so naming the same codec again succeeds, while
  // giving a taken number to another codec is refused.
  EXPECT_EQ(module_->RegisterVideoCodecPayload(101, "vp8"), 0);
  EXPECT_EQ(module_->RegisterVideoCodecPayload(101, "H264"), -1);
  EXPECT_FALSE(SendVideo(frame, {}, 101));
  EXPECT_FALSE(SendVideo(frame, {}, 102));
  EXPECT_FALSE(SendVideo({}));
  // A video frame needs its VideoSendHeader; null is refused.
  EXPECT_FALSE(module_->SendOutgoingData(FrameType::kVideoKey, kH264, 0, 0, frame, Fragments(frame),
                                         nullptr, nullptr, 0));
  // On a bad network frames are shed by tid, highest first. A pacer_len_ms of 251 stops tid 2 but
  // lets tid 1 through, a pacer_queue_level_ms of 351 stops tid 1 too, and tid 0 passes both.
  state_.is_network_ok = false;
  state_.pacer_len_ms = 251;
  EXPECT_FALSE(SendVideo(frame, {.tid = 2}));
  EXPECT_THAT(rtp_, SizeIs(0));

  module_->SetVideoProtectionTypesAndMode(120, 121);
  EXPECT_TRUE(SendVideo(frame, {.tid = 1}));
  EXPECT_EQ(rtp_.at(0).options.payload_type, kH264);  // Plain, in spite of RED.
  state_.pacer_queue_level_ms = 351;
  EXPECT_FALSE(SendVideo(frame, {.tid = 1}));
  EXPECT_TRUE(SendVideo(frame, {.tid = 0}));
}

TEST_F(RtpSending, NacksAreAnsweredOncePerRoundTripUntilTooLate) {
  // Starts the clock at 2^32 ms, so that a send time cut to 32 bits would spoil the age and
  // round-trip checks below.
  clock_.AdvanceMs(int64_t{1} << 32);
  state_.nack_rtt_floor_ms = 80;
  Start();
  SendVideo(AnnexB({0x41}, 10));
  clock_.AdvanceMs(1);
  SendVideo(AnnexB({0x41}, 20));
  rtp_.clear();
  const auto nack_after = [&](int ms) {
    clock_.AdvanceMs(ms);
    // Names packet 1 and, through bit 1 of the mask, packet 1 + 2 = 3. Number 3 has not been sent,
    // so an answer holds just the 20-byte frame.
    Receive("81cd0003 1 abc 00010002");
    return TakePayloadSizes();
  };
  EXPECT_THAT(nack_after(0), ElementsAre(20));
  // The floor of 80 ms plus 5 makes 85: a repeat is ignored after 84 ms and answered 1 ms later.
  EXPECT_THAT(nack_after(84), ElementsAre());
  EXPECT_THAT(nack_after(1), ElementsAre(20));
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, true));
  EXPECT_THAT(nack_after(700), ElementsAre(20));
  // By now the packet is 84 + 1 + 700 + 800 = 1585 ms old. One key frame request is allowed over
  // this call and the one before.
  EXPECT_THAT(nack_after(800), ElementsAre());
  // 1 and 3 are not neighbours, so each is a single loss, and the four repeated NACKs add nothing
  // to the count.
  EXPECT_EQ(module_->GetNackLossStats(true, kSsrc)->single_losses, 2);
}

// A frame of which the receiver asks for a packet that has grown too old to resend never reaches
// it whole: the pacer counts it among the frames thrown out, once however often it is asked for.
// A frame resent in time is not counted.
TEST_F(RtpSending, AFrameTooOldToResendCountsOnceAsThrownOut) {
  const uint16_t first = SendTwoPacedFrames();
  ASSERT_FALSE(HasFailure());
  // Both packets: the first and the one after it.
  const std::string nack = rtc::StringPrintf("81cd0003 1 abc %04x0001", first);
  const auto nack_after = [&](int ms) {
    clock_.AdvanceMs(ms);
    Receive(nack);
    RunPacerMs(20);
    return TakePayloadSizes();
  };
  // Resends pass through the pacer as well, and their order is left open.
  EXPECT_THAT(nack_after(0), testing::UnorderedElementsAre(10, 20));
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 0);
  EXPECT_THAT(nack_after(state_.resend_timeout_ms + 100), ElementsAre());
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2);
  EXPECT_THAT(nack_after(100), ElementsAre());
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2);
}

// A frame of which the receiver asks again for a packet stored before the pacer threw out its
// queues never reaches it whole: no NACK for that packet is answered any more. The pacer counts
// the frame among those thrown out, once however often it is asked for. A packet asked for only
// once since may just be late, and is not counted yet.
TEST_F(RtpSending, AFrameAskedForAgainAfterThePacerThrewOutItsQueuesCountsOnceAsThrownOut) {
  const uint16_t first = SendTwoPacedFrames();
  ASSERT_FALSE(HasFailure());
  const auto nack_after = [&](int ms, int number) {
    clock_.AdvanceMs(ms);
    // An empty mask asks for this packet alone. The number arrives as an int, so first + 1 can be
    // 65536 and must be masked back to 0.
    Receive(rtc::StringPrintf("81cd0003 1 abc %04x0000", number & 0xffff));
    RunPacerMs(20);
    return TakePayloadSizes();
  };
  EXPECT_THAT(nack_after(0, first), ElementsAre(10));

  SendVideo(AnnexB({0x41}, 30));
  pacer_.CleanPacedAllVideoBuffer();
  RunPacerMs(20);
  SendVideo(AnnexB({0x41}, 40));  // The sender learns of it as it queues the next packet.
  RunPacerMs(20);
  ASSERT_THAT(TakePayloadSizes(), ElementsAre(40));
  ASSERT_EQ(pacer_.VideoFramesThrownOut(), 1);  // The frame that was still queued.
  // The first frame was already asked for once before the queues were cleaned, so its next NACK
  // counts as a repeat and takes the total from 1 to 2.
  for (int asked = 1; asked <= 3; ++asked) {
    EXPECT_THAT(nack_after(100, first), ElementsAre());
    EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2) << asked;
  }
  // For the second frame this is the first NACK, which leaves the total at 2; the next one raises
  // it to 3.
  EXPECT_THAT(nack_after(100, first + 1), ElementsAre());
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2);
  EXPECT_THAT(nack_after(100, first + 1), ElementsAre());
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 3);
}

// A resent packet is sent again only once the round trip used for resends has passed, and 5 ms
// more: the larger of the engine's floor and the module's average round trip. Congestion control's
// round trip plays no part.
TEST_F(RtpSending, TheRoundTripOfAResendIsTheLargerOfTheFloorAndTheAverage) {
  // The wait is the larger round trip plus 5: max(80, 30) + 5 = 85 and max(20, 100) + 5 = 105. In
  // the first row a congestion round trip of 80 must not count, which leaves 0 + 5.
  const struct {
    int32_t floor_ms;
    int32_t congestion_rtt_ms;
    int64_t average_rtt_ms;  // -1: none known yet.
    int min_resend_time_ms;
  } cases[] = {{0, 80, -1, 5}, {40, 0, -1, 45}, {80, 0, 30, 85}, {20, 0, 100, 105}};
  struct : RtcpRttStats {
    void OnRttUpdate(int64_t) override {}
    int64_t LastProcessedRtt() const override { return rtt_ms; }
    int64_t rtt_ms = -1;
  } rtt;
  config_.rtt_stats = &rtt;
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "floor " << c.floor_ms << ", average " << c.average_rtt_ms);
    state_.nack_rtt_floor_ms = c.floor_ms;
    state_.twcc_rtt = c.congestion_rtt_ms;
    rtt.rtt_ms = c.average_rtt_ms;
    clock_.AdvanceMs(1000);
    module_->Process();  // The module takes the average once a second.
    SendVideo(AnnexB({0x41}, 10));
    rtp_.clear();
    // SequenceNumber() is the number that the next packet will take, so one less names the frame
    // just sent. The unsigned subtraction and the mask turn 0 - 1 into 0xffff.
    const std::string nack =
        rtc::StringPrintf("81cd0003 1 abc %04x0000", (module_->SequenceNumber() - 1u) & 0xffff);
    Receive(nack);
    ASSERT_THAT(TakePayloadSizes(), ElementsAre(10));
    clock_.AdvanceMs(c.min_resend_time_ms - 1);
    Receive(nack);
    EXPECT_THAT(TakePayloadSizes(), ElementsAre());
    clock_.AdvanceMs(1);
    Receive(nack);
    EXPECT_THAT(TakePayloadSizes(), ElementsAre(10));
  }
}

TEST_F(RtpSending, RtxWrapsResendsAndPadding) {
  Start();
  module_->SetRtxMode(kRtxRetransmissions | kRtxRedundantPayloads);
  module_->SetRtxSsrc(0xdef);
  module_->SetRtxPayloadType(97, kH264);
  module_->SetSequenceNumber(0x0102);
  SendVideo(AnnexB({0x41}, 2));
  Receive("81cd0003 1 abc 01020000");
  // The resend has RTX's own SSRC, payload type 97 and sequence number 0, and a fresh transport
  // number, 2. Its payload opens with the original number 0x0102, followed by the frame's bytes 41
  // 02.
  EXPECT_EQ(rtp_.at(1).bytes, Words("90e10000 e10 def bede0001 51000200 01024102"));
  SendVideo(AnnexB({0x41}, 200));
  rtp_.clear();
  // The 200-byte frame is sent again as padding, 202 bytes with the original number in front, and
  // the remaining 230 - 200 = 30 are plain padding. Those two extra bytes are not part of the
  // returned total.
  EXPECT_EQ(module_->TimeToSendPadding(230, {}), 230u);
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(202, 30));
}

// Padding-only packets, over the media stream or over RTX, between two media packets: their
// numbers and payload types.
TEST_F(RtpSending, PaddingSharesTheNextNumberUnderCongestionControlOrTheExtendedProtocol) {
  constexpr int8_t kRtx = 97;
  constexpr int8_t kUnnumbered = 63;
  // Over the media stream padding uses up numbers only when both flags are off; over RTX it does
  // unless gcc_padding is on. Payload type 63 appears only with gcc_padding on and the extended
  // protocol off; otherwise padding keeps the type of its stream.
  const struct {
    bool gcc_padding, extended, over_rtx;
    bool numbered;
    int8_t payload_type;
  } cases[] = {
      {false, false, false, true, kH264}, {true, false, false, false, kUnnumbered},
      {false, true, false, false, kH264}, {true, true, false, false, kH264},
      {false, false, true, true, kRtx},   {true, false, true, false, kUnnumbered},
      {false, true, true, true, kRtx},    {true, true, true, false, kRtx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gcc padding " << c.gcc_padding << ", extended "
                                    << c.extended << ", over RTX " << c.over_rtx);
    // Start() runs again for each case, so the router must first let go of the previous case's
    // module, which it knows by plain pointer.
    if (module_) router_.DetachRtpModule(module_.get());
    rtp_.clear();
    Gray().enable_gcc_padding = c.gcc_padding;
    config_.protocol_mode = c.extended ? kExtendedProtocolMode : 0;
    Start();
    if (c.over_rtx) {
      module_->SetRtxMode(kRtxRetransmissions);
      module_->SetRtxSsrc(0xdef);
      module_->SetRtxPayloadType(kRtx, kH264);
    }
    // Before the first media packet, padding can leave over RTX but not over the media stream.
    EXPECT_EQ(module_->TimeToSendPadding(500, {}), c.over_rtx ? 500u : 0u);
    rtp_.clear();
    SendVideo(AnnexB({0x41}, 10));
    // RTP gives the amount of padding in the packet's last byte, which caps it at 255, so 500
    // leaves as 224 + 224 + 52.
    EXPECT_EQ(module_->TimeToSendPadding(500, {}), 500u);
    SendVideo(AnnexB({0x41}, 10));

    ASSERT_THAT(rtp_, SizeIs(5));
    std::vector<int> numbers, types;
    for (const Sent& sent : rtp_) {
      numbers.push_back(sent.bytes[2] << 8 | sent.bytes[3]);
      types.push_back(sent.bytes[1] & 0x7f);
    }
    EXPECT_EQ(rtp_[1].bytes[0], 0xb0);  // Padding and an extension.
    EXPECT_EQ(rtp_[3].bytes.back(), 52);
    // Numbered padding on the media stream puts three numbers between the frames: n, then n+1 to
    // n+3, then n+4. Unnumbered padding shows n+1 three times and the next frame takes n+1 itself.
    // Padding over RTX never moves the media numbers.
    const int media_step = !c.over_rtx && c.numbered ? 4 : 1;
    EXPECT_EQ(numbers[4] - numbers[0], media_step);
    const int padding_step = c.numbered ? 1 : 0;
    EXPECT_THAT(std::vector(numbers.begin() + 1, numbers.end() - 1),
                ElementsAre(numbers[1], numbers[1] + padding_step, numbers[1] + 2 * padding_step));
    if (!c.over_rtx) {
      EXPECT_EQ(numbers[1], numbers[0] + 1);
    }
    EXPECT_THAT(types, ElementsAre(kH264, c.payload_type, c.payload_type, c.payload_type, kH264));
    EXPECT_THAT(TakePayloadSizes(), ElementsAre(10, 224, 224, 52, 10));
  }
}

TEST_F(RtpSending, FittedPaddingPrefersResentThenUnconfirmedPackets) {
  Gray().enable_padding_opt_mode = 1;
  UsePacer(5'000'000);
  Start();
  for (const size_t size : {210, 220, 230, 240}) SendVideo(AnnexB({0x41}, size));
  RunPacerMs(20);
  Receive("81cd0003 1 abc 00010000");
  RunPacerMs(20);
  module_->OnPacketArrive({{0, kSsrc}});
  rtp_.clear();
  // The frames are numbers 0 to 3. Number 1 (220) was resent, so it goes first; then come the
  // unconfirmed ones from the largest down, and 240 again to pass 900: 220 + 240 + 230 + 240 =
  // 930. Number 0 is known to have arrived and is left out.
  EXPECT_EQ(module_->TimeToSendPadding(900, {}), 930u);
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(220, 240, 230, 240));

  module_->OnPacketArrive({{3, kSsrc}});
  EXPECT_EQ(module_->TimeToSendPadding(500, {}), 464u);  // The largest, topped up.
}

TEST_F(RtpSending, HistoryGrowsRatherThanLoseWaitingPackets) {
  UsePacer(5'000'000);
  Start();
  // With room for 4 packets, the history must still hold all 30 of the second burst until the
  // pacer sends them. That burst starts at 65533 and wraps to 0 at its fourth packet.
  module_->SetStorePacketsStatus(true, 4);
  module_->SetSequenceNumber(65'530);
  for (const int burst : {3, 30}) {
    for (int i = 0; i < burst; ++i) SendVideo(AnnexB({0x41}, 10));
    RunPacerMs(50);
    EXPECT_THAT(TakePayloadSizes(), SizeIs(burst));
  }
}

TEST_F(RtpSending, CleanedBacklogIsNotResentAndAsksForAKeyFrame) {
  UsePacer(5'000'000);
  Start();
  clock_.AdvanceMs(600);
  // At this level the backlog is thrown away, so the 10-byte frame, number 0, never leaves. The
  // level is back at 0 before the 20-byte frame, which does, and the NACK for 0 can then bring
  // only a key frame request.
  state_.pacer_queue_level_ms = 1001;
  SendVideo(AnnexB({0x41}, 10));
  state_.pacer_queue_level_ms = 0;
  RunPacerMs(20);
  SendVideo(AnnexB({0x41}, 20));
  EXPECT_CALL(control_, OnReceivedIntraFrameRequest(kSsrc, true));
  Receive("81cd0003 1 abc 0");
  RunPacerMs(20);
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(20));
}

TEST_F(RtpSending, AudioIsPacedResentAndTimed) {
  UsePacer(1'000'000);
  Start(/*audio=*/true);
  AudioUplinkDelayStats& delays = AudioUplinkDelayStats::Instance();
  // The statistics are one shared instance, so records left by other code would shift the average.
  delays.Reset();
  for (int i = 0; i < 60; ++i) {
    // Records the capture under the timestamp that the next SendAudio will use, 160 further on, so
    // this must come first. Of the 12 ms average, 7 are set here and 5 pass before the packet
    // leaves.
    delays.RecordCaptureTime(timestamp_ + 160, clock_.NowMs() - 7);
    SendAudio({1, 2, 3});
    RunPacerMs(20);
    EXPECT_EQ(rtp_.at(i).options.marker, i == 0);
  }
  EXPECT_EQ(delays.GetStats().avg_delay_ms, 12);
  Receive("81cd0003 1 abc 003a0000");
  RunPacerMs(20);
  EXPECT_EQ(rtp_.at(60).options.sequence_number, 58);
}

TEST_F(RtpSending, SilenceIsRepeatedThreeTimes) {
  state_.dtx = 1;
  Start(/*audio=*/true);
  SendAudio({7});
  // All five calls succeed, but only three packets leave, each one byte long like the frame before
  // the silence. The marker on the next frame shows that speech has resumed.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SendAudio({}, FrameType::kEmpty));
  SendAudio({1, 2});
  EXPECT_TRUE(rtp_.back().options.marker);
  EXPECT_THAT(TakePayloadSizes(), ElementsAre(1, 1, 1, 1, 2));
}

TEST_F(RtpSending, TelephoneEventReplacesAudio) {
  Start(/*audio=*/true);
  EXPECT_EQ(module_->SendTelephoneEvent(9, 100, 10), -1);
  module_->RegisterAudioSendPayload({101, "telephone-event", 8000});
  EXPECT_EQ(module_->SendTelephoneEvent(9, 100, 10), 0);
  for (int i = 0; i < 7; ++i) SendAudio({1});
  ASSERT_THAT(rtp_, SizeIs(8));
  EXPECT_EQ(rtp_[0].bytes, Words("80e50000 a0 abc 090a00a0"));
  // Event 9 at volume 10 with a duration of 0xa0 = 160 ticks. The first byte is 80 rather than 90,
  // so there is no header extension and no transport number.
  EXPECT_EQ(rtp_[6].bytes, Words("80650006 a0 abc 098a0320"));
  // The event's last packet keeps the starting timestamp a0, sets the end bit (0x80 | 10 = 8a) and
  // gives the full duration, 0x320 = 800 ticks, or 100 ms at 8 kHz.
  EXPECT_EQ(rtp_[7].options.transport_sequence_number, 1);
}

}  // namespace
}  // namespace rtqos
