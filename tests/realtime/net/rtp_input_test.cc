/*
 * Parses hand-built RTP packets and checks how a cache of them is bounded by count and age. One
 * shared packet serves both: its fields are read back from the parsed header, and copies of it
 * fill the cache under SSRC 7. A manual clock makes the ages exact to the millisecond.
 */
#include <gmock/gmock.h>

#include <vector>

#include "realtime/net/qos/rtp_cache.h"
#include "realtime/net/rtp_header.h"
#include "support/manual_clock.h"

namespace zorvnet {
namespace {

const std::vector<uint8_t> kPacket = {
    0x91, 0xE4, 0x01, 0x02, 0, 0, 0, 9, 0, 0, 0, 7,  // One CSRC and an extension.
    0,    0,    0,    5,                             // The CSRC.
    0xBE, 0xDE, 0,    2,                             // Two words of elements:
    0xF0, 0xAA, 0,    0x52, 1, 2, 3, 0,              // id 15, padding, id 5, padding.
    0x42};

TEST(NetRtpHeader, ReadsFieldsAndExtensions) {
  const RtpPacket packet(avbase::Buffer::Copy(kPacket));
  EXPECT_TRUE(packet.has_payload);
  EXPECT_TRUE(packet.header.marker);
  EXPECT_EQ(packet.header.payload_type, 100);
  EXPECT_EQ(packet.header.sequence_number, 0x102);
  EXPECT_EQ(packet.header.ssrc, 7u);
  EXPECT_EQ(packet.header.csrcs[0], 5u);
  // Element 5 carries the bytes 1, 2 and 3, and the field keeps the last two. Reading goes on past
  // id 15 to reach it.
  EXPECT_EQ(packet.header.element_5, 0x203);

  // Even 28 of the 29 bytes are refused, as no payload byte follows the header.
  for (size_t size = 1; size < kPacket.size(); ++size) {
    EXPECT_FALSE(RtpPacket(avbase::Buffer::Copy({kPacket.data(), size})).has_payload) << size;
  }
}

TEST(NetRtpHeader, KeepsThreeWordsOfThePrivateProfile) {
  const std::vector<uint8_t> packet = {
      0x90, 100,  0, 1, 0x12, 0x34, 0x56, 0x78, 0,    0,    0, 7,  // Timestamp 0x12345678.
      0xAB, 0xCD, 0, 2, 0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2, 0, 0, 0x42};
  const RtpPacket parsed(avbase::Buffer::Copy(packet));
  EXPECT_EQ(parsed.header.extension_profile, RtpHeader::Profile::kPrivate);
  // The leading 0xA1A2 is not kept, and the third value is the upper half of the timestamp.
  EXPECT_THAT(parsed.header.private_words, testing::ElementsAre(0xB1B2, 0xC1C2, 0x1234));
  EXPECT_TRUE(parsed.has_payload);

  std::vector<uint8_t> short_block = packet;
  short_block[15] = 1;  // One word: too short to hold them.
  EXPECT_THAT(RtpPacket(avbase::Buffer::Copy(short_block)).header.private_words,
              testing::ElementsAre(0, 0, 0));
}

TEST(NetRtpCache, IsBoundedByCountAndAge) {
  nexo::test::ManualClock clock;
  const QosConfig config{.rtp_packet_buffer_size = 3, .rtp_packet_buffer_time = 1000};
  RtpCache cache;
  const auto add = [&] { cache.Add(RtpPacket(avbase::Buffer::Copy(kPacket)), config); };
  for (int i = 0; i < 10; ++i) add();
  // A configured size of 3 leaves four packets.
  EXPECT_EQ(cache.Take(7).size(), 4u);

  add();
  clock.AdvanceMs(1);
  add();
  // The two packets are now 1001 and 1000 ms old; one exactly at the limit stays.
  clock.AdvanceMs(1000);
  cache.RemoveAgeingRtpPackets(config);
  EXPECT_EQ(cache.Take(7).size(), 1u);
}

}  // namespace
}  // namespace zorvnet
