#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "realtime/common/transport.h"
#include "realtime/qos/call/call.h"
#include "realtime/qos/call/send_stream_config.h"
#include "realtime/qos/call/worker_queue.h"
#include "realtime/qos/control/encoder_advice.h"
#include "realtime/qos/engine_callbacks.h"

namespace rtqos {

// Turns what the engine's parts report into the host's callbacks: packets at once, everything else
// on the worker queue. Any thread.
class HostAdapter final : public Transport, public StatEventCallback, public VideoDynamicObserver {
 public:
  struct RealSnRange {
    uint16_t begin = 0;
    uint16_t end = 0;
    uint16_t received = 0;
  };

  // `redistribute` shares the bandwidth out again; it is called on the worker queue.
  HostAdapter(QosCallbacks callbacks, WorkerQueue& worker, Call& call,
              std::function<void()> redistribute);

  bool SendRtp(std::span<const uint8_t> packet, const RtpSendOptions& options) override;
  bool SendRtcp(std::span<const uint8_t> packet) override;
  void OnMilestone(const network_event_t& event) override;
  void OnVideoStatusStrategy(uint32_t ssrc, const UpdateStatusResult& result) override;
  void OnVideoEventStrategy(uint32_t ssrc, const UpdateEventResult& result) override;
  void OnTriggerBWStragtegy(uint32_t ssrc) override;

  // Reports for the server about a stream that we receive: that its non-standard coding tools
  // cannot be decoded, and which of its packets have arrived.
  void NotifyScc(std::string_view msid, bool need_ack, uint32_t ssrc);
  void NotifyRcc(std::string_view msid, bool need_ack, uint32_t ssrc);
  void NotifyRealSn(bool need_ack, uint32_t ssrc, std::span<const RealSnRange> ranges);

  bool wants_audio_strategy() const { return callbacks_.audio_strategy != nullptr; }
  void OnAudioStrategy(const rqse_audio_strategy_s& strategy);
  bool wants_net_change() const { return callbacks_.net_change != nullptr; }
  void OnNetChange(uint32_t mode);

 private:
  // Always through the queue, so that the host is never called under one of the engine's locks.
  template <typename Callback, typename... Arguments>
  void Deliver(const Callback& callback, const Arguments&... arguments) {
    if (callback) worker_.Post([&callback, arguments...] { callback(arguments...); });
  }

  const QosCallbacks callbacks_;
  WorkerQueue& worker_;
  Call& call_;
  const std::function<void()> redistribute_;
};

}  // namespace rtqos
