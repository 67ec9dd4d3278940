/*
 * Tests the layer that numbers, acknowledges and resends signalling messages, by joining two
 * instances of it in memory. Each Endpoint is the callback of its own layer and stores what the
 * layer sends, delivers and wants to be woken for. Nothing moves by itself: a test takes the sent
 * packets, passes them to the other layer's OnReceiveData, advances the manual clock and then runs
 * the timers. That leaves loss, reordering and repetition entirely to the test.
 */
#include "realtime/signaling/reliable/reliable_signaling.h"

#include <gmock/gmock.h>

#include <map>
#include <numeric>
#include <random>
#include <utility>

#include "realtime/signaling/fixtures.h"

namespace zorvnet {
namespace {

using skein::Bytes;
using skein::ByteView;
using testing::ElementsAre;

// One end of a link. Its messages carry a 32-bit number.
struct Endpoint : RtcpAppSignalReliableCallback, ReliableSignalingTimeoutMsg::MsgHandler {
  // The packet is 20 bytes, so its length word is 20 / 4 - 1 = 4. The layer inserts its four-byte
  // header after the version byte, which makes the word 5 on the wire.
  void Send(uint32_t number, bool reliable = true) {
    Bytes packet = Hex("8BCC0004 00000001 4E4F5449 03000007 00000000");
    rtc::StoreBigEndian<4>(&packet[16], number);
    layer.SendMsgForReliable(packet, reliable, "", 7, false);
  }

  // Each timer is taken out of the map before it fires, because the layer may add or remove timers
  // while handling it. For the same reason the loop looks up begin() afresh.
  void RunTimers() {
    while (!timers.empty() && timers.begin()->first <= ZorvnetNowMillis()) {
      const auto timer = timers.extract(timers.begin()).mapped();
      layer.TransactionTimeout(timer->sn, timer->msgid);
    }
  }

  std::vector<Bytes> TakeSent() { return std::exchange(sent, {}); }

  int SendDataForSignalReliable(ByteView packet, uint16_t) override {
    sent.emplace_back(packet.begin(), packet.end());
    return 0;
  }
  // The reliability header must be gone again by now, with the length back at 4.
  void RecvDataForSignalReliable(ByteView packet) override {
    ASSERT_EQ(packet.size(), 20u);
    ASSERT_EQ(packet[3], 4);
    received.push_back(rtc::LoadBigEndian<uint32_t>(&packet[16]));
  }
  void OnTransportSnAcked(uint16_t) override {}
  // Several messages can be due in the same millisecond, hence a multimap.
  void SendMsgDelayedMs(const ReliableSignalingTimeoutMsg::Ref& timer, int64_t delay_ms) override {
    timers.emplace(ZorvnetNowMillis() + delay_ms, timer);
  }
  void RemoveMsg(const ReliableSignalingTimeoutMsg::Ref& timer) override {
    std::erase_if(timers, [&](const auto& entry) { return entry.second == timer; });
  }

  RtcpAppSignalReliable layer{*this, *this};
  std::multimap<int64_t, ReliableSignalingTimeoutMsg::Ref> timers;
  std::vector<Bytes> sent;
  std::vector<uint32_t> received;
};

class ReliableLayer : public SignalingTestBase {
 protected:
  // Returns what left at once, which can be fewer than count when the layer queues the rest.
  std::vector<Bytes> SendNumbers(uint32_t count) {
    for (uint32_t number = 0; number < count; ++number) sender_.Send(number);
    return sender_.TakeSent();
  }

  Bytes AckFor(const Bytes& packet) {
    receiver_.layer.OnReceiveData(packet);
    return receiver_.TakeSent().at(0);
  }

