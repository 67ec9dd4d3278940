/*
 * Pins down the byte layout of the signaling messages, from single TLV items to whole RTCP APP
 * packets. Packing is compared with literal hex, after the SSRC has been checked and cut out.
 * Receiving is checked through a handler that records which callback ran, with packets that must
 * be dispatched and others that must be dropped.
 */
#include <gmock/gmock.h>

#include "realtime/signaling/fixtures.h"
#include "realtime/signaling/wire/skein_rtcp_app.h"

namespace zorvnet::skein {
namespace {

using testing::ElementsAre;

TEST(Tlv, FindsRepeatedItemsAndStopsAtOneThatIsCutShort) {
  // An item is one byte of type, two of length and then the value, and 0x16 is type 22. The last
  // item announces nine bytes but has two.
  const Bytes list = Hex("16 0001 41 | 05 0004 0A0B0C0D | 16 0000 | 16 0001 42 | 07 0009 0102");
  const TLVReader reader(list);
  // The empty item counts and takes index 1, which puts B at index 2. ReadStrings leaves it out.
  EXPECT_EQ(reader.Count(22), 3u);
  EXPECT_EQ(reader.ReadString(22, 2), "B");
  EXPECT_THAT(reader.ReadStrings(22), ElementsAre("A", "B"));
  EXPECT_TRUE(reader.ReadBytes(7).empty());

  uint8_t byte = 0;
  // Item 5 holds four bytes, and a one-byte read takes the first.
  EXPECT_TRUE(reader.ReadU8(5, byte));
  EXPECT_EQ(byte, 0x0A);
  // The 9 is there to show that a failed read leaves its output alone.
  uint32_t word = 9;
  EXPECT_FALSE(reader.ReadU32(7, word));
  EXPECT_EQ(word, 9u);
}

TEST(SkeinRtcpApp, PacksEachKindOfMessage) {
  SubParam subscribe;
  subscribe.url = "u";
  subscribe.msids = {"a", "v"};
  // The length field counts 32-bit words less one, the missing SSRC included: the connect packet
  // has five words and says 4. Items are filled up with FF to a whole word, so the five bytes of
  // the publish update get three more. An acknowledgement carries no items, even though its body
  // has a code.
  const struct {
    Subtype subtype;
    MsgType msgtype;
    MessageBody body;
    const char* hex;  // With the SSRC left out.
  } cases[] = {
      {Subtype::kConnect, MsgType::kRequest, ConnectParam{.target = {7}},
       "80CC0004 434F4E00 02000102 03000107"},
      {Subtype::kSubscribe, MsgType::kRequest, subscribe,
       "82CC0008 53554200 02000102 03000175 0C000100 18000100 16000161 16000176"},
      {Subtype::kPublishUpdate, MsgType::kRequest, UpdParam{.entries = {{0, "v"}}},
       "83CC0005 50554255 02000102 0500020076 FFFFFF"},
      {Subtype::kStop, MsgType::kRequest, StopParam{.url = "u"},
       "85CC0006 53544F50 02000102 03000175 0100020000 FFFFFF"},
      {Subtype::kHeartbeat, MsgType::kRequest, HeartbeatParam{2},
       "87CC0004 48454254 02000102 28000102"},
      {Subtype::kMtuEnd, MsgType::kRequest, MtuParam{1200, 1},
       "89CC0006 4D545545 02000102 0A000204B0 0B000101 FFFFFF"},
      {Subtype::kNotify, MsgType::kFinalResponse, FinalResponse{.code = 200},
       "8BCC0005 4E4F5449 02010102 01000200C8 FFFFFF"},
      {Subtype::kPublish, MsgType::kFinalResponseAck, FinalResponse{.code = 200},
       "81CC0003 50554200 02030102"},
      {Subtype{12}, MsgType::kRequest, {}, "8CCC0003 554E4B4E 02000102"},
  };
  const SkeinRtcpApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes packet = app.PackMessage({0x0102, 0, c.subtype, c.msgtype, &c.body}, kPlainVersion);
    // The SSRC belongs to the app object, so it is compared with GetSsrc and then erased to leave
    // bytes that a literal can match.
    EXPECT_EQ(rtc::LoadBigEndian<uint32_t>(&packet.at(4)), app.GetSsrc());
    packet.erase(packet.begin() + 4, packet.begin() + 8);
    EXPECT_EQ(packet, Hex(c.hex));
  }
}

TEST(SkeinRtcpApp, PacksNothingThatIsTooLarge) {
  // 70,000 is beyond a 16-bit item length. 5,000 would fit there and is still refused, so the
  // packet has a lower limit of its own.
  for (const size_t size : {5'000, 70'000}) {
    const MessageBody body = StopParam{.url = std::string(size, 'x')};
    EXPECT_TRUE(SkeinRtcpApp().PackMessage({.subtype = Subtype::kStop, .body = &body}, 2).empty());
  }
}

TEST(SkeinRtcpApp, RewritesTheIdOfAWholeHeaderOnly) {
  Bytes packet = Hex("81CC0003 00000001 50554200 02000102");
  // The id is in bytes 14 and 15, so a span of 15 bytes would hold only half of it.
  EXPECT_FALSE(SkeinRtcpApp::RewriteMsgId(std::span(packet).first(15), 0xABCD));
  EXPECT_TRUE(SkeinRtcpApp::RewriteMsgId(packet, 0xABCD));
  EXPECT_EQ(packet, Hex("81CC0003 00000001 50554200 0200ABCD"));
}

// Keeps the latest callback only; an empty string means that none ran.
struct Handler : SkeinRtcpAppHandlerInterface {
  void OnRequest(const Message&) override { seen = "request"; }
  void OnFinalResponse(const Message&) override { seen = "final"; }
  void OnTempResponse(const Message&) override { seen = "temporary"; }
  void OnMobility(const std::string& nonce) override { seen = "mobility " + nonce; }

