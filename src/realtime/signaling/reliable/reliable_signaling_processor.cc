#include "realtime/signaling/reliable/reliable_signaling_processor.h"

#include <cinttypes>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

void LogTimeout(const char* what, const SignalingCommand& command) {
  NETSDK_LOG_TAG(kInfo, command.invoke_id,
                 "%s timeout, msgid=%u sigtype=%d signal_cost_time=%" PRId64 " sendcnt=%d url=%s",
                 what, command.msgid, static_cast<int>(command.type), command.Status().sct,
                 command.send_count, command.url.c_str());
}

}  // namespace

void ReliableSignalingProcessor::Reset() {
  NETSDK_LOG(kInfo, "reliable signal reset, timeout_msgs=%zu message_sent_record=%zu",
             timeout_msgs_.size(), message_sent_record_.size());
  SignalingProcessor::Reset();
  join_info_ = {};
  connect_message_to_come_ = true;
  layer_.Reset();
  timeout_msgs_.clear();
  message_sent_record_.clear();
}

void ReliableSignalingProcessor::ReceiveJoinInfo(const JoinInfo& info) {
  NETSDK_LOG(kInfo, "reliable signaling receive join info");
  join_info_ = info;
  SignalingProcessor::ReceiveJoinInfo(info);
}

void ReliableSignalingProcessor::SendCommand(const SignalingCommand::Ref& command) {
  if (command->opens_stream()) {
    command->first_request = std::exchange(first_request_to_come_, false);
    command->connect_message = std::exchange(connect_message_to_come_, false);
  }
  if (command->type == CommandType::kRefresh && mobility_.started_ms != 0) {
    mobility_.refresh_msgids.insert(command->msgid);
  }
  if (command->type != CommandType::kNotify) {
    NETSDK_LOG_TAG(kInfo, command->invoke_id,
                   "sig_type=%s sub_type=%s msgid=%d reliable=%d callback=%d url=%s",
                   CommandTypeName(command->type), SubtypeLogName(command->subtype()),
                   command->msgid, command->reliable, command->need_callback, command->url.c_str());
  }
  TransmitSignal(*command, command->reliable);
}

void ReliableSignalingProcessor::SendMessage(const skein::Message& message,
                                             const std::string& invoke_id, bool reliable,
                                             bool repeat) {
  NETSDK_LOG(kDebug, "ReliableSignalingProcessor SendMessage");
  const skein::Bytes packet = app_.PackMessage(message, skein::kReliableVersion);
  if (!packet.empty())
    layer_.SendMsgForReliable(packet, reliable, invoke_id, message.msgid, repeat);
}

int ReliableSignalingProcessor::SendDataForSignalReliable(skein::ByteView packet, uint16_t msgid) {
  const SignalingCommand* const command = FindPending(msgid);
  const bool connect = command != nullptr && command->connect_message;
  if (connect) NETSDK_LOG(kInfo, "create_connect_msg msgid is %d", msgid);
  callback_.OnSendByteData(packet, connect);
  return 0;
}

void ReliableSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOG(kInfo,
             "Receive WanIpPortSwitched, stream_mode_=%d server_type=%d stat=%d nonce2=%s "
             "history_nonce=%s",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_),
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  if (CheckMobility(nonce)) history_nonce_ = nonce;
}

SignalingCommand* ReliableSignalingProcessor::FindPending(uint16_t msgid) const {
  const auto entry = pending_.find(msgid);
  return entry != pending_.end() ? entry->second.get() : nullptr;
}

void ReliableSignalingProcessor::SendMsgDelayedMs(const Timer& timer, int64_t delay_ms) {
  const auto position = timeout_msgs_.emplace(ZorvnetNowMillis() + delay_ms, timer);
  if (position != timeout_msgs_.begin()) return;

  SignalingCommand* const command = FindPending(timer->msgid);
  if (command == nullptr || !message_sent_record_.emplace(timer->sn, timer->msgid).second) return;
  command->transport_sn = timer->sn;
  NETSDK_LOG_TAG(kInfo, command->invoke_id, "save sent record: sn=%u msgid=%u sigtype=%d url=%s",
                 timer->sn, timer->msgid, static_cast<int>(command->type), command->url.c_str());
}

void ReliableSignalingProcessor::RemoveMsg(const Timer& timer) {
  std::erase_if(timeout_msgs_, [&](const auto& entry) { return entry.second == timer; });
  if (const auto record = message_sent_record_.extract(timer->sn)) {
    NETSDK_LOG(kInfo, "remove acked record: sn=%u msgid=%u", record.key(), record.mapped());
  }
}

void ReliableSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  RunDueTimers();
  // A withdrawal adds to the map on the way, which leaves the walk valid.
  for (const auto& [msgid, command] : pending_) {
    if (!command->timed_out) OnTimeOutMessage(*command);
  }
}

void ReliableSignalingProcessor::RunDueTimers() {
  const int64_t now_ms = ZorvnetNowMillis();
  while (!timeout_msgs_.empty() && timeout_msgs_.begin()->first <= now_ms) {
    const Timer timer = timeout_msgs_.extract(timeout_msgs_.begin()).mapped();
    callback_.OnRetransmission();
    if (SignalingCommand* const command = FindPending(timer->msgid)) ++command->send_count;
    layer_.TransactionTimeout(timer->sn, timer->msgid);
  }
}

// A command that has timed out stays pending, so that a late response is still acknowledged.
void ReliableSignalingProcessor::OnTimeOutMessage(SignalingCommand& command) {
  if (command.type == CommandType::kRefresh) {  // It has no limit and is never reported.
    command.timed_out = true;
    return;
  }
  const int64_t elapsed_ms = command.Status().sct;
  const int limit_ms =
      command.first_request ? config_.sfu_connect_timeout : config_.signal_response_timeout;
  if (elapsed_ms < limit_ms) return;

  command.timed_out = true;
  command.need_callback = false;
  NETSDK_LOG_TAG(kInfo, command.invoke_id,
                 "timeout process, state=%d sn=%d msgid=%u timeout=%" PRId64
                 " sigtype=%d sendcnt=%d url=%s",
                 static_cast<int>(state_), command.transport_sn, command.msgid, elapsed_ms,
                 static_cast<int>(command.type), command.send_count, command.url.c_str());
  if (command.opens_stream()) {
    OnStreamTimeout(command);
  } else if (command.subtype() != skein::Subtype::kStop) {
    LogTimeout("sig", command);
    ReportResult(command, SignalResult::kTimeout);
  }
}

void ReliableSignalingProcessor::OnStreamTimeout(const SignalingCommand& command) {
  const bool is_publish = command.type == CommandType::kPublish;
  LogTimeout(is_publish ? "pub" : "sub", command);
  SendSignaling(MakeStopRequest(is_publish ? CommandType::kUnpublish : CommandType::kUnsubscribe,
                                command.url, command.invoke_id));
  if (!command.first_request) return ReportResult(command, SignalResult::kTimeout);

  NETSDK_LOG_TAG(kInfo, command.invoke_id, "first response timeout, msgid=%u sigtype=%d url=%s",
                 command.msgid, static_cast<int>(command.type), command.url.c_str());
  ReportResult(command, SignalResult::kFirstRequestTimeout);
}

}  // namespace zorvnet