  Endpoint sender_;
  Endpoint receiver_;
};

// The unreliable message takes no number: the others get 0 and 1, in the last two bytes of a
// header that begins with 0x10.
TEST_F(ReliableLayer, NumbersReliableMessagesOnly) {
  sender_.Send(0xA);
  sender_.Send(0xB, /*reliable=*/false);
  sender_.Send(0xC);
  EXPECT_THAT(sender_.sent,
              ElementsAre(Hex("8BCC0005 00000001 4E4F5449 03 10000000 000007 0000000A"),
                          Hex("8BCC0005 00000001 4E4F5449 03 00000000 000007 0000000B"),
                          Hex("8BCC0005 00000001 4E4F5449 03 10000001 000007 0000000C")));
  // An unreliable message is delivered without an acknowledgement. Sixteen bytes end inside the
  // reliability header, so that packet is dropped.
  receiver_.layer.OnReceiveData(sender_.sent[1]);
  receiver_.layer.OnReceiveData(std::span(sender_.sent[0]).first(16));
  EXPECT_THAT(receiver_.received, ElementsAre(0xB));
  EXPECT_TRUE(receiver_.sent.empty());
}

// After the flags comes the last number received without a gap, then the first one beyond the gap
// and a bitmap of those after it. With 0002 and 0x11, bits 0 and 4 stand for 3 and 7.
TEST_F(ReliableLayer, AcknowledgesWhatArrivedAndAsksForWhatDidNot) {
  const std::vector<Bytes> packets = SendNumbers(8);
  EXPECT_EQ(AckFor(packets[0]), Hex("9ECC0004 00000000 41434B00 03 00 0000 00 FFFFFF"));
  EXPECT_EQ(AckFor(packets[2]), Hex("9ECC0004 00000000 41434B00 03 80 0000 0002 00 00"));
  EXPECT_EQ(AckFor(packets[3]), Hex("9ECC0004 00000000 41434B00 03 80 0000 0002 01 00"));
  const Bytes with_nack = AckFor(packets[7]);
  EXPECT_EQ(with_nack, Hex("9ECC0005 00000000 41434B00 03 C0 0000 0002 11 01 0004 0003"));
  // This answer still says 0001 although 2 and 3 are already waiting. The repeat of 2 is then
  // answered with 0003, and 2 is not delivered again.
  EXPECT_EQ(AckFor(packets[1]), Hex("9ECC0004 00000000 41434B00 03 00 0001 00 FFFFFF"));
  EXPECT_EQ(AckFor(packets[2]), Hex("9ECC0004 00000000 41434B00 03 00 0003 00 FFFFFF"));
  EXPECT_THAT(receiver_.received, ElementsAre(0, 1, 2, 3));

  // The request names 4, 5 and 6 but not 1, which returns only by its timer. Being resent on
  // request does not put off the timers of the other three.
  sender_.layer.OnReceiveData(with_nack);
  EXPECT_THAT(sender_.TakeSent(), ElementsAre(packets[4], packets[5], packets[6]));
  clock_.AdvanceMs(50);
  sender_.RunTimers();
  EXPECT_THAT(sender_.TakeSent(), ElementsAre(packets[1], packets[4], packets[5], packets[6]));
}

// The waits double from 50 ms. They stop growing at 200 ms for the oldest message and at 3200 ms
// for the other.
TEST_F(ReliableLayer, BacksOffLessForTheOldestMessage) {
  const std::vector<Bytes> packets = SendNumbers(2);
  std::map<Bytes, std::vector<int>> times_ms;
  for (int ms = 1; ms <= 10'000; ++ms) {
    clock_.AdvanceMs(1);
    sender_.RunTimers();
    for (const Bytes& packet : sender_.TakeSent()) times_ms[packet].push_back(ms);
  }
  // The oldest message is resent far more often in ten seconds; its first five times show the
  // pattern.
  times_ms[packets[0]].resize(5);
  EXPECT_THAT(times_ms[packets[0]], ElementsAre(50, 150, 350, 550, 750));
  EXPECT_THAT(times_ms[packets[1]], ElementsAre(50, 150, 350, 750, 1550, 3150, 6350, 9550));
}

// At most 256 messages are under way, so 256 and 257 stay queued.
TEST_F(ReliableLayer, ANewMessageWaitsBehindQueuedOnes) {
  const std::vector<Bytes> packets = SendNumbers(258);
  ASSERT_EQ(packets.size(), 256u);
  Bytes last_ack;
  for (const Bytes& packet : packets) last_ack = AckFor(packet);
  sender_.layer.OnReceiveData(last_ack);
  sender_.Send(258);  // There is room, but 257 has not left yet.
  ASSERT_EQ(sender_.sent.size(), 1u);

  while (!sender_.sent.empty()) sender_.layer.OnReceiveData(AckFor(sender_.TakeSent().at(0)));
  EXPECT_EQ(receiver_.received.size(), 259u);
  EXPECT_TRUE(sender_.timers.empty());
}

// Numbers have 16 bits and wrap after 65,536 messages, which 70,000 exceeds. A burst of 280 also
// overfills the window of 256.
TEST_F(ReliableLayer, DeliversOnceAndInOrderOverABadLinkAndPastTheWrap) {
  SetLogLevel(LogLevel::kOff);
  constexpr uint32_t kCount = 70'000;
  constexpr uint32_t kBurst = 280;
  std::mt19937 random(1);
  // Swaps a packet with one up to three places on, loses one in five and repeats one in ten of the
  // rest.
  const auto carry = [&](Endpoint& from, Endpoint& to) {
    std::vector<Bytes> packets = from.TakeSent();
    for (size_t i = 0; i < packets.size(); ++i) {
      std::swap(packets[i], packets[std::min(i + random() % 4, packets.size() - 1)]);
      if (random() % 5 == 0) continue;
      to.layer.OnReceiveData(packets[i]);
      if (random() % 10 == 0) to.layer.OnReceiveData(packets[i]);
    }
  };

  uint32_t next = 0;
  // The round limit turns a stalled link into a failure instead of an endless loop. A burst starts
  // only when the last has fully arrived, and 70,000 is exactly 250 bursts, so the final count can
  // match.
  for (int round = 0; round < 100'000 && receiver_.received.size() < kCount; ++round) {
    if (receiver_.received.size() == next) {
      for (uint32_t i = 0; i < kBurst; ++i) sender_.Send(next++);
    }
    carry(sender_, receiver_);
    carry(receiver_, sender_);
    clock_.AdvanceMs(25);
    sender_.RunTimers();
  }
  std::vector<uint32_t> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  // Compared as a bool, so that a failure prints a count and not 70,000 numbers.
  EXPECT_TRUE(receiver_.received == expected) << receiver_.received.size() << " received";
}

}  // namespace
}  // namespace zorvnet
