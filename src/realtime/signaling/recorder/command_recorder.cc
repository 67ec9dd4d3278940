/*
 * Holds sent requests in a list until they are answered, cleared or too old. The owner adds a
 * command right after sending it and calls Process regularly, which compares two clocks per
 * command: the age since creation decides on giving up, the time since the last send on a resend.
 * Sending and reporting are left to the callback.
 */
#include "realtime/signaling/recorder/command_recorder.h"

#include <algorithm>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

CommandRecorder::CommandRecorder(CommandRecorderCallback& callback, const SignalConfig& config)
    : callback_(callback), config_(config) {
  NETSDK_LOG(kInfo, "command recoder callback=%p", static_cast<void*>(&callback));
}

void CommandRecorder::AddCommand(SignalingCommand::Ref command) {
  // Starts the resend interval. The timeout runs from created_ms instead, so time spent before
  // this call counts towards it.
  command->last_sent_ms = ZorvnetNowMillis();
  commands_.push_back(std::move(command));
}

std::list<SignalingCommand::Ref>::iterator CommandRecorder::FindCommand(uint16_t msgid) {
  return std::ranges::find(commands_, msgid, &SignalingCommand::msgid);
}

SignalingCommand::Ref CommandRecorder::RemoveCommand(uint16_t msgid) {
  const auto found = FindCommand(msgid);
  if (found == commands_.end()) return nullptr;
  // Moved out first, because erasing the node destroys the reference it holds.
  SignalingCommand::Ref command = std::move(*found);
  commands_.erase(found);
  return command;
}

void CommandRecorder::StopCommandResend(uint16_t msgid) {
  const auto found = FindCommand(msgid);
  if (found == commands_.end()) return;
  NETSDK_LOG(kDebug, "StopCommandResend id  %d", msgid);
  (*found)->resend_stopped = true;
}

void CommandRecorder::Clear(const std::string& url) {
  commands_.remove_if([&](const SignalingCommand::Ref& command) {
    if (command->url != url) return false;
    NETSDK_LOG_TAG(kInfo, command->invoke_id, "clear cmd, msg id=%u, type=%d, url=%s",
                   command->msgid, static_cast<int>(command->subtype()), url.c_str());
    return true;
  });
}

void CommandRecorder::Clear() {
  NETSDK_LOG(kInfo, "clear all cmds, size=%zu", commands_.size());
  commands_.clear();
}

void CommandRecorder::Process() {
  const int64_t now_ms = ZorvnetNowMillis();
  for (auto it = commands_.begin(); it != commands_.end();) {
    SignalingCommand& command = **it;
    // Tested before the resend, so an expired command is not sent once more. It is still in the
    // list during OnTimeOut and is erased afterwards, which is why the callback must leave the
    // list alone.
    if (now_ms - command.created_ms > config_.signal_response_timeout) {
      callback_.OnTimeOut(command);
      it = commands_.erase(it);
    } else {
      ResendIfDue(command, now_ms);
      ++it;
    }
  }
}

void CommandRecorder::ResendIfDue(SignalingCommand& command, int64_t now_ms) {
  if (command.resend_stopped) return;
  // An elapsed time equal to the interval still waits; the resend comes at the first Process after
  // that.
  if (now_ms - command.last_sent_ms <= config_.signal_retransmission_interval) return;
  NETSDK_LOG_TAG(kInfo, command.invoke_id, "resend cmd type=%d, msg id=%d, sendcount=%d",
                 static_cast<int>(command.type), command.msgid, command.send_count);
  // Stamped before the callback, so the next interval starts now whether or not OnSend transmits
  // anything.
  command.last_sent_ms = now_ms;
  ++command.send_count;
  callback_.OnSend(command);
}

}  // namespace zorvnet
