#pragma once

#include <cstdint>
#include <string>

#include "realtime/signaling/recorder/command_recorder.h"
#include "realtime/signaling/signaling_processor.h"

namespace zorvnet {

// The processor for live streaming. Its packets are not acknowledged: a request is packed and sent
// again at a fixed interval until the server answers it, or its time is up.
class RecorderSignalingProcessor final : public SignalingProcessor,
                                         private CommandRecorderCallback {
 public:
  RecorderSignalingProcessor(StreamMode mode, SignalingBaseCallback& callback,
                             const SignalConfig& config)
      : SignalingProcessor(mode, callback, config), recorder_(*this, config) {}

  void ClearSignaling(const std::string& url) override;
  void OnTimer() override;
  void Reset() override;

 private:
  void SendCommand(const SignalingCommand::Ref& command) override;
  void SendMessage(const skein::Message& message, const std::string& invoke_id, bool reliable,
                   bool repeat) override;
  void SignalingResponse(uint16_t msgid, skein::Subtype subtype) override;
  void StopSignalingResend(uint16_t msgid) override { recorder_.StopCommandResend(msgid); }
  void OnMobility(const std::string& nonce) override;

  void OnSend(SignalingCommand& command) override;
  void OnTimeOut(const SignalingCommand& command) override;

  CommandRecorder recorder_;
};

}  // namespace zorvnet
