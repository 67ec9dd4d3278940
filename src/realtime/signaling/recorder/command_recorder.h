#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "realtime/common/sdk/netsdk_configs.h"
#include "realtime/signaling/signaling_command.h"

namespace zorvnet {

// Neither call may change the recorder's list.
class CommandRecorderCallback {
 public:
  virtual ~CommandRecorderCallback() = default;

  virtual void OnSend(SignalingCommand& command) = 0;
  virtual void OnTimeOut(const SignalingCommand& command) = 0;
};

// Keeps the unanswered requests, and says when each is to be sent again or given up. It knows
// nothing of packets. Signalling thread only.
class CommandRecorder {
 public:
  CommandRecorder(CommandRecorderCallback& callback, const SignalConfig& config);

  // A command that has just been sent.
  void AddCommand(SignalingCommand::Ref command);
  // Returns it, or null if there was none.
  SignalingCommand::Ref RemoveCommand(uint16_t msgid);
  // It still times out.
  void StopCommandResend(uint16_t msgid);
  void Clear(const std::string& url);
  void Clear();

  void Process();

 private:
  std::list<SignalingCommand::Ref>::iterator FindCommand(uint16_t msgid);
  void ResendIfDue(SignalingCommand& command, int64_t now_ms);

  CommandRecorderCallback& callback_;
  const SignalConfig& config_;
  std::list<SignalingCommand::Ref> commands_;
};

}  // namespace zorvnet
