#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/byte_reader.h"
#include "realtime/signaling/reliable/unacked_msg_list.h"
#include "realtime/signaling/wire/tlv.h"

namespace zorvnet {

class RtcpAppSignalReliableCallback {
 public:
  virtual ~RtcpAppSignalReliableCallback() = default;

  // Puts a packet on the wire. Returns 0, or -1 if it could not.
  virtual int SendDataForSignalReliable(skein::ByteView packet, uint16_t msgid) = 0;
  // A received packet, without the reliability header. It may be answered from inside the call.
  virtual void RecvDataForSignalReliable(skein::ByteView packet) = 0;
  // This very message was acknowledged.
  virtual void OnMsgAcked(uint16_t /*sn*/) {}
  // Every message up to this one was.
  virtual void OnTransportSnAcked(uint16_t sn) = 0;
};

// Delivers signalling messages once and in order over a lossy socket. A version-3 packet gets four
// more bytes behind its version: a flag, a zero and a sequence number. Each numbered packet is
// acknowledged at once, and resent until then, without limit. Other packets pass through.
//
// It has no thread or timer of its own, and is used from its owner's thread only.
class RtcpAppSignalReliable {
 public:
  RtcpAppSignalReliable(RtcpAppSignalReliableCallback& callback,
                        ReliableSignalingTimeoutMsg::MsgHandler& timers)
      : callback_(callback), timers_(timers) {}

  // `repeat` marks a further copy of a message, which is not logged.
  int SendMsgForReliable(skein::ByteView packet, bool reliable, const std::string& invoke_id,
                         uint16_t msgid, bool repeat);
  void OnReceiveData(skein::ByteView packet);
  // One of its timers fell due.
  void TransactionTimeout(uint16_t sn, uint16_t msgid);
  // Forgets everything and numbers from 0 again. The owner drops the armed timers.
  void Reset();

 private:
  // A first number, and bit i for the number i + 1 after it.
  struct NumberRun {
    uint16_t start_sn = 0;
    uint16_t bitmask = 0;
  };

  struct RtcpAppSignalAckInfo {
    uint16_t ack_sn = 0;  // Everything up to here has arrived.
    std::optional<NumberRun> sack;
    std::optional<NumberRun> nack;
  };

  void SendOneMessage(RtcpAppSignalCachedMsg message);
  void ArmTimer(RtcpAppSignalUnackedMsg& message, int64_t delay_ms);

  void RecvReliableMsg(skein::ByteView packet, uint16_t sn);
  void DeliverInOrder(skein::ByteView packet);
  RtcpAppSignalAckInfo RecvUnConsecutiveSnMsg(skein::ByteView packet, uint16_t sn);
  NumberRun BuildSack(uint16_t sn) const;
  std::optional<NumberRun> BuildNack(uint16_t sn);
  void RecvDeleteReliableHeadThenCallback(skein::ByteView packet);
  void SendAckMsg(const RtcpAppSignalAckInfo& info);

  void AckMsgProcess(skein::ByteView packet);
  void AckTranportSnProcess(uint16_t sn);
  void SackSnProcess(NumberRun run);
  void NackSnProcess(rtc::ByteReader block);
  bool Resend(uint16_t sn);
  void CheckUnSendMsgsWhenRecvAck();

  RtcpAppSignalReliableCallback& callback_;
  ReliableSignalingTimeoutMsg::MsgHandler& timers_;

  uint16_t trans_sn_ = 0;                      // The next number to give.
  std::deque<RtcpAppSignalCachedMsg> unsent_;  // Numbered, waiting for room in `unacked_`.
  RtcpAppSignalUnackedMsgList unacked_;

  uint16_t expected_sn_ = 0;
  uint16_t last_received_sn_ = 0;
  std::map<uint16_t, skein::Bytes> receive_store_;  // Arrived ahead of their turn.
  std::set<uint16_t> nacked_;                       // Asked for and not yet arrived.
};

}  // namespace zorvnet
