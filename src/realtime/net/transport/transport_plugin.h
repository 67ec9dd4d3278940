#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/common/sdk/plugin.h"
#include "realtime/net/transport/socket_transport.h"

namespace zorvnet {

// Owns the socket. Sends what the signalling and QoS plugins hand it, sorts what arrives between
// the two, and reports traffic, failures and the server's silences to the engine.
class TransportPlugin final : public Plugin, private MediaReceiver {
 public:
  TransportPlugin() : Plugin("TransportPlugin") {}

  // Set before the first connect.
  void SetSignalingProcessor(const PluginAddr& addr) { signaling_addr_ = addr; }
  void SetMediaDataProcessor(const PluginAddr& addr) { media_addr_ = addr; }

  void OnProcessMsg(Msg& msg) override;
  void OnTime() override;

  // For how long the server has sent no report and no feedback (RTCP): since the last that came,
  // or since the connect before any. 0 before the first connect. Any thread.
  int64_t MillisWithoutFeedback() const;

 private:
  static constexpr int64_t kSilenceStepMs = 5000;

  // What the plugin's thread and the I/O thread share. Starts afresh with each connect request.
  struct Traffic {
    int report_interval_ms = 0;
    TrafficCounts total = {};
    TrafficCounts period = {};
    int64_t last_report_ms = 0;
    int64_t silence_ms = 0;
    int64_t silence_threshold_ms = kSilenceStepMs;
    int last_error = 0;
    int64_t last_error_ms = 0;
  };

  void OnConnect(const TransportConnectMsg& request);
  void Connect(const std::string& tag);
  void OnSocketChange(const TransportSocketChangeMsg& request);

  void OnReceiveRtpRtcp(avbase::BufferRef datagram) override;
  void OnSendResult(size_t bytes) override;
  void OnSocketEvent(TransportEvent event) override;

  void Count(uint64_t TrafficCounts::*counter, uint64_t amount);
  // These two need `mutex_`, as does the one above.
  void StatisticInfo(bool notify_signaling);
  void TrackSilence();

  PluginAddr signaling_addr_;
  PluginAddr media_addr_;
  ServerInfo server_;
  std::string url_;
  TransportType type_ = TransportType::kUdp;
  TransConfig config_;

  std::mutex mutex_;
  Traffic traffic_;
  std::atomic<int64_t> last_feedback_ms_ = 0;  // SDK clock.

  std::unique_ptr<SocketTransport> transport_;  // Last, because its thread uses the rest.
};

}  // namespace zorvnet
