/*
 * Checks RTCP packet classes against exact bytes. Words turns hexadecimal text into bytes, Read
 * parses them through a CommonHeader, and Build collects what a packet writes. Wire joins the
 * three: it parses a text, rebuilds it, compares the two and then feeds damaged copies to the same
 * parser. Tests that start from fields compare Build's output with written-out words, and the
 * random feedback test makes a full round trip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "realtime/rtcp/packets/extended_reports.h"
#include "realtime/rtcp/packets/feedback.h"
#include "realtime/rtcp/packets/reports.h"
#include "realtime/rtcp/packets/stream_control.h"
#include "realtime/rtcp/packets/transport_feedback.h"

namespace rtqos::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using testing::SizeIs;

// From 32-bit words in hexadecimal.
Bytes Words(const char* text) {
  // Reading stops at the first token that is not hexadecimal or exceeds 32 bits. Short tokens are
  // widened, so "1" gives 00 00 00 01.
  Bytes bytes;
  std::istringstream in(text);
  for (uint32_t word; in >> std::hex >> word;) rtc::ByteWriter(bytes).WriteU32(word);
  return bytes;
}

std::vector<Bytes> Build(const RtcpPacket& packet, size_t limit = 1500) {
  struct : RtcpPacket::PacketReadyCallback {
    void DeliverPacket(std::span<const uint8_t> d) override {
      all.emplace_back(d.begin(), d.end());
    }
    std::vector<Bytes> all;
  } sink;
  // The buffer size is the limit on one packet, so content that does not fit comes back as several
  // entries.
  Bytes buffer(limit);
  packet.BuildInto(buffer, sink);
  return sink.all;
}

template <typename Packet>
bool Read(const Bytes& bytes, Packet& packet) {
  CommonHeader header;
  return header.Parse(bytes) && packet.Parse(header);
}

// Parses the bytes, which must come out again as they were. Damaged copies must do no harm.
template <typename Packet>
Packet Wire(const char* text) {
  SCOPED_TRACE(text);
  const Bytes bytes = Words(text);
  Packet packet;
  EXPECT_TRUE(Read(bytes, packet));
  EXPECT_THAT(Build(packet), ElementsAre(bytes));
  std::mt19937 random(1);
  for (int i = 0; i < 5000; ++i) {
    // Cuts whole words off the end but keeps at least the first: 12 bytes lose 0, 4 or 8.
    Bytes damaged(bytes.begin(), bytes.end() - 4 * (random() % (bytes.size() / 4)));
    // The length field counts words less one. Fitting it to the cut lets more damaged copies past
    // the header, into the parsers of the fields.
    damaged[3] = damaged.size() / 4 - 1;
    for (int n = 0; n < 2; ++n) damaged[random() % damaged.size()] ^= 1 << random() % 8;
    if (Packet other; Read(damaged, other)) Build(other);
  }
  return packet;
}

TEST(RtcpPackets, ReportsOnTheWire) {
  const auto sr = Wire<SenderReport>("81c8000c 1 2 3 4 5 6 7 08000009 a b c d");
  EXPECT_EQ(sr.info.ntp_time, 0x200000003u);
  EXPECT_EQ(sr.info.octet_count, 6u);
  const ReportBlock block = Wire<ReceiverReport>("81c90007 1 7 08000009 a b c d").blocks().at(0);
  EXPECT_EQ(block.fraction_lost, 8);
  EXPECT_EQ(block.cumulative_lost, 9u);
  EXPECT_EQ(block.last_sr, 12u);
  // "ab" fills its word, so a whole zero word must end the first chunk; "c" leaves one byte, which
  // is enough.
  EXPECT_EQ(Wire<Sdes>("82ca0005 1 01026162 0 2 01016300").chunks().at(1).cname, "c");
  EXPECT_EQ(Wire<Bye>("82cb0004 1 2 04616263 64000000").reason, "abcd");
  const auto xr = Wire<ExtendedReports>("80cf000a 1 04000002 2 3 05000003 4 5 6 2a000001 120003e8");
  EXPECT_EQ(xr.dlrr().at(0).last_rr, 5u);
  EXPECT_EQ(xr.target_bitrate()->at(0).temporal_layer, 2);
}

TEST(RtcpPackets, FeedbackOnTheWire) {
  // The mask 8001 has bits 0 and 15 set, for 100 + 1 and 100 + 16. 117 is out of its reach and
  // takes a second item.
  EXPECT_THAT(Wire<Nack>("81cd0004 1 2 00648001 00750000").ids(), ElementsAre(100, 101, 116, 117));
  EXPECT_EQ(Wire<Pli>("81ce0002 1 2").media_ssrc, 2u);
  EXPECT_EQ(Wire<RapidResyncRequest>("85cd0002 1 2").sender_ssrc, 1u);
  EXPECT_EQ(Wire<Fir>("84ce0004 1 0 2 07000000").entries.at(0).sequence_number, 7);
  // 0bd090 is a 6-bit exponent of 2 and an 18-bit mantissa of 250,000, and 250,000 * 4 is the
  // bitrate.
  EXPECT_EQ(Wire<Remb>("8fce0005 1 0 52454d42 010bd090 2").bitrate_bps, 1'000'000u);
  // Here the exponent is 3, the 17-bit mantissa 125,000 and the last 9 bits the overhead, 40:
  // 125,000 * 8 is 1,000,000.
  EXPECT_THAT(Wire<Tmmbr>("83cd0004 1 0 2 0fd09028").items(),
              ElementsAre(TmmbItem{2, 1'000'000, 40}));
  EXPECT_THAT(Wire<Tmmbn>("84cd0002 1 0").items(), SizeIs(0));
  EXPECT_EQ(Wire<Rpsi>("83ce0004 1 2 00608000 00020001").picture_id, 0x800000020001u);
  EXPECT_EQ(Wire<Snfs>("90ce0004 1 2 02040009 02000105").bitmask, 5);
  // Base 10, three statuses, reference time 1 (64 ms). The chunk d200 reads small delta, not
  // received, large delta, so packets 10 and 12 take 04 and ffff, in ticks of 250 us.
  const auto feedback = Wire<TransportFeedback>("8fcd0006 1 2 000a0003 00000107 d20004ff ff000000");
  EXPECT_EQ(feedback.BaseTimeUs(), 64'000);
  EXPECT_EQ(feedback.ReceivedPacketList().at(1).sequence_number, 12);
  EXPECT_EQ(feedback.ReceivedPacketList().at(1).delta_us(), -250);
}

TEST(RtcpPackets, StreamControlOnTheWire) {
  Snfs ack;
  ack.msg_type = Snfs::kAcknowledgement;
  ack.value = 0x01020304;
  // The content ends one byte short of a word, so the padding bit is set (b0 instead of 90) and
  // the last byte, 01, counts the padding.
  EXPECT_THAT(Build(ack), ElementsAre(Words("b0ce0005 0 0 02030000 05000401 02030401")));
  EXPECT_FALSE(Read(Build(ack).at(0), ack));
  Vbcm vbcm;
  vbcm.SetVbcmString(0x0105000101000000);
  EXPECT_THAT(Build(vbcm), ElementsAre(Words("87ce0005 0 0 0 01050001 01000000")));
  EXPECT_TRUE(Read(Build(vbcm).at(0), vbcm));
  EXPECT_EQ(vbcm.vbcm_octstr, 1u);
  // The length says five bytes where four are left.
  EXPECT_FALSE(Read(Words("87ce0005 0 0 0 01050005 01000000"), vbcm));
}

// Built from fields, not from a parse: the bytes are worked out by hand from the draft's layout.
TEST(RtcpPackets, BuiltFeedbackMatchesTheHandWorkedBytes) {
  std::vector<uint16_t> ids = {100, 101, 116, 117};
  Nack nack;
  nack.sender_ssrc = 1;
  nack.media_ssrc = 2;
  nack.AssignIds(ids);
  EXPECT_THAT(Build(nack), ElementsAre(Words("81cd0004 1 2 00648001 00750000")));

  // Symbols 1 1 0 2 1 2 make one two-bit vector 11 01 01 00 10 01 10 00 = d498. Deltas: 4 ticks,
  // 0 (124 us rounds down, and the next delta counts from the rounded time), none, -1 (two
  // bytes), 255 (one byte), 256 (two bytes).
  TransportFeedback mixed;
  mixed.sender_ssrc = 1;
  mixed.media_ssrc = 2;
  // The reference time has steps of 64 ms, so the extra 10 us are dropped and the deltas count
  // from 192,000.
  mixed.SetBaseFields(100, 3 * 64'000 + 10);
  mixed.SetFeedbackCount(5);
  int64_t time_us = 3 * 64'000;
  for (const auto& [number, step_us] :
       {std::pair{100, 1000}, {101, 124}, {103, -374}, {104, 255 * 250}, {105, 256 * 250}}) {
    ASSERT_TRUE(mixed.AddPacket(number, time_us += step_us));
  }
  EXPECT_THAT(Build(mixed),
              ElementsAre(Words("8fcd0007 1 2 00640006 00000305 d4980400 ffffff01 00000000")));

  // Fourteen symbols 1 0 1 ... 1 fill a one-bit vector (afff) once a fifteenth comes; the last two
  // make a run of two received (2002).
  TransportFeedback runs;
  runs.sender_ssrc = 1;
  runs.media_ssrc = 2;
  runs.SetBaseFields(0, 0);
  for (uint16_t number = 0; number < 16; ++number) {
    if (number != 1) {
      ASSERT_TRUE(runs.AddPacket(number, number * 250));
    }
  }
  EXPECT_THAT(Build(runs), ElementsAre(Words("8fcd0009 1 2 00000010 00000000 afff2002 "
                                             "00020101 01010101 01010101 01010100")));

  // 8191 equal symbols make one run-length chunk; the next symbol starts another.
  TransportFeedback longest;
  longest.SetBaseFields(0, 0);
  for (uint16_t number = 0; number < 8192; ++number) ASSERT_TRUE(longest.AddPacket(number, 0));
  // 8192 one-byte deltas after 24 bytes of headers and chunks make 8216 bytes, more than the
  // default limit.
  const Bytes bytes = Build(longest, 9000).at(0);
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 24), Words("00002000 00000000 3fff2001"));
  EXPECT_FALSE(TransportFeedback().AddPacket(0, int64_t{1} << 23));  // 2^15 ticks and more.
}

TEST(RtcpPackets, LongNackIsSplit) {
  std::vector<uint16_t> ids;
  // One item covers a number and the 16 after it, so steps of 17 give each number its own. After
  // 12 bytes of header, 1200 bytes hold 297 items; the other three make 12 + 12 = 24.
  for (int i = 0; i < 300; ++i) ids.push_back(17 * i);
  Nack nack;
  nack.AssignIds(ids);
  EXPECT_THAT(Build(nack, 1200), ElementsAre(SizeIs(1200), SizeIs(24)));
}

TEST(TransportFeedback, RandomArrivalsSurviveWithinHalfATick) {
  std::mt19937 random(2);
  for (int round = 0; round < 200; ++round) {
    // Close enough to 65,535 that the numbers wrap within the round.
    uint16_t number = 65'500;
    int64_t time_us = 5'000'000;
    TransportFeedback sent;
    sent.SetBaseFields(number, time_us);
    std::map<uint16_t, int64_t> arrivals;
    for (int i = 0; i < 100; ++i, number += random() % 4 ? 1 : 1 + random() % 20) {
      time_us += random() % 10 ? random() % 9000 : int64_t(random() % 200'000) - 50'000;
      ASSERT_TRUE(sent.AddPacket(number, arrivals[number] = time_us));
    }
    TransportFeedback read;
    ASSERT_TRUE(Read(Build(sent).at(0), read));
    ASSERT_EQ(read.ReceivedPacketList().size(), arrivals.size());
    time_us = read.BaseTimeUs();
    for (const auto& packet : read.ReceivedPacketList()) {
      // The sum runs over all deltas so far, so rounding errors that piled up from packet to
      // packet would soon exceed half a tick.
      ASSERT_NEAR(time_us += packet.delta_us(), arrivals.at(packet.sequence_number), 125);
    }
  }
}

}  // namespace
}  // namespace rtqos::rtcp
