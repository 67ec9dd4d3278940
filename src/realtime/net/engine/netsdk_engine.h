#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "realtime/common/sdk/plugin.h"
#include "realtime/net/dns/dns_plugin.h"
#include "realtime/net/engine/engine_helper.h"
#include "realtime/net/engine/stream_info_manager.h"
#include "realtime/net/net_callback.h"
#include "realtime/net/qos/qos_plugin.h"
#include "realtime/net/transport/transport_plugin.h"
#include "realtime/signaling/signaling_plugin.h"

namespace zorvnet {

// The centre of the network SDK. It owns and wires the other plugins, leads each stream from the
// choice of a server to the server's answer, and turns what the plugins report into the host's
// callbacks.
//
// ZorvNet calls it from one thread at a time, never the engine's own; see there for the operations.
// Messages and callbacks run on the thread it shares with the signalling.
class NetsdkEngine final : public Plugin {
 public:
  explicit NetsdkEngine(const ZorvNetConfig& config);
  ~NetsdkEngine() override;

  void Start();
  void Stop();
  void Reset();
  int SetUserConfig(const UserConfig& config);
  int Publish(const StreamParam& param, const std::string& invocation);
  int UnPublish(int stream_id, const std::string& invocation);
  int WriteFrame(int stream_id, const std::string& track_label, PacketRef packet);
  int64_t MillisWithoutFeedback() const { return transport_.MillisWithoutFeedback(); }
  // The video frames that were written and never sent: those the pacer threw out, and those
  // still queued for the QoS adapter when the media stopped, at a reset or the end.
  int64_t VideoFramesThrownOut() const {
    return qos_.VideoFramesThrownOut() + video_frames_cleared_;
  }

  void OnProcessMsg(Msg& msg) override;
  void OnTime() override;

 private:
  enum class State { kOff = 0, kStarted = 1, kResolving = 2, kServerKnown = 3 };

  // What is known of the current connection, and forgotten with it.
  struct Connection {
    std::optional<ServerInfo> redirection;
    ServerList candidates;
    ServerInfo server;  // Of the last connect request.
    bool udp_switching_tcp = false;
    bool ip_switching = false;
    int64_t last_stats_time_ms = 0;
  };

  // The streams that were waiting for an answer when the engine was reset.
  struct EngineResetCallBackMsg : MsgOf<MsgId::kEngineResetCallBack> {
    std::vector<StreamInfoRef> streams;
  };

  // netsdk_engine.cc: life cycle.
  void ParseConfiguration(const ConfigMap& map);
  void RegisterPlugins();
  void PostHandlerLife(bool start);
  void PostSignalConfig();
  bool CheckWorking() const;  // Needs `mutex_`.
  void FinishUnpublishing();
  void SuspendMedia();
  void DisconnectSignaling();
  void PluginReset();
  std::array<Plugin*, 4> ThreadedPlugins() { return {&signaling_, &transport_, &qos_, this}; }

  // netsdk_engine_requests.cc: the way to the server. All but the last need `mutex_`.
  void StartStream(StreamInfo& stream);
  void SendJoinInfo(const std::string& url, const std::string& server);
  void RequestConnect(const std::string& url, const ServerInfo& server, const std::string& tag);
  void RequestStream(StreamInfo& stream);
  void Degrade();
  void OnDnsResult(const DnsResultMsg& result);

  // netsdk_engine_results.cc: the server's answers.
  void OnStreamResult(StreamResultMsg& result, Service service, bool update);
  // These two need `mutex_`. The first returns whether the host is to be told.
  bool ApplyStreamResult(StreamResultMsg& result, Service service, bool update);
  void AcceptStream(StreamInfo& stream, StreamResultMsg& result, bool update);
  void OnStopResult(const UrlResultMsg& result, Service service);
  void OnResetCallBack(const EngineResetCallBackMsg& msg);
  void ReportResult(Service service, bool update, const PublishResult& result, NetResult code);

  // netsdk_engine_events.cc: everything else that the plugins report.
  void OnEvent(const EventMsg& msg);
  void OnSignalingCallback(const SignalingCallbackMsg& msg);
  void OnServerNotification(const SignalingCallbackMsg& msg);
  void OnLinkEvent(const SignalingCallbackMsg& msg);
  void OnNotifyStopRequest(const SignalingCallbackMsg& msg);
  void OnMobility(const SignalingMobilityResult& result);
  void OnRemoteIpChange(const SignalingSlbIpChangeMsg& msg);
  void OnNetworkDetection(int mode);
  void CheckDnsTimeout();
  void ReportEvent(const NetEventBase& event, const char* timing_name);

  void OnReceivedPacket(const PacketMsg& msg);

  ZorvNetCallBack& callback_;
  AudioDecoderFactory* const audio_decoder_factory_;
  const StreamMode stream_mode_;
  const JoinInfo join_info_;
  TransConfig trans_config_;
  QosConfig qos_config_;
  RuntimeConfig runtime_config_;

  // Never held during a callback, or while waiting for a plugin.
  std::mutex mutex_;
  State state_ = State::kOff;
  StreamInfoManager streams_;
  Connection connection_;
  SignalConfig signal_config_;
  TransportType transport_type_ = TransportType::kUdp;
  // Set while a time-out of the first request would still lead to a try over TCP.
  std::optional<int> fallback_connect_timeout_ms_;

  // The engine's thread only.
  TransportStatistics transport_statistics_;
  SignalingStatistics signaling_statistics_;
  // Written as the media stops, read by any thread.
  std::atomic<int64_t> video_frames_cleared_ = 0;

  SignalingPlugin signaling_;
  TransportPlugin transport_;
  DnsPlugin dns_;
  QosPlugin qos_;
};

}  // namespace zorvnet
