#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "realtime/common/sdk/plugin.h"
#include "realtime/net/qos/zorvrtc_qos.h"

namespace zorvnet {

// Hosts the QoS adapter in the plugin runtime: messages become its calls, and its output messages.
class QosPlugin final : public Plugin, private QosCallback {
 public:
  // Each adapter gets its receive engine from `receive`.
  explicit QosPlugin(ConfigMap config, ReceiveEngineFactory receive = MakeIdleReceiveEngine)
      : Plugin("QosPlugin"), config_(std::move(config)), receive_(std::move(receive)) {}

  // Where packets and notifications for the server go, and received media. Set before the
  // adapter is started.
  void SetBufferDataProcessor(const PluginAddr& addr);
  void SetSignalingProcessor(const PluginAddr& addr);
  void SetMediaDataProcessor(const PluginAddr& addr);

  void OnProcessMsg(Msg& msg) override;
  void OnTime() override;

  // The video frames that the pacers of this plugin's adapters threw out before they had left
  // whole. Any thread.
  int64_t VideoFramesThrownOut() const;
  // Whether a send stream ended at the host's asking still waits for its receiver to acknowledge
  // its last packets, briefly (see ZorvrtcQos::RemoveSendStream()). Any thread.
  bool IsClosingStreams() const { return closing_; }

  // Runs on the plugin's thread whenever a reset reaches an adapter, before it ends its streams.
  static void SetResetHookForTesting(std::function<void()> hook);

 private:
  void OnHandlerLife(const QosHandlerLifeMsg& life);
  // Ours are passed on to signalling, once the stream has gone.
  void OnUnpublish(const UrlMsgBase& stream);
  void PassOnUnpublish(const UrlMsgBase& stream);
  // Ends the streams that have finished waiting for their acknowledgement, with `all` every one.
  void CloseStreams(bool all);
  // Ends those that a change of the stream `url` with the sources `ssrcs` meets.
  void CloseStreamsMet(std::string_view url, std::span<const uint32_t> ssrcs);
  // Returns whether the message was for the adapter.
  bool OnAdapterMsg(Msg& msg);

  void OnSendRtp(avbase::BufferRef packet) override { Send(std::move(packet), false); }
  void OnSendRtcp(avbase::BufferRef packet) override { Send(std::move(packet), true); }
  void OnEncodingStrategy(std::unique_ptr<NetEventBase> event) override;
  void OnFirstEvent(std::unique_ptr<AVFirstEvent> event) override;
  void OnMediaStats(std::unique_ptr<NetStats> event) override;
  void OnNotifySend(QosMsgParamRef param) override;
  void OnNetChange(int mode) override;
  void OnSendVideoPacket(std::shared_ptr<const VideoPacket> packet, uint32_t ssrc, int stream_id,
                         const std::string& track_label) override;
  void OnSendAudioPacket(std::shared_ptr<const AudioPacket> packet, uint32_t ssrc, int stream_id,
                         const std::string& track_label) override;
  void Send(avbase::BufferRef packet, bool rtcp);
  void Deliver(MsgId id, PacketRef packet, uint32_t ssrc, int stream_id,
               const std::string& track_label);

  const ConfigMap config_;
  const ReceiveEngineFactory receive_;
  PluginAddr transport_addr_;
  PluginAddr signaling_addr_;
  PluginAddr media_addr_;
  // The plugin's thread alone changes `qos_`, under `adapter_mutex_` so that other threads may
  // read it.
  mutable std::mutex adapter_mutex_;
  std::unique_ptr<ZorvrtcQos> qos_;
  int64_t thrown_out_by_ended_adapters_ = 0;  // Under `adapter_mutex_`.
  std::atomic<bool> closing_ = false;
};

}  // namespace zorvnet
