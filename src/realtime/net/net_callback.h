#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "realtime/common/sdk/messages.h"
#include "realtime/net/media_event.h"
#include "realtime/net/packet.h"
#include "realtime/net/qos/receive_engine.h"

// What the network SDK and its host give each other.
namespace zorvnet {

// How a request ended.
enum class NetResult {
  kOk = 0,
  kFailed = -1,
  kForbidden = -3,  // Server code 403.
  kTimeout = -4,    // No final answer.
  kNotFound = -5,   // 404.
  kDnsFailed = -6,  // The host's code for NetEvent::kDnsFailed.
  kServer511 = -7,
  kUseFallback = -8,  // 611.
  kServer501 = -12,
  kReset = -13,  // Cut short by ZorvNet::Reset().
  kNoTracks = -14,
};

struct PublishResult {
  std::string invocation;
  StreamParam param;  // As the server has accepted it.
  SignalCommonStatus status;
  uint16_t server_code = 0;  // The status of the server's final response; 0 without one.
};

struct UnpublishResult {
  std::string invocation;
  int stream_id = -1;
  SignalCommonStatus status;
};

struct MobilityResult {
  std::string domain;
  std::string session_id;
  std::string nonce;
  SignalCommonStatus status;
};

// key=value items joined by '&', for reports.
std::string SignalStatusToString(const SignalCommonStatus& status);
std::string PublishResultToString(const PublishResult& result, NetResult code);
std::string UnpublishResultToString(const UnpublishResult& result, NetResult code);

// Called on the engine's thread, which other calls of the SDK wait for: a callback must not call
// ZorvNet.
class ZorvNetCallBack {
 public:
  virtual ~ZorvNetCallBack() = default;

  virtual void OnPublish(const PublishResult& result, NetResult code) = 0;
  virtual void OnUnPublish(const UnpublishResult& result, NetResult code) = 0;
  virtual void OnMediaEvents(const NetEventBase& event) = 0;

  virtual void OnPublishUpdate(const PublishResult&, NetResult) {}
  virtual void OnSubscribe(const PublishResult&, NetResult) {}
  virtual void OnSubscribeUpdate(const PublishResult&, NetResult) {}
  virtual void OnUnSubscribe(const UnpublishResult&, NetResult) {}
  virtual void OnMobility(const MobilityResult&) {}
  // A received video frame of a subscribed stream; `url` is the stream's track label.
  virtual void OnVideoPacket(int /*stream_id*/, const std::string& /*url*/, uint32_t /*ssrc*/,
                             std::shared_ptr<const VideoPacket> /*packet*/) {}
};

struct ZorvNetConfig {
  // Decodes the audio of subscribed streams. Not owned; may be null.
  AudioDecoderFactory* media_callback = nullptr;
  ZorvNetCallBack* callback = nullptr;  // Must outlive the engine.
  JoinInfo join_info = {};              // For StreamMode::kRtc only.
  ConfigMap config_map = {};            // See netsdk_configs.h.
  StreamMode stream_mode = StreamMode::kWend;
};

}  // namespace zorvnet
