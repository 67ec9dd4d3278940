#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "realtime/signaling/reliable/reliable_signaling.h"
#include "realtime/signaling/signaling_processor.h"

namespace zorvnet {

// The processor for real-time communication. Every message goes through the reliable layer, whose
// timers it runs. A request that gets no final response in time is reported as failed, and a
// publish or subscribe is then withdrawn.
//
// Not final: nothing in the SDK begins an address-change exchange yet, so tests begin one in a
// subclass.
class ReliableSignalingProcessor : public SignalingProcessor,
                                   private RtcpAppSignalReliableCallback,
                                   private ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  ReliableSignalingProcessor(SignalingBaseCallback& callback, const SignalConfig& config)
      : SignalingProcessor(StreamMode::kRtc, callback, config), layer_(*this, *this) {}

  void OnTimer() override;
  void Reset() override;
  void ReceiveJoinInfo(const JoinInfo& info) override;

 private:
  using Timer = ReliableSignalingTimeoutMsg::Ref;

  void SendCommand(const SignalingCommand::Ref& command) override;
  void SendMessage(const skein::Message& message, const std::string& invoke_id, bool reliable,
                   bool repeat) override;
  void ReceivePacket(skein::ByteView packet) override { layer_.OnReceiveData(packet); }
  void OnMobility(const std::string& nonce) override;

  int SendDataForSignalReliable(skein::ByteView packet, uint16_t msgid) override;
  void RecvDataForSignalReliable(skein::ByteView packet) override { app_.OnReceivePacket(packet); }
  void OnTransportSnAcked(uint16_t sn) override { callback_.OnAckSent(sn); }
  void SendMsgDelayedMs(const Timer& timer, int64_t delay_ms) override;
  void RemoveMsg(const Timer& timer) override;

  SignalingCommand* FindPending(uint16_t msgid) const;
  void RunDueTimers();
  void OnTimeOutMessage(SignalingCommand& command);
  void OnStreamTimeout(const SignalingCommand& command);

  RtcpAppSignalReliable layer_;
  std::multimap<int64_t, Timer> timeout_msgs_;        // By due time, then in arming order.
  std::map<uint16_t, uint16_t> message_sent_record_;  // Sequence number to message id, for the log.
  JoinInfo join_info_;  // Kept until the next reset for those who join; nothing here reads it.
  bool first_request_to_come_ = true;
  bool connect_message_to_come_ = true;
};

}  // namespace zorvnet
