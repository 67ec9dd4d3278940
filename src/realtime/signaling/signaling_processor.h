#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "realtime/common/sdk/messages.h"
#include "realtime/signaling/signaling_callback.h"
#include "realtime/signaling/signaling_command.h"
#include "realtime/signaling/wire/skein_rtcp_app.h"

namespace zorvnet {

enum class ClientRole : uint8_t { kNone = 0, kAnchor = 1, kAudience = 2 };

// An exchange of refresh requests after the client's public address has changed.
struct MobilityRecord {
  void Reset();

  int64_t started_ms = 0;  // 0 while there is none.
  std::set<uint16_t> refresh_msgids;
  std::string session_id;
  std::string domain;
  std::string nonce;
};

// The signalling link to the server: it matches responses to requests, answers the server's own
// requests and keeps the heartbeat. There is no connect exchange. The first request opens the
// link, and later ones are held until the server has accepted a publish or subscribe, or the one
// that was opening the link has failed.
//
// A subclass decides how messages are made to arrive and when a request is given up.
// Signalling thread only.
class SignalingProcessor : private skein::SkeinRtcpAppHandlerInterface {
 public:
  // `callback` and `config` outlive the processor; `config` may change between calls.
  SignalingProcessor(StreamMode mode, SignalingBaseCallback& callback, const SignalConfig& config);
  ~SignalingProcessor() override;

  // Sends the request, holds it until the link is up, or drops it if it would end something that
  // has not begun.
  void SendSignaling(SignalingRequest request);
  // Forgets the pending requests for `url`. An empty one means all, and the held ones too.
  virtual void ClearSignaling(const std::string& url);
  // Returns -1 for a message that holds no signalling packet.
  int OnReceiveData(const ByteDataMsg& msg);
  virtual void OnTimer();
  // Keeps the client role and goes on counting message ids.
  virtual void Reset();

  // A client that has joined a channel sends every request at once.
  virtual void ReceiveJoinInfo(const JoinInfo& info);
  void SetClientRole(ClientRole role) { client_role_ = role; }
  const std::string& cookie() const { return cookie_; }
  void ClearCookie() { cookie_.clear(); }
  // Any traffic from the server shows that the link is alive.
  void MarkHeard();

 protected:
  enum class State { kConnected = 0, kConnecting = 1, kNotConnected = 2 };
  enum class ServerType { kJoined = 0, kDirect = 1 };

  // A command that has its id and, if an answer is expected, is pending.
  virtual void SendCommand(const SignalingCommand::Ref& command) = 0;
  // `repeat` marks a message that need not be logged.
  virtual void SendMessage(const skein::Message& message, const std::string& invoke_id,
                           bool reliable, bool repeat) = 0;
  virtual void ReceivePacket(skein::ByteView packet) { app_.OnReceivePacket(packet); }
  // The request has its final response.
  virtual void SignalingResponse(uint16_t /*msgid*/, skein::Subtype /*subtype*/) {}
  // The server has the request, and its final response is still to come.
  virtual void StopSignalingResend(uint16_t /*msgid*/) {}

  // One packet if `reliable`, otherwise three.
  void TransmitSignal(const SignalingCommand& command, bool reliable);
  // Reports a result that consists of `code` alone, through the callback of the command's type.
  void ReportResult(const SignalingCommand& command, SignalResult code);
  // Takes an address change without a nonce for the loss of the link. True if there is a link and
  // a nonce.
  bool CheckMobility(const std::string& nonce);
  // Run after pending requests have ended without an answer.
  void ReopenIfAbandoned();

  const StreamMode stream_mode_;
  SignalingBaseCallback& callback_;
  const SignalConfig& config_;
  skein::SkeinRtcpApp app_;
  State state_ = State::kNotConnected;
  ServerType server_type_ = ServerType::kDirect;
  std::map<uint16_t, SignalingCommand::Ref> pending_;  // By message id.
  MobilityRecord mobility_;
  std::string history_nonce_;

 private:
  // All times are on the SDK clock, and 0 for "never".
  struct Heartbeat {
    int64_t last_heard_ms = 0;
    int64_t warned_ms = 0;
    int64_t last_posted_ms = 0;
    bool beating = false;
  };

  uint16_t NextMsgId() { return next_msgid_++; }
  void SavePendingSignal(const SignalingCommand::Ref& command);
  void SendSignalingWithCookie(SignalingRequest request);
  void SendHoldOnMsg();
  void SetConnected();
  void HandleSignalLost(SignalLostReason reason);

  void PostHeartbeatRequest();
  void OnReceiveHeartBeat(uint16_t code);
  void OnHeartBroken();
  void OnHeartRecovered();
  void OnHeartWarned();

  // What the server sends (signaling_responses.cc).
  void OnRequest(const skein::Message& message) override;
  void OnFinalResponse(const skein::Message& message) override;
  void OnTempResponse(const skein::Message& message) override;
  bool IsDuplicateRequest(uint16_t msgid);
  void AnswerRequest(const skein::Message& request);
  void OnNotification(const skein::NotifyParam& notify);
  bool LeavesPending(const SignalingCommand& command, const skein::Message& message);
  void Conclude(SignalingCommand& command, const skein::Message& message);
  void AcknowledgeResponse(const skein::Message& response);
  bool RetryWithCookie(SignalingCommand& command, const skein::FinalResponse& response);
  void OnStreamResponse(SignalingCommand& command, const skein::Message& message);
  void OnUpdateResponse(const SignalingCommand& command, const skein::Message& message);
  void OnStopResponse(const SignalingCommand& command, uint16_t code);
  void OnDisconnectResponse(const SignalingCommand& command, uint16_t code);
  void OnRefreshResponse(uint16_t msgid, const skein::FinalResponse& response);

  uint16_t next_msgid_ = 100;
  std::vector<SignalingRequest> held_;
  std::map<uint16_t, int64_t> received_requests_ms_;  // When each recent server request came.
  std::string cookie_;
  std::string trace_id_;  // From the last temporary response.
  bool temp_response_reported_ = false;
  Heartbeat heartbeat_;
  ClientRole client_role_ = ClientRole::kNone;
  ClientRole heartbeat_role_ = ClientRole::kNone;  // As last sent.
};

}  // namespace zorvnet
