/*
 * Adds numbering, acknowledgement and resending to signalling packets. On the way out a reliable
 * message gets the next number and a four-byte head, then is sent with a timer or queued in
 * unsent_ while unacked_ is full. It stays in unacked_, resent by timer or on a NACK, until an
 * acknowledgement releases it and lets a queued one follow. On the way in, messages that arrive
 * early wait in receive_store_ until the gap closes, and each reliable arrival is answered with an
 * acknowledgement. Numbers are 16 bits wide and wrap, so distances are computed modulo 65536.
 */
#include "realtime/signaling/reliable/reliable_signaling.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <utility>

#include "base/byte_writer.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/rtcp/packets/rtcp_packet.h"
#include "realtime/signaling/wire/skein_rtcp_app.h"

namespace zorvnet {
namespace {

using skein::Bytes;
using skein::ByteView;

// Shorter packets pass unchanged in both directions. As the head is added to packets of at least
// 16 bytes, one that carries it has 20 or more.
constexpr size_t kMinMessageSize = 16;
constexpr size_t kHeadOffset = skein::kAppHeaderSize + 1;  // Behind the version.
constexpr size_t kHeadSize = 4;
constexpr uint8_t kReliableFlag = 0x10;

constexpr uint8_t kHasSack = 0x80;
constexpr uint8_t kHasNack = 0x40;
constexpr int kSackBits = 8;
constexpr int kNackBits = 16;
constexpr size_t kSackSize = 3;
constexpr size_t kNackEntrySize = 4;
// An acknowledgement: version, flags and the acknowledged number, then at most one SACK, the count
// of NACK entries and at most one entry.
constexpr size_t kAckHeaderSize = 4;
// Comes to 4 + 3 + 1 + 4 = 12 bytes, the size of the fixed buffer in SendAckMsg. A second NACK
// entry or a wider SACK mask would need it raised.
constexpr size_t kMaxAckSize = kAckHeaderSize + kSackSize + 1 + kNackEntrySize;
constexpr uint16_t kAckMsgId = 0xFFFF;

// A number 0 to 1000 ahead of the expected one counts as new; a greater distance, modulo 65536,
// counts as old.
constexpr uint16_t kReceiveWindow = 1000;
// A single skipped number may only be late; the sender's timer covers that and long gaps.
constexpr uint16_t kMinNackedGap = 2;

// The wait after the n-th resend. The oldest message holds up all others, so it backs off less.
constexpr std::array<int64_t, 7> kBackoffMs = {50, 100, 200, 400, 800, 1600, 3200};
// An index into kBackoffMs: the oldest message waits at most 200 ms between resends, others up to
// 3200 ms.
constexpr size_t kOldestBackoffLimit = 2;

// Replaces the first `removed` bytes behind the version and corrects the RTCP length.
Bytes ReplaceHead(ByteView packet, size_t removed, ByteView inserted) {
  // The packet must reach at least `removed` bytes past the version. OnReceiveData makes sure of
  // that by reading the whole head before a packet gets here or into the store.
  Bytes result;
  result.reserve(packet.size() + inserted.size());
  rtc::ByteWriter writer(result);
  writer.WriteBytes(packet.first(kHeadOffset));
  writer.WriteBytes(inserted);
  writer.WriteBytes(packet.subspan(kHeadOffset + removed));
  // RTCP gives its length in 32-bit words less one: 24 bytes with a head added become 28, so the
  // field is 28 / 4 - 1 = 6. Adding or removing four bytes keeps the packet a whole number of
  // words.
  writer.PatchU16(2, static_cast<uint16_t>(result.size() / 4 - 1));
  return result;
}

Bytes InsertHead(ByteView packet, uint8_t flags, uint16_t sn) {
  // The number goes out high byte first: sn 258 ends the head with 1, 2.
  const uint8_t head[kHeadSize] = {flags, 0, static_cast<uint8_t>(sn >> 8),
                                   static_cast<uint8_t>(sn)};
  return ReplaceHead(packet, 0, head);
}

template <typename Visitor>
void ForEachNumber(uint16_t start_sn, uint16_t bitmask, Visitor visit) {
  // The start is part of the run whatever the mask says: start 20 with mask 0b101 visits 20, 21
  // and 23. The cast below lets a run pass from 65535 to 0.
  visit(start_sn);
  for (int bit = 0; bit < kNackBits; ++bit) {
    if (bitmask >> bit & 1) visit(static_cast<uint16_t>(start_sn + 1 + bit));
  }
}

}  // namespace

void RtcpAppSignalReliable::Reset() {
  // Logged before the clearing, while the old numbers and sizes are still there.
  NETSDK_LOG(kInfo,
             "[n_sig][relsig] reliable signal reset, trans sn=%u, recv sn=[%u, %u], unsend "
             "size=%zu, recv stor size=%zu, recv nack size=%zu",
             trans_sn_, last_received_sn_, expected_sn_, unsent_.size(), receive_store_.size(),
             nacked_.size());
  unacked_.Reset();
  unsent_.clear();
  receive_store_.clear();
  nacked_.clear();
  trans_sn_ = expected_sn_ = last_received_sn_ = 0;
}

int RtcpAppSignalReliable::SendMsgForReliable(ByteView packet, bool reliable,
                                              const std::string& invoke_id, uint16_t msgid,
                                              bool repeat) {
  const char* const inv = invoke_id.c_str();
  // Tested first, so that the version byte read below lies inside the packet.
  if (packet.size() < kMinMessageSize) return callback_.SendDataForSignalReliable(packet, msgid);
  if (packet[skein::kAppHeaderSize] == skein::kPlainVersion) {
    NETSDK_LOG(kInfo, "[n_sig][relsig][inv:%s][send] version2 msg msgid %d data len %zu", inv,
               msgid, packet.size());
    return callback_.SendDataForSignalReliable(packet, msgid);
  }
  if (!reliable) {
    if (!repeat)
      NETSDK_LOG(kInfo, "[n_sig][relsig][inv:%s][send][firsd] send unreliable msgid %d ", inv,
                 msgid);
    return callback_.SendDataForSignalReliable(InsertHead(packet, 0, 0), msgid);
  }

  // Taken before the choice between sending and queueing, so numbers follow the order of the
  // calls. A queued message already carries its number in its head.
  const uint16_t sn = trans_sn_++;
  RtcpAppSignalCachedMsg message{InsertHead(packet, kReliableFlag, sn), sn, msgid, invoke_id};
  // It must not overtake a queued message: that one's acknowledgement would release it too.
  if (unacked_.full() || !unsent_.empty()) {
    NETSDK_LOG(kInfo, "[n_sig][relsig][inv:%s][send] cache sig msgid %d sn %d", inv, msgid, sn);
    unsent_.push_back(std::move(message));
    return 0;
  }
  if (!repeat)
    NETSDK_LOG(kInfo, "[n_sig][relsig][inv:%s][send][firsd] send msgid %d sn %d", inv, msgid, sn);
  SendOneMessage(std::move(message));
  return 0;
}

void RtcpAppSignalReliable::SendOneMessage(RtcpAppSignalCachedMsg message) {
  RtcpAppSignalUnackedMsg& sent = unacked_.AddSignalMsg(std::move(message));
  // The result is not used: the timer armed next sends the message again in any case. For the same
  // reason SendMsgForReliable returns 0 for a reliable message.
  callback_.SendDataForSignalReliable(sent.packet, sent.msgid);
  ArmTimer(sent, kBackoffMs.front());
}

void RtcpAppSignalReliable::ArmTimer(RtcpAppSignalUnackedMsg& message, int64_t delay_ms) {
  // The message keeps a reference to its timer, so that an acknowledgement can cancel it. Each
  // rearming replaces the reference with that of the new timer.
  message.timer = std::make_shared<ReliableSignalingTimeoutMsg>(
      ReliableSignalingTimeoutMsg{message.sn, message.msgid});
  timers_.SendMsgDelayedMs(message.timer, delay_ms);
}

void RtcpAppSignalReliable::TransactionTimeout(uint16_t sn, uint16_t msgid) {
  const bool is_oldest = unacked_.CheckIsUackQueueHeader(sn);
  RtcpAppSignalUnackedMsg* const message = unacked_.FindBySn(sn);
  // The message is no longer held, so the chain of timers ends here without a new one.
  if (message == nullptr) {
    NETSDK_LOG(kError, "[n_sig][relsig][inv:][send][resend] find msg failed msgid %d sn %d", msgid,
               sn);
    return;
  }
  ++message->resend_count;
  NETSDK_LOG(kInfo,
             "[n_sig][relsig][inv:%s][send][resend] msgid %d sn %d is_header %d resend count %u "
             "delay time %" PRId64,
             message->invoke_id.c_str(), msgid, sn, is_oldest, message->resend_count,
             ZorvnetNowMillis() - message->created_ms);
  callback_.SendDataForSignalReliable(message->packet, msgid);
  const size_t limit = is_oldest ? kOldestBackoffLimit : kBackoffMs.size() - 1;
  // The count was raised above, so the waits run 50, 100, 200 and then stay at 200 for the oldest,
  // or go on to 400 and up to 3200 for the others. A message that becomes the oldest drops to the
  // shorter limit at its next timeout.
  ArmTimer(*message, kBackoffMs[std::min<size_t>(message->resend_count, limit)]);
}

void RtcpAppSignalReliable::OnReceiveData(ByteView packet) {
  rtc::ByteReader reader(packet);
  reader.Skip(1);
  const bool is_app = reader.ReadU8() == static_cast<uint8_t>(rtqos::rtcp::PacketType::kApp);
  // Acknowledgements are taken out before the version and size tests; they carry no sequence
  // number and are not acknowledged themselves.
  if (is_app && skein::SubtypeOf(packet) == skein::Subtype::kReliableAck) {
    return AckMsgProcess(packet);
  }

  reader.Skip(skein::kAppHeaderSize - reader.position());
  const uint8_t version = reader.ReadU8();
  if (!is_app || packet.size() < kMinMessageSize || version == skein::kPlainVersion) {
    return callback_.RecvDataForSignalReliable(packet);
  }
  if (version != skein::kReliableVersion) {
    NETSDK_LOG(kError, "[n_sig][relsig] this is not support version,version=%d", version);
    return;
  }

  const bool reliable = (reader.ReadU8() & kReliableFlag) != 0;
  reader.Skip(1);
  const uint16_t sn = reader.ReadU16();
  if (!reader.ok()) return;
  reliable ? RecvReliableMsg(packet, sn) : RecvDeleteReliableHeadThenCallback(packet);
}

void RtcpAppSignalReliable::RecvReliableMsg(ByteView packet, uint16_t sn) {
  nacked_.erase(sn);
  // Unsigned wrap sorts old from new: with 5 expected, 7 is 2 ahead, while 3 is 65534 ahead and
  // falls outside the window.
  const uint16_t ahead = sn - expected_sn_;
  if (ahead > kReceiveWindow) {  // Also a copy of one that was delivered.
    NETSDK_LOG(kInfo, "[n_sig][relsig] reliable recv msg sn is not match: %d, expect is %d", sn,
               expected_sn_);
    // The sender may be repeating itself because an acknowledgement was lost, so the current state
    // is sent again. With 0 expected this names 65535.
    return SendAckMsg({.ack_sn = static_cast<uint16_t>(expected_sn_ - 1)});
  }

  // In the in-order case this stays at `sn` even if stored messages follow it out; each of those
  // was named in a SACK when it arrived.
  RtcpAppSignalAckInfo ack{.ack_sn = sn};
  if (ahead == 0) {
    DeliverInOrder(packet);
    // Delivery moves expected_sn_ on, which drives the loop. With 5, 6 and 8 stored, the arrival
    // of 4 delivers 4, 5 and 6, then stops at 7 and leaves 8 in the store. The extracted node
    // keeps the bytes alive during delivery.
    while (const auto stored = receive_store_.extract(expected_sn_))
      DeliverInOrder(stored.mapped());
  } else {
    ack = RecvUnConsecutiveSnMsg(packet, sn);
  }
  // Set after BuildNack has run, since that measures the gap from the previous arrival.
  last_received_sn_ = sn;
  SendAckMsg(ack);
}

void RtcpAppSignalReliable::DeliverInOrder(ByteView packet) {
  NETSDK_LOG(kDebug, "[n_sig][relsig] recv reliable msg, sn is %d, len is %zu", expected_sn_,
             packet.size());
  RecvDeleteReliableHeadThenCallback(packet);
  ++expected_sn_;
}

void RtcpAppSignalReliable::RecvDeleteReliableHeadThenCallback(ByteView packet) {
  callback_.RecvDataForSignalReliable(ReplaceHead(packet, kHeadSize, {}));
}

RtcpAppSignalReliable::RtcpAppSignalAckInfo RtcpAppSignalReliable::RecvUnConsecutiveSnMsg(
    ByteView packet, uint16_t sn) {
  // Stored before the SACK is built, because BuildSack's search for a first number ends at `sn` at
  // the latest. A duplicate leaves the copy already held.
  receive_store_.try_emplace(sn, packet.begin(), packet.end());
  return {static_cast<uint16_t>(expected_sn_ - 1), BuildSack(sn), BuildNack(sn)};
}

// The stored numbers from eight below `sn` up to `sn`, which is one of them.
RtcpAppSignalReliable::NumberRun RtcpAppSignalReliable::BuildSack(uint16_t sn) const {
  // Starting eight below puts `sn` at bit 7 at most, so the mask fits the single byte SendAckMsg
  // writes.
  NumberRun run{.start_sn = static_cast<uint16_t>(sn - kSackBits)};
  while (!receive_store_.contains(run.start_sn)) ++run.start_sn;
  // With 5 and 7 stored and 8 arriving, the run starts at 5; bit 0 stands for the missing 6, bits
  // 1 and 2 for 7 and 8, which gives mask 6.
  for (uint16_t bit = 0, number = run.start_sn; number != sn; ++bit) {
    if (receive_store_.contains(++number)) run.bitmask |= 1 << bit;
  }
  return run;
}

// The numbers skipped between the last message and `sn`.
std::optional<RtcpAppSignalReliable::NumberRun> RtcpAppSignalReliable::BuildNack(uint16_t sn) {
  NETSDK_LOG(
      kInfo,
      "[n_sig][relsig] RtcpAppSignalReliable create nack, last recv sn is : %d ,now trans_sn: %d",
      last_received_sn_, sn);
  // A number at or behind the last arrival wraps to a huge gap and so asks for nothing: 12 after
  // 14 gives 65533.
  const uint16_t gap = sn - last_received_sn_ - 1;
  if (gap < kMinNackedGap || gap > kNackBits) return std::nullopt;
  // The first missing number is the start and the rest are mask bits. After 10, an arrival of 14
  // leaves a gap of 3: start 11 and mask (1 << 2) - 1 = 3, that is 11, 12 and 13.
  const NumberRun run{static_cast<uint16_t>(last_received_sn_ + 1),
                      static_cast<uint16_t>((1 << (gap - 1)) - 1)};
  ForEachNumber(run.start_sn, run.bitmask, [&](uint16_t number) { nacked_.insert(number); });
  return run;
}

void RtcpAppSignalReliable::SendAckMsg(const RtcpAppSignalAckInfo& info) {
  const NumberRun sack = info.sack.value_or(NumberRun{});
  const NumberRun nack = info.nack.value_or(NumberRun{});
  std::array<uint8_t, kMaxAckSize> storage;
  rtc::FixedByteWriter writer(storage);
  writer.WriteU8(skein::kReliableVersion);
  writer.WriteU8((info.sack ? kHasSack : 0) | (info.nack ? kHasNack : 0));
  writer.WriteU16(info.ack_sn);
  if (info.sack) {
    NETSDK_LOG(kInfo,
               "[n_sig][relsig] RtcpAppSignalReliable create ACK have_sack: start: %d, bitmask: %d",
               sack.start_sn, sack.bitmask);
    writer.WriteU16(sack.start_sn);
    writer.WriteU8(static_cast<uint8_t>(sack.bitmask));
  }
  // Written even when it is 0; the reader finds the NACK block by its place behind the optional
  // SACK.
  writer.WriteU8(info.nack ? 1 : 0);  // The number of NACK entries.
  if (info.nack) {
    NETSDK_LOG(
        kInfo,
        "[n_sig][relsig] RtcpAppSignalReliable create ACK have_nack: start: %d , bitmask: %d",
        nack.start_sn, nack.bitmask);
    writer.WriteU16(nack.start_sn);
    writer.WriteU16(nack.bitmask);
  }
  NETSDK_LOG(kDebug,
             "[n_sig][relsig][send] ack ack_sn:%d have_sack:%d sack_start_sn:%d sack_bitmask: %d "
             "have_nack:%d nack_start_sn:%d nack_bitmask:%d",
             info.ack_sn, info.sack.has_value(), sack.start_sn, sack.bitmask, info.nack.has_value(),
             nack.start_sn, nack.bitmask);
  callback_.SendDataForSignalReliable(
      skein::WriteAppPacket(skein::Subtype::kReliableAck, 0, writer.written()), kAckMsgId);
}

void RtcpAppSignalReliable::AckMsgProcess(ByteView packet) {
  rtc::ByteReader reader(packet);
  reader.Skip(kHeadOffset);
  const uint8_t flags = reader.ReadU8();
  const uint16_t ack_sn = reader.ReadU16();
  if (!reader.ok()) {
    NETSDK_LOG(kError, "[n_sig][relsig] ack is too short, len=%zu, min=%zu", packet.size(),
               kMinMessageSize);
    return;
  }
  // The order follows the layout of the packet, as each optional block starts where the one before
  // it ended. The queue is looked at last, when the acknowledgements have had their effect on
  // unacked_.
  AckTranportSnProcess(ack_sn);
  if ((flags & kHasSack) && reader.remaining() >= kSackSize) {
    // Braces evaluate from left to right, so the start is read before the mask. With parentheses
    // the order would not be fixed.
    SackSnProcess({reader.ReadU16(), reader.ReadU8()});
  }
  // Strictly greater, because the count byte comes before the entry: at least five bytes are
  // needed.
  if ((flags & kHasNack) && reader.remaining() > kNackEntrySize) NackSnProcess(reader);
  CheckUnSendMsgsWhenRecvAck();
}

void RtcpAppSignalReliable::AckTranportSnProcess(uint16_t sn) {
  std::vector<ReliableSignalingTimeoutMsg::Ref> timers;
  if (!unacked_.RecvAckTransportSn(sn, timers)) {
    NETSDK_LOG(kInfo, "[n_sig][relsig] reliable recv ack sn: %d RecvAckTransportSn ret: -1", sn);
    return;
  }
  // Reported for the number in the packet alone; lower messages released with it are covered by
  // OnTransportSnAcked.
  callback_.OnMsgAcked(sn);
  callback_.OnTransportSnAcked(sn);
  for (const auto& timer : timers) timers_.RemoveMsg(timer);
}

void RtcpAppSignalReliable::SackSnProcess(NumberRun run) {
  ForEachNumber(run.start_sn, run.bitmask, [&](uint16_t sn) {
    const ReliableSignalingTimeoutMsg::Ref timer = unacked_.RecvSAckTransportSn(sn);
    NETSDK_LOG(kInfo, "[n_sig][relsig] RtcpAppSignalReliable::SackSnProcess recv Sack sn is : %d",
               sn);
    // No timer means nothing to cancel or report for this number. The return leaves the lambda,
    // and the rest of the run is still visited.
    if (!timer) return;
    timers_.RemoveMsg(timer);
    callback_.OnMsgAcked(sn);
  });
}

void RtcpAppSignalReliable::NackSnProcess(rtc::ByteReader block) {
  // The count comes from the packet, so the bytes left bound the loop as well. The reader is a
  // copy, and the caller's position does not move.
  for (int count = block.ReadU8(); count > 0 && block.remaining() >= kNackEntrySize; --count) {
    const NumberRun run{block.ReadU16(), block.ReadU16()};
    ForEachNumber(run.start_sn, run.bitmask, [&](uint16_t sn) {
      const bool is_start = sn == run.start_sn;
      NETSDK_LOG(kInfo, "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack %s %d",
                 is_start ? "start sn is : lp_start_sn" : "sn is :", sn);
      if (Resend(sn)) return;
      NETSDK_LOG(kWarn,
                 is_start ? "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack start "
                            "sn is %d,can not find msg."
                          : "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack sn is "
                            ": %d, can not find msg.",
                 sn);
    });
  }
}

bool RtcpAppSignalReliable::Resend(uint16_t sn) {
  const RtcpAppSignalUnackedMsg* const message = unacked_.FindBySn(sn);
  // An extra copy beside the timer's schedule: neither the resend count nor the armed timer
  // changes.
  if (message != nullptr) callback_.SendDataForSignalReliable(message->packet, message->msgid);
  return message != nullptr;
}

void RtcpAppSignalReliable::CheckUnSendMsgsWhenRecvAck() {
  // One acknowledgement packet lets at most one queued message go, even if it freed more room.
  // That message's own acknowledgement brings the next one.
  if (unacked_.full() || unsent_.empty()) return;
  RtcpAppSignalCachedMsg message = std::move(unsent_.front());
  unsent_.pop_front();
  SendOneMessage(std::move(message));
}

}  // namespace zorvnet
