#include "realtime/signaling/skein_signaling.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/signaling/notifications.h"
#include "realtime/signaling/recorder/recorder_signaling_processor.h"
#include "realtime/signaling/reliable/reliable_signaling_processor.h"
#include "realtime/signaling/signaling_helper.h"

namespace zorvnet {
namespace {

// Marks the header sent with a publish or subscribe request.
constexpr uint8_t kStreamRequestField6 = 1;

std::unique_ptr<SignalingProcessor> MakeProcessor(StreamMode mode, SignalingBaseCallback& callback,
                                                  const SignalConfig& config) {
  if (mode == StreamMode::kRtc)
    return std::make_unique<ReliableSignalingProcessor>(callback, config);
  return std::make_unique<RecorderSignalingProcessor>(mode, callback, config);
}

}  // namespace

SkeinSignaling::SkeinSignaling(StreamMode mode, SignalingBaseCallback& callback)
    : callback_(callback), signaling_sender_(MakeProcessor(mode, callback, config_)) {
  NETSDK_LOG(kInfo, "create signal handler, mode=%d, handler=%p", static_cast<int>(mode),
             static_cast<void*>(signaling_sender_.get()));
}

void SkeinSignaling::Publish(StreamRequestMsg& msg) {
  skein::PubParam body = BuildPubParam(msg.param, signaling_sender_->cookie(),
                                       msg.requested_extensions, msg.invocation);
  body.common.sdp_header.field6 = kStreamRequestField6;
  NETSDK_LOG_TAG(kInfo, msg.invocation, "[first_frame] SkeinSignaling Pub, url=%s",
                 body.url.c_str());
  NETSDK_LOG_TAG(kInfo, msg.invocation, "[first_frame] Pub SkeinSignaling, mini_sdp=%s",
                 ToString(body.sdp).c_str());
  SendStreamRequest(CommandType::kPublish, msg, std::move(body));
}

void SkeinSignaling::Subscribe(StreamRequestMsg& msg) {
  skein::SubParam body = BuildSubParam(msg.param, signaling_sender_->cookie(),
                                       msg.requested_extensions, msg.invocation);
  body.common.sdp_header.field6 = kStreamRequestField6;
  NETSDK_LOG_TAG(kInfo, msg.invocation, "[first_frame] SkeinSignaling Sub, url=%s",
                 body.url.c_str());
  NETSDK_LOG_TAG(kInfo, msg.invocation, "[first_frame] SkeinSignaling Sub, mini_sdp=%s",
                 ToString(body.sdp).c_str());
  SendStreamRequest(CommandType::kSubscribe, msg, std::move(body));
}

void SkeinSignaling::PublishUpdate(StreamRequestMsg& msg) {
  skein::UpdParam body = BuildPubUpdParam(msg.param, msg.track_updates, msg.invocation);
  NETSDK_LOG_TAG(kInfo, msg.invocation, "SkeinSignaling PubUpdate, url=%s", body.url.c_str());
  NETSDK_LOG_TAG(kInfo, msg.invocation, "SkeinSignaling PubUpdate, mini_sdp=%s",
                 ToString(body.sdp).c_str());
  SendStreamRequest(CommandType::kPublishUpdate, msg, std::move(body));
}

void SkeinSignaling::SubscribeUpdate(StreamRequestMsg& msg) {
  skein::UpdParam body = BuildSubUpdParam(msg.param, msg.track_updates, msg.invocation);
  NETSDK_LOG_TAG(kInfo, msg.invocation, "SkeinSignaling SubUpdate, url=%s", body.url.c_str());
  NETSDK_LOG_TAG(kInfo, msg.invocation, "SkeinSignaling SubUpdate, mini_sdp=%s",
                 ToString(body.sdp).c_str());
  SendStreamRequest(CommandType::kSubscribeUpdate, msg, std::move(body));
}

void SkeinSignaling::SendStreamRequest(CommandType type, const StreamRequestMsg& msg,
                                       skein::MessageBody body) {
  signaling_sender_->SendSignaling({type, msg.param.url, std::move(body), msg.invocation});
}

void SkeinSignaling::Unpublish(const std::string& url, const std::string& invoke_id) {
  NETSDK_LOG_TAG(kInfo, invoke_id, "Send command unpub, url=%s", url.c_str());
  SendStop(CommandType::kUnpublish, url, invoke_id);
  callback_.OnUnpublish(url, {.invoke_id = invoke_id});
}

void SkeinSignaling::Unsubscribe(const std::string& url, const std::string& invoke_id) {
  NETSDK_LOG_TAG(kInfo, invoke_id, "send unsub cmd, url=%s", url.c_str());
  SendStop(CommandType::kUnsubscribe, url, invoke_id);
  callback_.OnUnsubscribe(url, {.invoke_id = invoke_id});
}

void SkeinSignaling::SendStop(CommandType type, const std::string& url,
                              const std::string& invoke_id) {
  signaling_sender_->ClearSignaling(url);
  signaling_sender_->SendSignaling(MakeStopRequest(type, url, invoke_id));
}

void SkeinSignaling::Disconnect() {
  NETSDK_LOG(kInfo, "sig disconnected");
  signaling_sender_->SendSignaling(
      {.type = CommandType::kDisconnect, .body = skein::DisconnectParam{}, .reliable = false});
  signaling_sender_->ClearCookie();
  signaling_sender_->ClearSignaling("");
  callback_.OnMessage({.type = SignalEvent::kDisconnected});
}

int SkeinSignaling::SendRtcpNotify(const NotifySendMsg& msg) {
  if (!msg.param) return -1;
  std::optional<skein::NotifyParam> body = BuildNotifyParam(*msg.param);
  if (!body) return -1;
  signaling_sender_->SendSignaling(
      {.type = CommandType::kNotify, .body = std::move(*body), .reliable = false});
  return 0;
}

void SkeinSignaling::OnTransportStatistic(const TransportStatisticMsg& msg) {
  if (msg.statistics.period.received_packets != 0) signaling_sender_->MarkHeard();
}

void SkeinSignaling::RegisterConfig(const SignalConfig& config) {
  NETSDK_LOG(kInfo, "signal config, heartbeat=[%d, %d], sfu conn=%d, signal=[%d, %d]",
             config.heartbeat_response_timeout, config.heartbeat_retransmission_interval,
             config.sfu_connect_timeout, config.signal_response_timeout,
             config.signal_retransmission_interval);
  const bool usable =
      std::min({config.heartbeat_response_timeout, config.heartbeat_retransmission_interval,
                config.sfu_connect_timeout, config.signal_response_timeout,
                config.signal_retransmission_interval}) >= 1;
  if (!usable) NETSDK_LOG(kError, "invalid signaling config, change to default");
  config_ = usable ? config : SignalConfig{};
}

void SkeinSignaling::SetClientRole(uint8_t role) {
  auto known = static_cast<ClientRole>(role);
  const char* name = "";
  if (known == ClientRole::kAnchor) {
    name = "anchor";
  } else if (known == ClientRole::kAudience) {
    name = "audience";
  } else {
    known = ClientRole::kNone;
  }
  NETSDK_LOG(kInfo, "client role, original value=%d, name=%s", role, name);
  signaling_sender_->SetClientRole(known);
}

void SkeinSignaling::Reset() {
  NETSDK_LOG(kInfo, "skein signaling reset, handler=%p",
             static_cast<void*>(signaling_sender_.get()));
  signaling_sender_->Reset();
}

}  // namespace zorvnet
