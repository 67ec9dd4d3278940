/*
 * Sends requests as plain packets and relies on a CommandRecorder to repeat them. SendCommand
 * transmits and records; each OnTimer lets the recorder call back into OnSend for a repeat or
 * OnTimeOut for a failure; SignalingResponse ends both by removing the command.
 */
#include "realtime/signaling/recorder/recorder_signaling_processor.h"

#include <iterator>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

void RecorderSignalingProcessor::ClearSignaling(const std::string& url) {
  // An empty url means all commands. Those cleared here get no OnTimeOut from the recorder.
  url.empty() ? recorder_.Clear() : recorder_.Clear(url);
  SignalingProcessor::ClearSignaling(url);
}

void RecorderSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  recorder_.Process();
  // Runs after Process, when OnTimeOut has already taken the expired requests out of pending_.
  ReopenIfAbandoned();
}

void RecorderSignalingProcessor::Reset() {
  NETSDK_LOG(kInfo, "recorder signal reset");
  SignalingProcessor::Reset();
  recorder_.Clear();
}

void RecorderSignalingProcessor::SendCommand(const SignalingCommand::Ref& command) {
  command->need_callback = true;
  TransmitSignal(*command, /*reliable=*/true);
  if (command->reliable) {
    recorder_.AddCommand(command);
  } else {
    // An unreliable command is not recorded, so it has no later resend and no timeout from the
    // recorder. A second copy goes out at once instead.
    TransmitSignal(*command, /*reliable=*/false);
  }
}

void RecorderSignalingProcessor::SendMessage(const skein::Message& message, const std::string&,
                                             bool, bool) {
  const skein::Bytes packet = app_.PackMessage(message, skein::kPlainVersion);
  if (!packet.empty()) callback_.OnSendByteData(packet, /*connect=*/false);
}

void RecorderSignalingProcessor::SignalingResponse(uint16_t msgid, skein::Subtype subtype) {
  // A repeated answer finds nothing to remove and is ignored here.
  if (const SignalingCommand::Ref command = recorder_.RemoveCommand(msgid)) {
    NETSDK_LOG_TAG(kInfo, command->invoke_id, "remove command, msgid=%u sub_type=%d", msgid,
                   static_cast<int>(subtype));
  }
}

void RecorderSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOG(kInfo, "on ip-switch, stream_mode=%d server_type=%d stat=%d nonce=%s history_nonce=%s",
             static_cast<int>(stream_mode_), static_cast<int>(server_type_),
             static_cast<int>(state_), nonce.c_str(), history_nonce_.c_str());
  CheckMobility(nonce);
}

void RecorderSignalingProcessor::OnSend(SignalingCommand& command) {
  // By command type. Requests of the other types are not sent twice.
  static constexpr const char* kNames[] = {"subscribe", "publish", "sub update", "pub update",
                                           "unsub",     "unpub",   "noitfy",     "disconect"};
  const auto index = static_cast<size_t>(command.type);
  // The table covers types 0 to 7. A command beyond it is not transmitted, but it stays recorded
  // and still times out.
  if (index >= std::size(kNames)) {
    NETSDK_LOG_TAG(kError, command.invoke_id, "Send command unkonwn msgid=%u", command.msgid);
    return;
  }
  NETSDK_LOG_TAG(kInfo, command.invoke_id, "Send command %s msgid=%u", kNames[index],
                 command.msgid);
  command.SetCookie(cookie());  // The server may have handed one out meanwhile.
  TransmitSignal(command, /*reliable=*/true);
}

void RecorderSignalingProcessor::OnTimeOut(const SignalingCommand& command) {
  // Taken out before the result is reported, so code that runs from ReportResult no longer finds
  // the request pending.
  pending_.erase(command.msgid);
  ReportResult(command, SignalResult::kTimeout);
  if (command.subtype() == skein::Subtype::kStop) {
    NETSDK_LOG_TAG(kInfo, command.invoke_id, "without %s resp", CommandTypeName(command.type));
  }
}

}  // namespace zorvnet
