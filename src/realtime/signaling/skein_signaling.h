#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "realtime/common/sdk/messages.h"
#include "realtime/signaling/signaling_callback.h"
#include "realtime/signaling/signaling_processor.h"

namespace zorvnet {

// The signalling client of the media server. It turns the engine's requests into messages for the
// processor of its stream mode, which reports to the callback. Signalling thread only.
class SkeinSignaling {
 public:
  // `callback` outlives the client.
  SkeinSignaling(StreamMode mode, SignalingBaseCallback& callback);

  // These enter the payload types they choose into the message's tracks.
  void Publish(StreamRequestMsg& msg);
  void Subscribe(StreamRequestMsg& msg);
  void PublishUpdate(StreamRequestMsg& msg);
  void SubscribeUpdate(StreamRequestMsg& msg);

  // These drop what is pending for the stream and report success without waiting for the server.
  void Unpublish(const std::string& url, const std::string& invoke_id);
  void Unsubscribe(const std::string& url, const std::string& invoke_id);
  void Disconnect();

  // Returns -1 if the message holds no record that a client sends.
  int SendRtcpNotify(const NotifySendMsg& msg);

  int OnReceiveData(const ByteDataMsg& msg) { return signaling_sender_->OnReceiveData(msg); }
  void OnTransportStatistic(const TransportStatisticMsg& msg);
  void OnTimer() { signaling_sender_->OnTimer(); }

  void ReceiveJoinInfo(const JoinInfoMsg& msg) { signaling_sender_->ReceiveJoinInfo(msg.info); }
  // One unusable value brings back the defaults of all.
  void RegisterConfig(const SignalConfig& config);
  const SignalConfig& GetConfig() const { return config_; }
  void SetClientRole(uint8_t role);
  // Keeps the configuration.
  void Reset();

 private:
  void SendStreamRequest(CommandType type, const StreamRequestMsg& msg, skein::MessageBody body);
  void SendStop(CommandType type, const std::string& url, const std::string& invoke_id);

  SignalingBaseCallback& callback_;
  SignalConfig config_;
  const std::unique_ptr<SignalingProcessor> signaling_sender_;
};

}  // namespace zorvnet
