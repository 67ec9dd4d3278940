#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "realtime/common/sdk/plugin.h"
#include "realtime/signaling/signaling_callback.h"
#include "realtime/signaling/signaling_results.h"

namespace zorvnet {

class SkeinSignaling;

// Hosts the signalling client on a ticking plugin thread. Requests and received packets come in as
// messages (messages.h); results and events go to the event address (signaling_results.h), and
// packets to the transport address.
class SignalingPlugin final : public Plugin, private SignalingBaseCallback {
 public:
  explicit SignalingPlugin(StreamMode mode);
  ~SignalingPlugin() override;

  // Set before the first request.
  void SetTransportAddr(const PluginAddr& addr) { transport_addr_ = addr; }

  void OnProcessMsg(Msg& msg) override;
  void OnTime() override;

 private:
  void OnSubscribeResult(const StreamParam& param, const SignalOutcome& outcome,
                         const AcceptedExtensions& extensions) override;
  void OnPublishResult(const StreamParam& param, const SignalOutcome& outcome,
                       const AcceptedExtensions& extensions) override;
  void OnSubscribeUpdate(const StreamParam& param, const SignalOutcome& outcome) override;
  void OnPublishUpdate(const StreamParam& param, const SignalOutcome& outcome) override;
  void OnUnsubscribe(const std::string& url, const SignalOutcome& outcome) override;
  void OnUnpublish(const std::string& url, const SignalOutcome& outcome) override;
  void OnMessage(const SignalNotice& notice) override;
  void OnQosMessage(SignalEvent type, QosMsgParamRef param) override;
  void OnFirstTempResponse() override;
  void OnMobilityResult(const std::string& domain, const std::string& session_id,
                        const std::string& nonce, const SignalCommonStatus& status) override;
  void OnSendByteData(std::span<const uint8_t> packet, bool connect) override;
  void OnAckSent(uint16_t sn) override;
  void OnRetransmission() override;

  void Reset();
  void OnReceiveData(const ByteDataMsg& msg);
  // Reports the counters if the last report is old enough. Run whenever one changes.
  void StatisticInfo();

  const std::unique_ptr<SkeinSignaling> client_;
  PluginAddr transport_addr_;
  SignalCounts total_;
  SignalCounts reported_;
  int64_t last_report_ms_ = 0;
  int highest_acked_sn_ = -1;
};

}  // namespace zorvnet