  std::string seen;
};

TEST(SkeinRtcpApp, DispatchesOnlyWhatAServerMaySend) {
  // 0xA1 is 0x81 with the padding bit set, and the last byte then gives the number of padding
  // bytes. DEADBEEF lies after the 16 bytes that the length covers and does no harm. A mobility
  // packet has neither name nor message id: what follows the SSRC is the nonce, which may be
  // empty.
  const struct {
    const char* hex;
    std::string seen;
  } cases[] = {
      {"85CC0003 00000001 53544F50 02000001", "request"},
      {"81CC0003 00000001 50554200 02010001 DEADBEEF", "final"},
      {"81CC0003 00000001 50554200 02020001", "temporary"},
      {"A1CC0004 00000001 50554200 02010001 00000004", "final"},
      {"8DCC0002 00000001 61626364", "mobility abcd"},
      {"8DCC0001 00000001", "mobility "},
      {"81CC0003 00000001 50554200 02000001", ""},           // A server does not publish.
      {"81CC0003 00000001 50554200 02030001", ""},           // An acknowledgement.
      {"89CC0003 00000001 4D545545 02010001", ""},           // Sent only.
      {"81CC0004 00000001 50554200 02010001", ""},           // Shorter than it says.
      {"41CC0003 00000001 50554200 02010001", ""},           // RTCP version 1.
      {"A1CC0004 00000001 50554200 02010001 00000000", ""},  // No padding after all.
      {"A1CC0004 00000001 50554200 02010001 00000014", ""},  // More padding than payload.
      {"8DC80002 00000001 61626364", ""},                    // Not APP.
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // New for each case, so nothing seen earlier carries over, and declared before the app that
    // points to it, so it is destroyed later.
    Handler handler;
    SkeinRtcpApp app;
    app.SetHandler(&handler);
    EXPECT_EQ(app.OnReceivePacket(Hex(c.hex)), !c.seen.empty());
    EXPECT_EQ(handler.seen, c.seen);
  }
}

}  // namespace
}  // namespace zorvnet::skein
