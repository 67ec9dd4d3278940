#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "realtime/signaling/signaling_results.h"

namespace zorvnet {

// How a request ended.
struct SignalOutcome {
  SignalResult code = SignalResult::kOk;
  std::string invoke_id;
  SignalCommonStatus status;
  uint16_t server_code = 0;  // The status of the server's final response; 0 without one.
};

struct AcceptedExtensions {
  std::vector<RtpExtensionAnswer> audio;
  std::vector<RtpExtensionAnswer> video;
};

// An event and what comes with it; see SignalEvent.
struct SignalNotice {
  SignalEvent type = SignalEvent::kError;
  std::span<const uint8_t> data;
  int64_t param1 = 0;
  std::string extra;
};

// Everything that the signalling reports. Called on the signalling's thread, from the middle of
// its work: an implementation must not call back into it.
class SignalingBaseCallback {
 public:
  virtual ~SignalingBaseCallback() = default;

  virtual void OnSubscribeResult(const StreamParam& param, const SignalOutcome& outcome,
                                 const AcceptedExtensions& extensions) = 0;
  virtual void OnPublishResult(const StreamParam& param, const SignalOutcome& outcome,
                               const AcceptedExtensions& extensions) = 0;
  virtual void OnSubscribeUpdate(const StreamParam& param, const SignalOutcome& outcome) = 0;
  virtual void OnPublishUpdate(const StreamParam& param, const SignalOutcome& outcome) = 0;
  virtual void OnUnsubscribe(const std::string& url, const SignalOutcome& outcome) = 0;
  virtual void OnUnpublish(const std::string& url, const SignalOutcome& outcome) = 0;

  virtual void OnMessage(const SignalNotice& notice) = 0;
  virtual void OnQosMessage(SignalEvent type, QosMsgParamRef param) = 0;
  virtual void OnFirstTempResponse() = 0;
  virtual void OnMobilityResult(const std::string& domain, const std::string& session_id,
                                const std::string& nonce, const SignalCommonStatus& status) = 0;

  // A packet for the server. `connect` marks the request that opens the link.
  virtual void OnSendByteData(std::span<const uint8_t> packet, bool connect) = 0;
  // The server has acknowledged every reliable message up to `sn`.
  virtual void OnAckSent(uint16_t sn) = 0;
  virtual void OnRetransmission() = 0;
};

}  // namespace zorvnet
