#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realtime/signaling/wire/tlv.h"

namespace zorvnet {

// One arming of a message's resend timer. Timers are told apart by identity, not by number.
struct ReliableSignalingTimeoutMsg {
  using Ref = std::shared_ptr<ReliableSignalingTimeoutMsg>;

  // The timer service. When a timer falls due it forgets it and calls TransactionTimeout().
  class MsgHandler {
   public:
    virtual ~MsgHandler() = default;
    virtual void SendMsgDelayedMs(const Ref& timer, int64_t delay_ms) = 0;
    virtual void RemoveMsg(const Ref& timer) = 0;
  };

  uint16_t sn = 0;
  uint16_t msgid = 0;
};

// A numbered message, exactly as it goes on the wire.
struct RtcpAppSignalCachedMsg {
  skein::Bytes packet;
  uint16_t sn = 0;
  uint16_t msgid = 0;
  std::string invoke_id;
};

struct RtcpAppSignalUnackedMsg : RtcpAppSignalCachedMsg {
  int64_t created_ms = 0;
  uint32_t resend_count = 0;  // By timer; resends for a NACK do not count.
  bool sacked = false;        // Acknowledged, but older messages are not.
  ReliableSignalingTimeoutMsg::Ref timer;
};

// The ring of messages that were sent and not yet acknowledged. Their numbers are consecutive.
class RtcpAppSignalUnackedMsgList {
 public:
  static constexpr size_t kCapacity = 256;

  RtcpAppSignalUnackedMsgList() { Reset(); }
  void Reset();

  bool full() const { return size_ == kCapacity; }
  // The list must not be full, and the message's number must follow the last one's.
  RtcpAppSignalUnackedMsg& AddSignalMsg(RtcpAppSignalCachedMsg message);
  // Null for a number that is not in the list.
  RtcpAppSignalUnackedMsg* FindBySn(uint16_t sn);
  bool CheckIsUackQueueHeader(uint16_t sn) const;

  // Releases every message up to `sn` and adds their timers to `timers`. False for an unknown one.
  bool RecvAckTransportSn(uint16_t sn, std::vector<ReliableSignalingTimeoutMsg::Ref>& timers);
  // Marks one message as received. Returns its timer, if it still had one.
  ReliableSignalingTimeoutMsg::Ref RecvSAckTransportSn(uint16_t sn);

 private:
  static constexpr size_t kSlotCount = kCapacity + 2;

  // The slot of the n-th oldest message.
  size_t IndexOf(size_t n) const { return (head_ + 1 + n) % kSlotCount; }
  uint32_t CountAcknowledged(const RtcpAppSignalUnackedMsg& message);
  void ReleaseOldest();
  void ReleaseSacked();

  std::vector<RtcpAppSignalUnackedMsg> slots_;
  size_t head_ = 0;  // The slot released last.
  size_t size_ = 0;

  // Times from first send to acknowledgement.
  uint32_t max_send_use_time_ms_ = 0;
  uint32_t total_msg_count_ = 0;
  uint32_t total_msg_time_ms_ = 0;
};

}  // namespace zorvnet
